// For tests written in Node: starts, on loopback, the platform stand-in and
// the built service pointed at the project's S3 server (the S3_TEST_*
// variables of scripts/s3-server), and reads back what the store and the
// stand-in hold. Everything started here is stopped by stop(), by its own
// process handle. Binaries come from SERVICE_BINARY and STANDIN_BINARY.
import { spawn, execFile } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const seed = path.join(here, '../../devtools/platform-standin/seed.local.yaml');

export const ALICE = '6d1f0c8a-3b2e-4f5a-9c7d-1e2f3a4b5c6d';

// Why a test of the running service cannot run here, or '' when it can.
export function missingPrerequisites() {
  const missing = ['S3_TEST_ENDPOINT', 'S3_TEST_ACCESS_KEY', 'S3_TEST_SECRET_KEY', 'S3_TEST_BUCKET']
    .filter((name) => !process.env[name]);
  if (missing.length > 0) return `no S3 server (${missing.join(', ')} unset; scripts/test sets them)`;
  for (const name of ['SERVICE_BINARY', 'STANDIN_BINARY']) {
    if (!process.env[name]) return `${name} unset (ctest sets it)`;
  }
  return '';
}

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function waitFor(what, check, { tries = 300, delayMs = 100, child } = {}) {
  for (let i = 0; i < tries; i += 1) {
    if (child && child.exitCode !== null) throw new Error(`${what}: the process ended (${child.exitCode})`);
    try {
      const value = await check();
      if (value) return value;
    } catch {
      // Not there yet.
    }
    await new Promise((resolve) => setTimeout(resolve, delayMs));
  }
  throw new Error(`${what}: not ready in ${(tries * delayMs) / 1000} s`);
}

// The sanitizer reports in a program's output from the first one on, or ''.
const sanitizerMarkers = /ERROR: (AddressSanitizer|LeakSanitizer|ThreadSanitizer)|runtime error: |WARNING: ThreadSanitizer/;
export function sanitizerReport(output) {
  const first = output.search(sanitizerMarkers);
  if (first < 0) return '';
  return output.slice(output.lastIndexOf('\n', first) + 1);
}

// The configuration template that every starter of the service reads; the
// values of this run go through its environment overrides.
const configTemplate = path.join(here, '../../deployments/local/config.yaml');

// The values every run supplies whatever its configuration file: where the
// service listens, the S3 server of the S3_TEST_* variables, and the stand-in
// as all three platform peers.
export function peerEnv({ port, standin }) {
  const env = process.env;
  return {
    LISTEN_HTTP_HOST: '127.0.0.1',
    LISTEN_HTTP_PORT: String(port),
    INFRASTRUCTURE_S3_MAIN_HOST: env.S3_TEST_ENDPOINT,
    INFRASTRUCTURE_S3_MAIN_ACCESSKEY: env.S3_TEST_ACCESS_KEY,
    INFRASTRUCTURE_S3_MAIN_SECRETKEY: env.S3_TEST_SECRET_KEY,
    INFRASTRUCTURE_S3_MAIN_BUCKETNAME: env.S3_TEST_BUCKET,
    SERVICES_GRPC_CLIENT_API_HOSTS: standin,
    SERVICES_GRPC_API_VIDEO_SERVICE_HOSTS: standin,
    SERVICES_GRPC_AUDIT_SERVICE_HOSTS: standin,
  };
}

function serviceEnv(given) {
  return {
    LOGGING_LEVEL: 'info',
    LOGGING_ENCODING: 'json',
    LOGGING_DEVELOPMENT: 'false',
    LOGGING_APPLICATIONNAME: 'service-test',
    ...peerEnv(given),
    APPLICATION_RECORDS_S3_ID: 'service-test',
    APPLICATION_HLS_DELIVERY_DOMAIN: 'https://media.test',
    APPLICATION_DOWNLOAD_STUFF_MAX_LOGO_SIZE: '1048576',
    APPLICATION_DOWNLOAD_STUFF_MAX_BANNER_SIZE: '4194304',
    APPLICATION_DOWNLOAD_STUFF_MAX_PREVIEW_SIZE: '4194304',
  };
}

export class ServiceUnderTest {
  children = [];

  // Starts the stand-in and the service; on failure stops what it started and
  // throws with the end of the service's log. Options, each a function of
  // { port, standin, dir } (the service's port, the stand-in's address, a
  // folder of this run): `config` the path of the configuration file (may be
  // async), `env` the service's environment overrides (instead of the
  // test's own), `command` the program and arguments that run the service,
  // [file, args] (it gets `env` too).
  async start(options = {}) {
    try {
      return await this.#start(options);
    } catch (error) {
      const log = this.children.map((c) => Buffer.concat(c.output).toString()).join('').slice(-2000);
      await this.stop();
      throw new Error(`${error.message}\n${log}`);
    }
  }

  async #start(options) {
    this.dir = await mkdtemp(path.join(os.tmpdir(), 'service-test-'));
    const log = (name) => path.join(this.dir, name);

    const portFile = log('standin.port');
    const standin = this.#spawn(process.env.STANDIN_BINARY,
      ['-seed', seed, '-listen', '127.0.0.1:0', '-port-file', portFile], log('standin.log'));
    const standinPort = await waitFor('platform stand-in',
      async () => (await readFile(portFile, 'utf8')).trim(), { child: standin });
    this.standin = `127.0.0.1:${standinPort}`;

    const port = await freePort();
    const given = { port, standin: this.standin, dir: this.dir };
    const config = (await options.config?.(given)) ?? configTemplate;
    const env = options.env?.(given) ?? serviceEnv(given);
    const [file, args] = options.command?.({ ...given, env }) ??
      [process.env.SERVICE_BINARY, ['-config', config]];
    const service = this.#spawn(file, args, log('service.log'), env);
    this.url = `http://127.0.0.1:${port}`;
    await waitFor('upload service', async () =>
      (await fetch(`${this.url}/api/v1/ready`)).status === 200, { child: service });
    return this;
  }

  #spawn(binary, args, logFile, env = {}) {
    const child = spawn(binary, args, {
      stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env },
    });
    child.output = [];
    child.stdout.on('data', (c) => child.output.push(c));
    child.stderr.on('data', (c) => child.output.push(c));
    child.logFile = logFile;
    this.children.push(child);
    return child;
  }

  // The stand-in's state: records, their files, audit messages.
  async standinState() {
    const { stdout } = await promisify(execFile)(process.env.STANDIN_BINARY, ['dump', this.standin]);
    return JSON.parse(stdout);
  }

  // The stored bytes of a key, read through the store's own (Swift) API with
  // the same credentials, so that nothing of the service is involved.
  async storedObject(key) {
    const env = process.env;
    const base = `http://${env.S3_TEST_ENDPOINT}`;
    const auth = await fetch(`${base}/auth/v1.0`, {
      headers: { 'X-Auth-User': env.S3_TEST_ACCESS_KEY, 'X-Auth-Key': env.S3_TEST_SECRET_KEY },
    });
    if (!auth.ok) throw new Error(`store auth: ${auth.status}`);
    const storage = auth.headers.get('x-storage-url');
    const objectPath = key.split('/').map(encodeURIComponent).join('/');
    const res = await fetch(`${storage}/${env.S3_TEST_BUCKET}/${objectPath}`, {
      headers: { 'X-Auth-Token': auth.headers.get('x-auth-token') },
    });
    if (!res.ok) throw new Error(`store GET ${key}: ${res.status}`);
    return { bytes: Buffer.from(await res.arrayBuffer()), contentType: res.headers.get('content-type') };
  }

  // Stops everything started here; throws when a child's output holds a
  // sanitizer report (instrumented builds: the report reaches only the
  // child's own output, and a leak report only its exit status).
  async stop() {
    await Promise.all(this.children.map((child) => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once('exit', resolve);
      child.kill('SIGTERM');
    })));
    if (this.dir && process.env.KEEP_TEST_DIR) {
      for (const child of this.children) await writeFile(child.logFile, Buffer.concat(child.output));
    } else if (this.dir) {
      await rm(this.dir, { recursive: true, force: true });
    }
    const reports = this.children.map((child) => sanitizerReport(Buffer.concat(child.output).toString()))
      .filter((report) => report !== '');
    if (reports.length > 0) throw new Error(`sanitizer report of a child process:\n${reports.join('\n')}`);
  }
}
