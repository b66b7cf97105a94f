// What the browser tests stand on: the real encore binary of this build on a
// loopback port the kernel picks, in a scratch working directory holding the
// demo assets; small static servers that serve demo/web as the page's own
// origin and as a foreign one, in clear text or over TLS; throw-away
// certificates and a home directory whose NSS database trusts them; and
// Debian's chromium, driven headless by playwright-core (never a browser
// download).
//
// ctest passes the paths in the environment: ENCORE_BINARY,
// ENCORE_UPLOAD_BINARY, ENCORE_SOURCE_DIR and SCREENSHOT_DIR.
import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { createServer as createTlsServer } from 'node:https';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const sourceDir = process.env.ENCORE_SOURCE_DIR ?? fileURLToPath(new URL('../..', import.meta.url));
export const encoreBinary = process.env.ENCORE_BINARY ?? path.join(sourceDir, 'build/release/src/encore');
export const uploadTool = process.env.ENCORE_UPLOAD_BINARY ?? path.join(sourceDir, 'build/release/tools/encore-upload');
export const screenshotDir = process.env.SCREENSHOT_DIR ?? path.join(os.tmpdir(), 'encore-browser-screenshots');
export const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

const webRoot = path.join(sourceDir, 'demo/web');
const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
};

// Serves demo/web on 127.0.0.1 and a port the kernel picks; resolves to
// { origin, close }. With `tls` ({ certificate, key }: PEM files) it serves
// HTTPS, and the origin names `host`, which the certificate must cover.
export async function servePage({ tls = null, host = '127.0.0.1' } = {}) {
  const serve = (request, response) => {
    const url = new URL(request.url, 'http://page');
    const name = url.pathname === '/' ? 'index.html' : path.normalize(url.pathname).replace(/^\/+/, '');
    const file = path.join(webRoot, name);
    if (!file.startsWith(webRoot + path.sep) || !fs.existsSync(file)) {
      response.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    const type = contentTypes[path.extname(file)] ?? 'application/octet-stream';
    response.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' }).end(fs.readFileSync(file));
  };
  const server = tls
    ? createTlsServer({ cert: fs.readFileSync(tls.certificate), key: fs.readFileSync(tls.key) }, serve)
    : createServer(serve);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `${tls ? 'https' : 'http'}://${host}:${server.address().port}`,
    close: () =>
      new Promise((resolve) => {
        server.close(resolve);
        // A browser's keep-alive connections must not hold the close up.
        server.closeAllConnections();
      }),
  };
}

// A throw-away certificate authority and a server certificate it signed for
// localhost, 127.0.0.1 and ::1, made by scripts/make-test-certificates in a
// fresh directory: { authority, certificate, key, remove }.
export function makeCertificates(kind = 'ecdsa') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'encore-browser-tls-'));
  execFileSync(path.join(sourceDir, 'scripts/make-test-certificates'), [dir, kind], { stdio: ['ignore', 'ignore', 'pipe'] });
  return {
    authority: path.join(dir, 'ca.pem'),
    certificate: path.join(dir, 'server.pem'),
    key: path.join(dir, 'server.key'),
    remove: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

// A home directory for chromium whose NSS database ($HOME/.pki/nssdb, where
// chromium on Linux keeps the certificate authorities its user added)
// trusts `authority` to name web servers, or trusts nothing of its own
// without one: { home, remove }. The user's own database is never touched.
// Needs certutil (Debian's libnss3-tools).
export function trustingHome(authority = null) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'encore-browser-home-'));
  const database = `sql:${path.join(home, '.pki/nssdb')}`;
  fs.mkdirSync(path.join(home, '.pki/nssdb'), { recursive: true });
  const certutil = (args) => {
    try {
      execFileSync('certutil', args, { stdio: ['ignore', 'pipe', 'pipe'] });
    } catch (error) {
      if (error.code === 'ENOENT') throw new Error('certutil is missing: scripts/setup test installs libnss3-tools');
      throw new Error(`certutil ${args.join(' ')}: ${error.stderr}`);
    }
  };
  certutil(['-N', '-d', database, '--empty-password']);
  if (authority) certutil(['-A', '-d', database, '-t', 'C,,', '-n', 'encore-test-ca', '-i', authority]);
  return { home, remove: () => fs.rmSync(home, { recursive: true, force: true }) };
}

// The local port of the first listening TCP socket that `pid` holds, read
// from /proc: its socket descriptors, then the kernel's tables.
function listeningPortOf(pid) {
  const inodes = new Set();
  let descriptors;
  try {
    descriptors = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return null;
  }
  for (const fd of descriptors) {
    try {
      const match = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (match) inodes.add(match[1]);
    } catch {
      // closed meanwhile
    }
  }
  for (const table of ['tcp', 'tcp6']) {
    let lines = [];
    try {
      lines = fs.readFileSync(`/proc/${pid}/net/${table}`, 'utf8').trim().split('\n').slice(1);
    } catch {
      continue;
    }
    for (const line of lines) {
      const fields = line.trim().split(/\s+/);
      const listening = fields[3] === '0A';
      if (listening && inodes.has(fields[9])) return parseInt(fields[1].split(':').pop(), 16);
    }
  }
  return null;
}

// Starts encore with PORT=0 in a fresh directory holding the demo assets and
// a one-line MIME table (so that replies say audio/mpeg on any host). Its
// standard output, the access log, is collected in `output()`. Its `url` is
// https when `environment` gives it a certificate, and names `host`.
export async function startEncore(environment = {}, { host = '127.0.0.1' } = {}) {
  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'encore-browser-'));
  fs.cpSync(path.join(sourceDir, 'demo/assets'), path.join(workDir, 'assets'), { recursive: true });
  fs.writeFileSync(path.join(workDir, 'mime.types'), 'audio/mpeg mp3\n');
  const child = spawn(encoreBinary, [], {
    cwd: workDir,
    env: {
      ...process.env,
      PORT: '0',
      TERM: 'dumb',
      ENCORE_MIME_GLOBS: '',
      ENCORE_MIME_TYPES: path.join(workDir, 'mime.types'),
      ...environment,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  let exited = null;
  child.on('exit', (code, signal) => (exited = signal ?? code));

  const deadline = Date.now() + 10_000;
  let port = null;
  while (port === null) {
    if (exited !== null) throw new Error(`encore exited (${exited}) before listening: ${stderr}`);
    if (Date.now() > deadline) throw new Error(`encore did not listen within 10 s: ${stderr}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
    port = listeningPortOf(child.pid);
  }
  return {
    url: `${environment.ENCORE_TLS_CERT_FILE ? 'https' : 'http'}://${host}:${port}`,
    assets: path.join(workDir, 'assets'),
    output: () => stdout,
    errors: () => stderr,
    stop: async () => {
      if (exited === null) {
        const gone = new Promise((resolve) => child.on('exit', resolve));
        child.kill('SIGTERM');
        await gone;
      }
      fs.rmSync(workDir, { recursive: true, force: true });
    },
  };
}

// Runs encore-upload with `args` and `input`; returns { status, stdout } with
// stdout as a Buffer.
export function runUploadTool(args, input = undefined) {
  try {
    return { status: 0, stdout: execFileSync(uploadTool, args, { input, stdio: ['pipe', 'pipe', 'pipe'] }) };
  } catch (error) {
    if (typeof error.status !== 'number') throw error;
    return { status: error.status, stdout: error.stdout };
  }
}

// The calibration sequence as the service rebuilds it, read back through the
// tool rather than copied here: [{ type, value }], oldest first.
export function calibrationSteps() {
  const upload = runUploadTool(['--calibration']).stdout;
  const report = runUploadTool(['--decode'], upload).stdout.toString();
  return [...report.matchAll(/^\s+\d+\s+(\d+):(\d+):\d+$/gm)].map((m) => ({ type: Number(m[1]), value: Number(m[2]) }));
}
