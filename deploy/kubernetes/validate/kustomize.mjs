// The part of kustomize that these manifests use, so that an overlay is
// checked as the cluster will receive it rather than as its files read: the
// manifests of a directory, then, where its kustomization names another
// directory among its resources (an overlay such as tls/), that directory's
// manifests built the same way and patched by the overlay's JSON patches
// (RFC 6902: add, replace, remove, test). kustomize applies them to every
// object its target selects, in order, and refuses the whole build when an
// operation fails; so does this.
//
// A base's images entries are applied as it is built (the overlay sees the
// images the cluster will pull); the images of the directory checked are
// left to policy.mjs, which checks them against its manifests.
// Strategic-merge patches, generators, name prefixes and the other
// transformers are not done here: a kustomization that asks for one is a
// fault rather than being checked as something else than it builds to.
import { readdir, readFile, stat } from "node:fs/promises";
import path from "node:path";
import { parseAllDocuments, parse } from "yaml";

export const kKustomization = /^kustomization\.ya?ml$/;
const kUnsupported = [
  "patchesStrategicMerge", "patchesJson6902", "bases", "components", "configMapGenerator", "secretGenerator",
  "namePrefix", "nameSuffix", "namespace", "commonLabels", "labels", "commonAnnotations", "replicas",
];
const kTargetKeys = new Set(["kind", "name", "namespace"]);

async function isDirectory(file) {
  try {
    return (await stat(file)).isDirectory();
  } catch {
    return false;
  }
}

// "/spec/containers/0/env/-" into its tokens (~1 is "/", ~0 is "~").
function pointer(text) {
  if (text === "") return [];
  if (!text.startsWith("/")) throw new Error(`path "${text}" does not start with /`);
  return text.slice(1).split("/").map((token) => token.replaceAll("~1", "/").replaceAll("~0", "~"));
}

function parentOf(document, tokens, op) {
  let value = document;
  for (const token of tokens.slice(0, -1)) {
    const next = Array.isArray(value) ? value[Number(token)] : value?.[token];
    if (next === null || typeof next !== "object") throw new Error(`${op}: /${tokens.join("/")}: no such parent`);
    value = next;
  }
  return value;
}

function equal(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// Applies one operation to a document in place.
export function applyOperation(document, operation) {
  const { op, value } = operation;
  const tokens = pointer(operation.path ?? "");
  if (tokens.length === 0) throw new Error(`${op}: the whole document cannot be patched here`);
  const parent = parentOf(document, tokens, op);
  const last = tokens[tokens.length - 1];
  const where = operation.path;
  const index = () => {
    const number = Number(last);
    if (!/^(0|[1-9][0-9]*)$/.test(last)) throw new Error(`${op} ${where}: "${last}" is no array index`);
    return number;
  };
  switch (op) {
    case "add":
      if (Array.isArray(parent)) {
        const at = last === "-" ? parent.length : index();
        if (at > parent.length) throw new Error(`add ${where}: index past the end`);
        parent.splice(at, 0, structuredClone(value));
      } else {
        parent[last] = structuredClone(value);
      }
      return;
    case "replace":
    case "remove":
    case "test": {
      const present = Array.isArray(parent) ? index() < parent.length : Object.hasOwn(parent, last);
      if (!present) throw new Error(`${op} ${where}: nothing there`);
      const key = Array.isArray(parent) ? index() : last;
      if (op === "test" && !equal(parent[key], value)) {
        throw new Error(`test ${where}: is ${JSON.stringify(parent[key])}, not ${JSON.stringify(value)}`);
      }
      if (op === "replace") parent[key] = structuredClone(value);
      if (op === "remove") Array.isArray(parent) ? parent.splice(key, 1) : delete parent[key];
      return;
    }
    default:
      throw new Error(`operation "${op}" is not supported here (add, replace, remove, test)`);
  }
}

// kustomize's images transformer: a container whose image is the entry's
// name (with any tag or digest) gets newName, newTag, digest.
function setImages(document, images) {
  const pod = document.spec?.template?.spec ?? {};
  for (const container of [...(pod.initContainers ?? []), ...(pod.containers ?? [])]) {
    const reference = container.image ?? "";
    const name = reference.replace(/@.*$/, "").replace(/:[^/:]*$/, "");
    const entry = images.find((candidate) => candidate.name === name);
    if (!entry) continue;
    const tag = entry.digest ? `@${entry.digest}` : entry.newTag ? `:${entry.newTag}` : reference.slice(name.length);
    container.image = `${entry.newName ?? name}${tag}`;
  }
}

function selects(target, document) {
  return (
    (target.kind === undefined || document.kind === target.kind) &&
    (target.name === undefined || document.metadata?.name === target.name) &&
    (target.namespace === undefined || document.metadata?.namespace === target.namespace)
  );
}

// The documents and kustomization of one directory, built: { valid, kustomizations,
// manifestFiles, faults }. `prefix` is the directory as the caller names it, for
// the document's place in a fault ("../deployment.yaml#1 Deployment/encore").
export async function load(directory, prefix = "") {
  const files = (await readdir(directory)).filter((name) => /\.ya?ml$/.test(name)).sort();
  const faults = [];
  const kustomizations = [];
  const parsedFiles = new Map();
  if (files.length === 0) faults.push(`${directory}: no manifests`);
  for (const file of files) {
    const text = await readFile(path.join(directory, file), "utf8");
    parsedFiles.set(file, parseAllDocuments(text));
  }
  const kustomizationFile = files.find((name) => kKustomization.test(name));
  let kustomization = {};
  if (kustomizationFile) {
    const parsed = parsedFiles.get(kustomizationFile);
    const errors = parsed.flatMap((document) => document.errors);
    if (errors.length > 0) faults.push(...errors.map((error) => `${prefix}${kustomizationFile}#1: ${error.message}`));
    else kustomization = parsed[0]?.toJS() ?? {};
  }
  const patches = kustomization.patches ?? [];
  const patchFiles = patches.map((entry) => entry.path).filter(Boolean);
  const bases = [];
  for (const resource of kustomization.resources ?? []) {
    if (await isDirectory(path.join(directory, resource))) bases.push(resource);
  }

  const valid = [];
  for (const base of bases) {
    const below = await load(path.join(directory, base), `${prefix}${base.replace(/\/?$/, "/")}`);
    faults.push(...below.faults);
    for (const { document: k } of below.kustomizations) {
      for (const entry of below.valid) setImages(entry.document, k.images ?? []);
    }
    valid.push(...below.valid);
  }
  const manifestFiles = files.filter((name) => !kKustomization.test(name) && !patchFiles.includes(name));
  for (const file of manifestFiles) {
    parsedFiles.get(file).forEach((parsed, index) => {
      const where = `${prefix}${file}#${index + 1}`;
      if (parsed.errors.length > 0) {
        faults.push(...parsed.errors.map((error) => `${where}: ${error.message}`));
        return;
      }
      const document = parsed.toJS();
      if (document === null) return; // an empty document, e.g. after a final ---
      valid.push({ where: `${where} ${document.kind}/${document.metadata?.name}`, document });
    });
  }

  if (kustomizationFile) {
    const where = `${prefix}${kustomizationFile}#1 Kustomization`;
    kustomizations.push({ where, document: kustomization, bases, patchFiles });
    const fault = (text) => faults.push(`${where}: kustomization: ${text}`);
    for (const key of kUnsupported) {
      if (kustomization[key] !== undefined) fault(`${key} is not built by this check; use resources and JSON patches`);
    }
    for (const [number, entry] of patches.entries()) {
      const name = entry.path ?? `patches[${number}]`;
      const target = entry.target ?? {};
      const unknown = Object.keys(target).filter((key) => !kTargetKeys.has(key));
      if (unknown.length > 0) {
        fault(`patch ${name}: target ${unknown.join(", ")} is not matched by this check (kind, name, namespace)`);
        continue;
      }
      let operations;
      try {
        operations = entry.path ? parse(await readFile(path.join(directory, entry.path), "utf8")) : parse(entry.patch ?? "");
      } catch (error) {
        fault(`patch ${name}: ${error.code === "ENOENT" ? "no such file" : error.message}`);
        continue;
      }
      if (!Array.isArray(operations)) {
        fault(`patch ${name} is a strategic-merge patch, which this check does not build: write it as a JSON patch`);
        continue;
      }
      const targets = valid.filter(({ document }) => selects(target, document));
      if (targets.length === 0) fault(`patch ${name}: its target selects no object`);
      for (const entry of targets) {
        try {
          for (const operation of operations) applyOperation(entry.document, operation);
          entry.where += ` (patched by ${prefix}${name})`;
        } catch (error) {
          fault(`patch ${name} on ${entry.where}: ${error.message}`);
        }
      }
    }
  }
  return { valid, kustomizations, manifestFiles, faults };
}
