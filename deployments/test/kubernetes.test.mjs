// The Kubernetes manifests: valid against the API schemas (offline, the
// schemas of the kubernetes-models package), consistent with each other and
// with the service (probes, ports, stop timing, the configuration's keys),
// and the ConfigMap's configuration is one the built service starts with.
import assert from 'node:assert/strict';
import { readFile, readdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import YAML from 'yaml';

import { ServiceUnderTest, missingPrerequisites, peerEnv } from '../../test/support/service.mjs';
import { refusedToken, uploadRecording } from './traffic.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dir = path.join(here, '../kubernetes');

async function manifests() {
  const files = (await readdir(dir)).filter((f) => f.endsWith('.yaml') && f !== 'kustomization.yaml');
  const docs = [];
  for (const file of files.sort()) {
    for (const doc of YAML.parseAllDocuments(await readFile(path.join(dir, file), 'utf8'))) {
      assert.deepEqual(doc.errors, [], file);
      docs.push({ file, object: doc.toJS() });
    }
  }
  return { files, docs };
}

const find = (docs, kind, name) => {
  const found = docs.filter((d) => d.object.kind === kind && (!name || d.object.metadata.name === name));
  assert.equal(found.length, 1, `one ${kind} ${name ?? ''}`);
  return found[0].object;
};

// Every key path of a configuration, in the form of its environment
// override (upper case, "." replaced by "_").
function overrideNames(node, prefix = '') {
  if (node === null || typeof node !== 'object' || Array.isArray(node)) return [prefix];
  return Object.entries(node).flatMap(([k, v]) =>
    overrideNames(v, prefix ? `${prefix}_${k.toUpperCase()}` : k.toUpperCase()));
}

function seconds(duration) {
  const m = /^(?:(\d+)m)?(?:(\d+)s)?$/.exec(duration);
  assert.ok(m && duration, `duration ${duration}`);
  return Number(m[1] ?? 0) * 60 + Number(m[2] ?? 0);
}

describe('kubernetes manifests', async () => {
  const { files, docs } = await manifests();
  const deployment = find(docs, 'Deployment');
  const pod = deployment.spec.template;
  const [container] = pod.spec.containers;
  const configMap = find(docs, 'ConfigMap');
  const config = YAML.parse(configMap.data['config.yaml']);

  test('every document validates against its API schema', async () => {
    for (const { file, object } of docs) {
      const model = (await import(`kubernetes-models/${object.apiVersion}/${object.kind}`))[object.kind];
      assert.ok(model, `${file}: no model for ${object.apiVersion} ${object.kind}`);
      assert.doesNotThrow(() => new model(object).validate(), `${file}: ${object.kind}`);
    }
    const kinds = docs.map((d) => d.object.kind).sort();
    assert.deepEqual(kinds, ['ConfigMap', 'Deployment', 'HorizontalPodAutoscaler',
      'PodDisruptionBudget', 'Secret', 'Secret', 'Service']);
  });

  test('the schema check refuses a malformed manifest', async () => {
    const { Deployment } = await import('kubernetes-models/apps/v1/Deployment');
    const broken = structuredClone(deployment);
    broken.spec.template.spec.containers[0].ports[0].containerPort = '8080';
    assert.throws(() => new Deployment(broken).validate(), /containerPort/);
  });

  test('the kustomization names every manifest', async () => {
    const kustomization = YAML.parse(await readFile(path.join(dir, 'kustomization.yaml'), 'utf8'));
    assert.deepEqual([...kustomization.resources].sort(), files);
  });

  test('the pod runs locked down', () => {
    const pc = pod.spec.securityContext;
    const cc = container.securityContext;
    assert.equal(pc.runAsNonRoot, true);
    assert.ok(pc.runAsUser > 0 && pc.runAsGroup > 0);
    assert.equal(cc.runAsNonRoot, true);
    assert.equal(cc.readOnlyRootFilesystem, true);
    assert.equal(cc.allowPrivilegeEscalation, false);
    assert.deepEqual(cc.capabilities.drop, ['ALL']);
    assert.equal(cc.capabilities.add, undefined);
    assert.equal(cc.privileged, undefined);
    // The read-only root needs a writable /tmp for the image library.
    const tmp = container.volumeMounts.find((m) => m.mountPath === '/tmp');
    assert.ok(pod.spec.volumes.find((v) => v.name === tmp.name).emptyDir);
  });

  test('probes, port and scrape annotations point at the service\'s routes', () => {
    const http = container.ports.find((p) => p.name === 'http');
    assert.equal(http.containerPort, config.listen.http.port);
    const probe = (p) => [p.httpGet.path, p.httpGet.port];
    assert.deepEqual(probe(container.livenessProbe), ['/healthCheck', 'http']);
    assert.deepEqual(probe(container.readinessProbe), ['/api/v1/ready', 'http']);
    const a = pod.metadata.annotations;
    assert.equal(a['prometheus.io/scrape'], 'true');
    assert.equal(Number(a['prometheus.io/port']), http.containerPort);
    assert.equal(a['prometheus.io/path'], '/metrics');
    assert.equal(find(docs, 'Service').spec.ports[0].targetPort, 'http');
  });

  test('the grace period covers the preStop pause and the service\'s own stop', () => {
    const [sleep, pause] = container.lifecycle.preStop.exec.command;
    assert.equal(sleep, 'sleep');
    const needed = Number(pause) + seconds(config.listen.http.shutdownTimeout);
    assert.ok(pod.spec.terminationGracePeriodSeconds > needed,
      `terminationGracePeriodSeconds ${pod.spec.terminationGracePeriodSeconds} <= ${needed}`);
    assert.equal(deployment.spec.strategy.rollingUpdate.maxUnavailable, 0);
  });

  test('resources: requests for the autoscaler, a memory limit', () => {
    const r = container.resources;
    assert.ok(r.requests.cpu && r.requests.memory && r.limits.memory);
    const hpa = find(docs, 'HorizontalPodAutoscaler');
    assert.deepEqual(hpa.spec.scaleTargetRef,
      { apiVersion: deployment.apiVersion, kind: 'Deployment', name: deployment.metadata.name });
    assert.equal(hpa.spec.metrics[0].resource.name, 'cpu');
    assert.ok(hpa.spec.minReplicas >= 2);
  });

  test('selectors, volumes and secret references match what exists', () => {
    const labels = pod.metadata.labels;
    const selects = (selector) => Object.entries(selector).every(([k, v]) => labels[k] === v);
    assert.ok(selects(deployment.spec.selector.matchLabels));
    assert.ok(selects(find(docs, 'Service').spec.selector));
    assert.ok(selects(find(docs, 'PodDisruptionBudget').spec.selector.matchLabels));
    const configVolume = pod.spec.volumes.find((v) => v.configMap);
    assert.equal(configVolume.configMap.name, configMap.metadata.name);
    const mount = container.volumeMounts.find((m) => m.name === configVolume.name);
    assert.deepEqual(container.args, ['-config', `${mount.mountPath}/config.yaml`]);
    for (const { valueFrom } of container.env.filter((e) => e.valueFrom?.secretKeyRef)) {
      const secret = find(docs, 'Secret', valueFrom.secretKeyRef.name);
      assert.ok(valueFrom.secretKeyRef.key in secret.stringData, valueFrom.secretKeyRef.key);
    }
    const tls = find(docs, 'Secret', pod.spec.volumes.find((v) => v.secret).secret.secretName);
    const tlsMount = container.volumeMounts.find((m) => m.name === 'tls').mountPath;
    const ssl = config.listen.http.ssl.server;
    assert.deepEqual([ssl.cert, ssl.privateKey], Object.keys(tls.stringData).map((k) => `${tlsMount}/${k}`));
  });

  test('every environment variable overrides a key of the configuration', () => {
    // A variable for a key that the file lacks is silently ignored.
    const keys = new Set(overrideNames(config));
    for (const { name } of container.env) assert.ok(keys.has(name), `${name}: no such key in the ConfigMap`);
  });

  test('several replicas use the unique upload-key form', () => {
    assert.ok(deployment.spec.replicas > 1);
    assert.equal(config.application.upload_keys, 'unique');
  });

  describe('the built service loads the ConfigMap\'s configuration', { skip: missingPrerequisites() || false, timeout: 120_000 }, () => {
    let service;
    before(async () => {
      service = await new ServiceUnderTest().start({
        config: async ({ dir: folder }) => {
          const file = path.join(folder, 'configmap-config.yaml');
          await writeFile(file, configMap.data['config.yaml']);
          return file;
        },
        // What the Deployment and the cluster supply, here the local peers.
        env: peerEnv,
      });
    });
    after(async () => { await service?.stop(); });

    test('ready, checks tokens with the catalogue, takes an upload', async () => {
      assert.equal((await fetch(`${service.url}/api/v1/ready`)).status, 200);
      await refusedToken(service.url);
      const { key } = await uploadRecording(service.url);
      assert.match(key, /^uploaded-\d{10}/);
      const log = Buffer.concat(service.children.at(-1).output).toString();
      assert.match(log, /"level":"info"/, 'JSON lines at level info');
    });
  });
});
