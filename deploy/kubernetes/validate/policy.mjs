// The checks a cluster reviewer makes that the schema does not: every one
// of these manifests is valid Kubernetes without them, and each names a
// fault that shows only once the pods run (evicted, stacked on one node,
// scaled down at an apply, pulled from a stranger's registry).
//
// Each fault reads "<rule>: <what is wrong>"; the caller puts the manifest
// and the object in front. policyFaults() takes the documents that passed
// their schema, kustomizationFaults() the kustomization and the names of
// the manifest files beside it.

// The labels every object carries (the app.kubernetes.io set), and the ones
// a pod needs to be told apart from another release's pods.
const kObjectLabels = ["name", "instance", "version", "component", "part-of", "managed-by"].map(
  (key) => `app.kubernetes.io/${key}`,
);
const kPodLabels = ["app.kubernetes.io/name", "app.kubernetes.io/instance"];
const kResources = ["cpu", "memory", "ephemeral-storage"];
const kSpreadKeys = ["topology.kubernetes.io/zone", "kubernetes.io/hostname"];

// "registry.example.com:5000/team/encore:1.0@sha256:..." into its parts.
// The first path component is a registry only when it looks like a host
// (a dot, a port or localhost); otherwise the engine's default public
// registry is meant.
export function imageParts(reference) {
  const [nameAndTag, digest] = reference.split("@");
  const slash = nameAndTag.lastIndexOf("/");
  const colon = nameAndTag.lastIndexOf(":");
  const tag = colon > slash ? nameAndTag.slice(colon + 1) : undefined;
  const name = colon > slash ? nameAndTag.slice(0, colon) : nameAndTag;
  const first = name.split("/")[0];
  const registry = name.includes("/") && /[.:]|^localhost$/.test(first) ? first : undefined;
  return { name, tag, digest, registry };
}

function imageFaults(what, reference) {
  const { tag, digest, registry } = imageParts(reference);
  const faults = [];
  if (!registry) faults.push(`image-registry: ${what} image "${reference}" names no registry`);
  if (!digest && (tag === undefined || tag === "latest")) {
    faults.push(`image-tag: ${what} image "${reference}" has no fixed tag (none or "latest")`);
  }
  return faults;
}

// Kubernetes quantities ("1Gi", "500M", "100m") in bytes or cores.
export function quantity(text) {
  const match = /^([0-9.]+(?:e[0-9]+)?)([KMGTPE]i|[kMGTPE]|m)?$/.exec(String(text));
  if (!match) return NaN;
  const scale = {
    Ki: 2 ** 10, Mi: 2 ** 20, Gi: 2 ** 30, Ti: 2 ** 40, Pi: 2 ** 50, Ei: 2 ** 60,
    k: 1e3, M: 1e6, G: 1e9, T: 1e12, P: 1e15, E: 1e18, m: 1e-3,
  };
  return Number(match[1]) * (match[2] ? scale[match[2]] : 1);
}

function missingLabels(labels, wanted) {
  return wanted.filter((key) => !labels?.[key]);
}

function containerFaults(pod, container, init) {
  const what = `${init ? "init container" : "container"} ${container.name}`;
  const faults = imageFaults(what, container.image ?? "");
  for (const kind of ["requests", "limits"]) {
    const missing = kResources.filter((resource) => container.resources?.[kind]?.[resource] === undefined);
    if (missing.length > 0) faults.push(`resources: ${what} sets no ${kind} for ${missing.join(", ")}`);
  }
  if (!init) {
    for (const probe of ["readinessProbe", "livenessProbe"]) {
      if (!container[probe]) faults.push(`probes: ${what} has no ${probe}`);
    }
  }
  const context = container.securityContext ?? {};
  if (context.readOnlyRootFilesystem !== true) {
    faults.push(`read-only-root: ${what} does not set securityContext.readOnlyRootFilesystem: true`);
  }
  const nonRoot = context.runAsNonRoot ?? pod.securityContext?.runAsNonRoot;
  const user = context.runAsUser ?? pod.securityContext?.runAsUser;
  if (nonRoot !== true) faults.push(`non-root: ${what} runs without runAsNonRoot: true (container or pod)`);
  else if (user === 0) faults.push(`non-root: ${what} runs as user 0`);
  return faults;
}

// encore with TLS on its service port (both files set, as encore decides):
// the files must come from a Secret volume mounted whole, since a subPath
// mount is a copy that never sees the Secret renewed and a path on no
// volume is a start failure; and a probe must speak TLS where the port
// does and clear text on the others (the admin listener never speaks
// TLS), else the kubelet's probe fails at the handshake and restarts a
// healthy pod, or never finds it ready.
const kTlsFiles = ["ENCORE_TLS_CERT_FILE", "ENCORE_TLS_KEY_FILE"];
const kSecretVolumes = ["secret", "projected", "csi"];

function tlsFaults(pod, container) {
  const what = `container ${container.name}`;
  const env = Object.fromEntries((container.env ?? []).filter((entry) => "value" in entry).map((e) => [e.name, e.value]));
  const set = kTlsFiles.filter((name) => env[name]);
  if (set.length === 0) return [];
  if (set.length === 1) {
    return [`tls: ${what} sets ${set[0]} without ${kTlsFiles.find((name) => name !== set[0])}: encore refuses to start`];
  }
  const faults = [];
  for (const name of kTlsFiles) {
    const file = env[name];
    const mount = (container.volumeMounts ?? [])
      .filter((m) => file.startsWith(`${m.mountPath.replace(/\/$/, "")}/`) || file === m.mountPath)
      .sort((a, b) => b.mountPath.length - a.mountPath.length)[0];
    const volume = mount && (pod.volumes ?? []).find((v) => v.name === mount.name);
    if (!volume || !kSecretVolumes.some((kind) => volume[kind])) {
      faults.push(`tls: ${what} reads ${name} ${file} from no mounted Secret volume`);
    } else if (mount.subPath !== undefined || mount.subPathExpr !== undefined) {
      faults.push(`tls: ${what} mounts ${name} ${file} with subPath, which never sees the Secret renewed`);
    }
  }
  const port = Number(env.PORT ?? 8080);
  const servicePort = (container.ports ?? []).find((p) => p.containerPort === port);
  for (const probe of ["readinessProbe", "livenessProbe", "startupProbe"]) {
    const get = container[probe]?.httpGet;
    if (!get) continue;
    const tls = get.port === port || (servicePort !== undefined && get.port === servicePort.name);
    const scheme = get.scheme ?? "HTTP";
    if (tls && scheme !== "HTTPS") {
      faults.push(`tls: ${what} ${probe} reaches the TLS port ${get.port} with scheme ${scheme}, not HTTPS`);
    } else if (!tls && scheme === "HTTPS") {
      faults.push(`tls: ${what} ${probe} reaches port ${get.port}, which is clear text, with scheme HTTPS`);
    }
  }
  return faults;
}

// What a Deployment's pods need, one container at a time and as a pod.
function deploymentFaults(document, context) {
  const faults = [];
  const spec = document.spec;
  const pod = spec.template.spec;
  const podLabels = spec.template.metadata?.labels;
  const missing = missingLabels(podLabels, kPodLabels);
  if (missing.length > 0) faults.push(`labels: the pod template lacks ${missing.join(", ")}`);

  if (spec.replicas !== undefined && context.autoscaled.has(document.metadata.name)) {
    faults.push(
      "replicas: sets replicas although a HorizontalPodAutoscaler scales it: every apply resets the count",
    );
  }
  const containers = pod.containers ?? [];
  for (const container of pod.initContainers ?? []) faults.push(...containerFaults(pod, container, true));
  for (const container of containers) faults.push(...containerFaults(pod, container, false));
  for (const container of containers) faults.push(...tlsFaults(pod, container));

  // A disk-backed emptyDir counts against the pod's ephemeral storage: a pod
  // whose containers' limits do not cover it is evicted before it is full.
  const sumOfLimits = containers.reduce(
    (sum, container) => sum + quantity(container.resources?.limits?.["ephemeral-storage"] ?? 0),
    0,
  );
  for (const volume of pod.volumes ?? []) {
    const dir = volume.emptyDir;
    if (!dir || dir.medium === "Memory") continue;
    if (dir.sizeLimit === undefined) {
      faults.push(`ephemeral-storage: emptyDir ${volume.name} has no sizeLimit`);
    } else if (!(sumOfLimits >= quantity(dir.sizeLimit))) {
      faults.push(
        `ephemeral-storage: emptyDir ${volume.name} (sizeLimit ${dir.sizeLimit}) exceeds the containers' ephemeral-storage limits`,
      );
    }
  }

  const spread = pod.topologySpreadConstraints ?? [];
  for (const key of kSpreadKeys) {
    const constraint = spread.find((entry) => entry.topologyKey === key);
    if (!constraint) faults.push(`spread: no topologySpreadConstraint over ${key}`);
    else if (constraint.whenUnsatisfiable !== "DoNotSchedule") {
      faults.push(`spread: the spread over ${key} is ScheduleAnyway, which may put every pod in one place`);
    }
  }

  // Ports no Service exposes (the admin port) must not be open to all.
  const served = context.servedPorts;
  for (const container of containers) {
    for (const port of container.ports ?? []) {
      if (served.has(port.name) || served.has(port.containerPort)) continue;
      const policies = context.policies.filter((policy) => policy.selects(podLabels));
      const openToAll = policies.length === 0 || policies.some((policy) => policy.openToAll(port));
      if (openToAll) {
        faults.push(
          `admin-port: port ${port.name ?? port.containerPort} is in no Service but open to every pod (no NetworkPolicy limits who reaches it)`,
        );
      }
    }
  }

  // Scrape annotations must point at a port that is there.
  const annotations = spec.template.metadata?.annotations ?? {};
  if (annotations["prometheus.io/scrape"] === "true") {
    const port = Number(annotations["prometheus.io/port"]);
    const known = containers.some((container) => (container.ports ?? []).some((p) => p.containerPort === port));
    if (!known) faults.push(`scrape: prometheus.io/port "${annotations["prometheus.io/port"]}" is no container port`);
  }
  return faults;
}

// Does a label selector (matchLabels only) pick pods with these labels?
function selects(matchLabels, labels) {
  const wanted = Object.entries(matchLabels ?? {});
  return wanted.length > 0 && wanted.every(([key, value]) => labels?.[key] === value);
}

// An Ingress NetworkPolicy, reduced to the two questions the admin-port
// rule asks of it. An empty podSelector selects every pod; a rule without
// "from" admits every source; a rule without "ports" admits every port.
function networkPolicy(document) {
  const spec = document.spec;
  const ingress = (spec.policyTypes ?? ["Ingress"]).includes("Ingress");
  const rules = spec.ingress ?? [];
  const admits = (rule, port) =>
    !rule.ports || rule.ports.some((entry) => entry.port === undefined || entry.port === port.name || entry.port === port.containerPort);
  return {
    selects: (labels) =>
      ingress &&
      (Object.keys(spec.podSelector?.matchLabels ?? {}).length === 0 || selects(spec.podSelector.matchLabels, labels)),
    openToAll: (port) => rules.some((rule) => (!rule.from || rule.from.length === 0) && admits(rule, port)),
  };
}

export function policyFaults(entries) {
  const documents = entries.map(({ document }) => document);
  const context = {
    autoscaled: new Set(
      documents
        .filter((d) => d.kind === "HorizontalPodAutoscaler" && d.spec.scaleTargetRef?.kind === "Deployment")
        .map((d) => d.spec.scaleTargetRef.name),
    ),
    servedPorts: new Set(
      documents.filter((d) => d.kind === "Service").flatMap((d) => (d.spec.ports ?? []).map((p) => p.targetPort ?? p.port)),
    ),
    policies: documents.filter((d) => d.kind === "NetworkPolicy").map(networkPolicy),
  };
  const faults = [];
  for (const { where, document } of entries) {
    const fault = (text) => faults.push(`${where}: ${text}`);
    const missing = missingLabels(document.metadata?.labels, kObjectLabels);
    if (missing.length > 0) fault(`labels: lacks ${missing.join(", ")}`);
    if (document.kind === "Deployment") deploymentFaults(document, context).forEach(fault);
    if (document.kind === "PodDisruptionBudget" && document.spec.maxUnavailable === undefined) {
      fault("disruption-budget: sets no maxUnavailable (minAvailable lets all but that many go at once)");
    }
  }
  return faults;
}

// The kustomization beside the manifests: it must list each of them (one
// left out is never applied) and its image overrides must replace an image
// the manifests use (a misspelt name replaces nothing, silently).
// An overlay's resources may name directories (bases), built beside it.
export function kustomizationFaults(document, manifestFiles, images, bases = [], patchFiles = []) {
  const faults = [];
  const resources = document.resources ?? [];
  for (const file of manifestFiles) {
    if (!resources.includes(file)) faults.push(`kustomization: resources leaves out ${file}`);
  }
  for (const resource of resources) {
    if (patchFiles.includes(resource)) faults.push(`kustomization: resource ${resource} is a patch, not a manifest`);
    else if (!manifestFiles.includes(resource) && !bases.includes(resource)) {
      faults.push(`kustomization: resource ${resource} is no manifest here`);
    }
  }
  const used = new Set(images.map((reference) => imageParts(reference).name));
  for (const entry of document.images ?? []) {
    if (!used.has(entry.name)) faults.push(`kustomization: images entry ${entry.name} matches no container's image`);
    const what = `images entry ${entry.name}:`;
    if (entry.newName && !imageParts(entry.newName).registry) {
      faults.push(`image-registry: ${what} newName "${entry.newName}" names no registry`);
    }
    if (entry.newTag === "latest") faults.push(`image-tag: ${what} newTag is "latest"`);
  }
  return faults;
}
