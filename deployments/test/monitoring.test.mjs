// The alert rules and the dashboard: promtool's checks and unit tests, then
// Debian's Prometheus on loopback scraping the built service while it takes a
// little traffic. Every expression must parse there, every dashboard query
// must return series, the rules must evaluate without error, and every metric
// named must be one the service exports.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import YAML from 'yaml';

import { ServiceUnderTest, missingPrerequisites } from '../../test/support/service.mjs';
import { refusedToken, uploadLogo, uploadRecording } from './traffic.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dir = path.join(here, '../monitoring');
const PROMETHEUS = process.env.PROMETHEUS || 'prometheus';
const PROMTOOL = process.env.PROMTOOL || 'promtool';
const run = promisify(execFile);

const dashboard = JSON.parse(await readFile(path.join(dir, 'dashboard.json'), 'utf8'));
const alerts = YAML.parse(await readFile(path.join(dir, 'alerts.yaml'), 'utf8'));

// Each dashboard query with Grafana's variables given values: every
// instance, a one-minute rate window.
const dashboardQueries = dashboard.panels.filter((p) => p.targets).flatMap((p) =>
  p.targets.map((t) => ({
    what: `panel "${p.title}" ${t.refId}`,
    expr: t.expr.replaceAll('$__rate_interval', '1m').replaceAll('$instance', '.*'),
  })));
const alertQueries = alerts.groups.flatMap((g) => g.rules.map((r) => ({ what: `alert ${r.alert}`, expr: r.expr })));

// Metric names selected by an expression: an identifier followed by a label
// matcher (every selector here carries one).
const metricNames = (expr) => [...expr.matchAll(/([a-zA-Z_:][a-zA-Z0-9_:]*)\s*\{/g)].map((m) => m[1]);

test('promtool: the rules are valid and their unit tests pass', async () => {
  await run(PROMTOOL, ['check', 'rules', 'alerts.yaml'], { cwd: dir });
  const { stdout } = await run(PROMTOOL, ['test', 'rules', 'alerts.test.yaml'], { cwd: dir });
  assert.match(stdout, /SUCCESS/);
});

test('every dashboard query selects its metrics by job and instance', () => {
  assert.ok(dashboardQueries.length > 10);
  for (const { what, expr } of dashboardQueries) {
    assert.ok(metricNames(expr).length > 0, `${what}: no metric selected`);
    for (const m of expr.matchAll(/([a-zA-Z_:][a-zA-Z0-9_:]*)\s*\{([^}]*)\}/g)) {
      assert.match(m[2], /job="upload-service"/, `${what}: ${m[1]} without the job`);
    }
  }
});

test('the ServiceMonitor validates and selects the Service\'s port', async () => {
  const { ServiceMonitor } = await import('@kubernetes-models/prometheus-operator/monitoring.coreos.com/v1/ServiceMonitor');
  const monitor = YAML.parse(await readFile(path.join(dir, 'servicemonitor.yaml'), 'utf8'));
  new ServiceMonitor(monitor).validate();
  const service = YAML.parse(await readFile(path.join(here, '../kubernetes/service.yaml'), 'utf8'));
  // The operator names the job after the Service; the rules expect that name.
  assert.equal(service.metadata.name, 'upload-service');
  assert.deepEqual(monitor.spec.selector.matchLabels, service.metadata.labels);
  assert.ok(service.spec.ports.some((p) => p.name === monitor.spec.endpoints[0].port));
});

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function until(what, check, seconds = 60) {
  for (const end = Date.now() + seconds * 1000; Date.now() < end;) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  throw new Error(`${what}: not within ${seconds} s`);
}

describe('against Prometheus scraping the service', { skip: missingPrerequisites() || false, timeout: 180_000 }, () => {
  let service;
  let prometheus;
  let api;
  let work;
  const output = [];

  const query = async (expr) => {
    const res = await fetch(`${api}/api/v1/query?query=${encodeURIComponent(expr)}`);
    return res.json();
  };
  // Scrapes of the service so far.
  const scrapes = async () =>
    Number((await query('count_over_time(up{job="upload-service"}[10m])')).data.result[0]?.value[1] ?? 0);

  before(async () => {
    service = await new ServiceUnderTest().start();
    work = await mkdtemp(path.join(os.tmpdir(), 'prometheus-test-'));
    const port = await freePort();
    api = `http://127.0.0.1:${port}`;
    await writeFile(path.join(work, 'prometheus.yaml'), YAML.stringify({
      global: { scrape_interval: '1s', evaluation_interval: '1s' },
      rule_files: [path.join(dir, 'alerts.yaml')],
      scrape_configs: [{
        job_name: 'upload-service',
        static_configs: [{ targets: [new URL(service.url).host] }],
      }],
    }));
    prometheus = spawn(PROMETHEUS, [`--config.file=${path.join(work, 'prometheus.yaml')}`,
      `--storage.tsdb.path=${path.join(work, 'data')}`, `--web.listen-address=127.0.0.1:${port}`,
      '--log.level=warn'], { stdio: ['ignore', 'pipe', 'pipe'] });
    prometheus.stdout.on('data', (c) => output.push(c));
    prometheus.stderr.on('data', (c) => output.push(c));
    try {
      await until('first scrape', async () => (await scrapes()) >= 1);
      // A little traffic between scrapes: sign parts (a whole upload), a
      // refused token, an image upload; then scrapes enough for rates.
      await uploadRecording(service.url);
      await refusedToken(service.url);
      await uploadLogo(service.url);
      const seen = await scrapes();
      await until('three more scrapes', async () => (await scrapes()) >= seen + 3);
    } catch (error) {
      throw new Error(`${error.message}\n${Buffer.concat(output).toString().slice(-2000)}`);
    }
  });

  after(async () => {
    if (prometheus && prometheus.exitCode === null) {
      await new Promise((resolve) => { prometheus.once('exit', resolve); prometheus.kill('SIGTERM'); });
    }
    if (work) await rm(work, { recursive: true, force: true });
    await service?.stop();
  });

  test('every dashboard query parses and returns series', async () => {
    const empty = [];
    for (const { what, expr } of dashboardQueries) {
      const answer = await query(expr);
      assert.equal(answer.status, 'success', `${what}: ${answer.error}\n${expr}`);
      if (answer.data.result.length === 0) empty.push(`${what}: ${expr}`);
    }
    assert.deepEqual(empty, [], 'queries without series');
  });

  test('every alert expression parses, and the rules evaluate without error', async () => {
    for (const { what, expr } of alertQueries) {
      const answer = await query(expr);
      assert.equal(answer.status, 'success', `${what}: ${answer.error}`);
    }
    const rules = await until('every rule evaluated', async () => {
      const all = (await (await fetch(`${api}/api/v1/rules`)).json()).data.groups.flatMap((g) => g.rules);
      return all.every((r) => r.health !== 'unknown') && all;
    });
    assert.equal(rules.length, alertQueries.length);
    for (const rule of rules) assert.equal(rule.health, 'ok', `${rule.name}: ${rule.lastError}`);
  });

  test('every metric named by the dashboard and the alerts is exported by the service', async () => {
    const exposition = await (await fetch(`${service.url}/metrics`)).text();
    const exported = new Set(['up']); // Prometheus's own, per target
    for (const [, name, type] of exposition.matchAll(/^# TYPE (\S+) (\S+)$/gm)) {
      exported.add(name);
      if (type === 'histogram') for (const s of ['_bucket', '_sum', '_count']) exported.add(name + s);
    }
    const unknown = [...dashboardQueries, ...alertQueries]
      .flatMap(({ what, expr }) => metricNames(expr).filter((n) => !exported.has(n)).map((n) => `${what}: ${n}`));
    assert.deepEqual(unknown, []);
  });
});
