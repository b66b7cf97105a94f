// Checks every manifest in deploy/kubernetes/ offline, with no cluster: each
// YAML document must parse, name a kind that the Kubernetes schema knows,
// pass that kind's schema (kubernetes-models' validate()), carry no field the
// schema does not know (an API server with strict field validation refuses
// those; the schema alone lets them through), and fit the other documents:
// selectors find the Deployment's pods, the autoscaler scales a Deployment
// that is there, named ports exist. Then the reviewer's policy checks
// (policy.mjs): resources, probes, image tags and registries, read-only
// root, non-root, labels, spread, disruption budget, who reaches the admin
// port.
//
// kustomization.yaml is no cluster object (kustomize reads it, the API
// server never sees it) and kubernetes-models has no schema for it: it is
// left out of the schema check, and checked against the manifests beside
// it instead (policy.mjs).
//
// An overlay (a kustomization whose resources name another directory, as
// tls/ does) is checked as kustomize would build it: the directory's
// manifests, patched by the overlay's JSON patches (kustomize.mjs). Its
// patch files are no manifests.
//
//   node validate.mjs [DIRECTORY]     (default: the folder above this one)
//
// Prints one line per document and one per fault; exits 1 on any fault.
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseAllDocuments } from "yaml";
import { load } from "./kustomize.mjs";
import { kustomizationFaults, policyFaults } from "./policy.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const directory = process.argv[2] ?? path.join(here, "..");

// kubernetes-models has one module per kind: apps/v1 + Deployment is
// "kubernetes-models/apps/v1/Deployment", the core group's v1 + Service is
// "kubernetes-models/v1/Service".
async function modelClass(apiVersion, kind) {
  if (!/^([a-z0-9.-]+\/)?v[0-9a-z]+$/.test(apiVersion ?? "") || !/^[A-Z][A-Za-z0-9]*$/.test(kind ?? "")) {
    return undefined;
  }
  try {
    return (await import(`kubernetes-models/${apiVersion}/${kind}`))[kind];
  } catch {
    return undefined;
  }
}

// The compiled schema reads every property it knows about, so a proxy that
// records the reads shows which properties the schema never looked at.
function recordingReads(value, at, reads) {
  if (value === null || typeof value !== "object") return value;
  return new Proxy(value, {
    get(target, key, receiver) {
      if (typeof key !== "string") return Reflect.get(target, key, receiver);
      reads.add(`${at}/${key}`);
      return recordingReads(Reflect.get(target, key, receiver), `${at}/${key}`, reads);
    },
    has(target, key) {
      if (typeof key === "string") reads.add(`${at}/${key}`);
      return Reflect.has(target, key);
    },
  });
}

function unreadFields(value, at, reads, out) {
  if (value === null || typeof value !== "object") return out;
  for (const key of Object.keys(value)) {
    if (!Array.isArray(value) && !reads.has(`${at}/${key}`)) out.push(`${at}/${key}`);
    unreadFields(value[key], `${at}/${key}`, reads, out);
  }
  return out;
}

// Faults of one document against its kind's schema.
async function schemaFaults(document) {
  const Model = await modelClass(document.apiVersion, document.kind);
  if (!Model) return [`unknown apiVersion/kind ${document.apiVersion}/${document.kind}`];
  const model = new Model(document);
  const reads = new Set();
  try {
    Model.prototype.validate.call(recordingReads(model, "", reads));
  } catch (error) {
    return [error.message];
  }
  if (!document.metadata?.name) return ["metadata.name is missing"];
  return unreadFields(model, "", reads, []).map((field) => `unknown field ${field}`);
}

// Does a label selector (matchLabels only) pick pods with these labels?
function selects(matchLabels, labels) {
  const wanted = Object.entries(matchLabels ?? {});
  return wanted.length > 0 && wanted.every(([key, value]) => labels?.[key] === value);
}

// Faults between documents: what the schema cannot see.
function crossFaults(all) {
  const faults = [];
  const deployments = all.filter(({ document }) => document.kind === "Deployment");
  const podLabels = deployments.map(({ document }) => document.spec.template.metadata?.labels);
  const containerPorts = deployments.flatMap(({ document }) =>
    document.spec.template.spec.containers.flatMap((container) => container.ports ?? []),
  );
  const portNames = new Set(containerPorts.map((port) => port.name).filter(Boolean));
  const fault = ({ where }, text) => faults.push(`${where}: ${text}`);

  for (const entry of all) {
    const { document } = entry;
    const desired = document.spec ?? {};
    switch (document.kind) {
      case "Deployment": {
        if (!selects(desired.selector.matchLabels, desired.template.metadata?.labels)) {
          fault(entry, "the selector does not select the pod template's labels");
        }
        for (const container of desired.template.spec.containers) {
          for (const probe of ["readinessProbe", "livenessProbe", "startupProbe"]) {
            const port = container[probe]?.httpGet?.port;
            if (typeof port === "string" && !portNames.has(port)) fault(entry, `${probe} names no port "${port}"`);
          }
        }
        break;
      }
      case "Service":
        if (!podLabels.some((labels) => selects(desired.selector, labels))) {
          fault(entry, "the selector selects no Deployment's pods");
        }
        for (const port of desired.ports ?? []) {
          if (typeof port.targetPort === "string" && !portNames.has(port.targetPort)) {
            fault(entry, `targetPort "${port.targetPort}" is no container port's name`);
          }
        }
        break;
      case "PodDisruptionBudget":
        if (!podLabels.some((labels) => selects(desired.selector?.matchLabels, labels))) {
          fault(entry, "the selector selects no Deployment's pods");
        }
        break;
      case "NetworkPolicy": {
        const selector = desired.podSelector?.matchLabels ?? {};
        if (Object.keys(selector).length > 0 && !podLabels.some((labels) => selects(selector, labels))) {
          fault(entry, "the podSelector selects no Deployment's pods");
        }
        for (const rule of desired.ingress ?? []) {
          for (const { port } of rule.ports ?? []) {
            if (typeof port === "string" && !portNames.has(port)) fault(entry, `port "${port}" is no container port's name`);
          }
        }
        break;
      }
      case "HorizontalPodAutoscaler": {
        const target = desired.scaleTargetRef ?? {};
        const found = deployments.some(
          ({ document: d }) => target.kind === "Deployment" && d.metadata.name === target.name,
        );
        if (!found) fault(entry, `scaleTargetRef ${target.kind}/${target.name} is not among the manifests`);
        break;
      }
    }
  }
  return faults;
}

const { valid, kustomizations, manifestFiles, faults } = await load(directory);
const checked = [];
for (const entry of valid) {
  const found = await schemaFaults(entry.document);
  faults.push(...found.map((text) => `${entry.where}: ${text}`));
  if (found.length === 0) checked.push(entry);
}
// Cross-checks only once every document passed its schema: a broken
// document would otherwise show up again as a missing partner.
if (faults.length === 0) faults.push(...crossFaults(checked), ...policyFaults(checked));
const images = checked.flatMap(({ document }) => {
  const pod = document.spec?.template?.spec ?? {};
  return [...(pod.initContainers ?? []), ...(pod.containers ?? [])].map((container) => container.image ?? "");
});
for (const { where, document, bases, patchFiles } of kustomizations) {
  faults.push(
    ...kustomizationFaults(document, manifestFiles, images, bases, patchFiles).map((text) => `${where}: ${text}`),
  );
}

for (const { where } of checked) console.log(`valid ${where}`);
for (const { where } of kustomizations) console.log(`read ${where} (no schema: a kustomize file, not a cluster object)`);
for (const text of faults) console.log(`FAULT ${text}`);
console.log(`manifests: ${checked.length} documents valid, ${faults.length} faults`);
process.exit(faults.length > 0 ? 1 : 0);
