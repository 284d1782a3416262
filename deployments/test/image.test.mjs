// The container image of scripts/image, run as an operator would run it in
// production: read-only root, its own non-root user, every capability
// dropped, host network (the only one here), configured by the image's
// default file with environment overrides naming the local S3 server and the
// platform stand-in. Then a graceful stop with `podman stop`.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { ServiceUnderTest, missingPrerequisites, peerEnv } from '../../test/support/service.mjs';
import { sha256, uploadLogo, uploadRecording } from './traffic.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const imageScript = path.join(here, '../../scripts/image');
const podman = async (...args) =>
  (await promisify(execFile)(imageScript, ['podman', ...args])).stdout.trim();

const skip = missingPrerequisites() ||
  (process.env.IMAGE_ID_FILE ? '' : 'IMAGE_ID_FILE unset (ctest sets it after scripts/image)');

// Seconds podman gives the service after SIGTERM before it kills it.
const STOP_TIMEOUT = 20;

describe('container image', { skip: skip || false, timeout: 240_000 }, () => {
  const name = `upload-service-test-${process.pid}`;
  let image;
  let service;

  before(async () => {
    image = (await readFile(process.env.IMAGE_ID_FILE, 'utf8')).trim();
    service = await new ServiceUnderTest().start({
      env: (given) => ({
        ...peerEnv(given),
        APPLICATION_HLS_DELIVERY_DOMAIN: 'https://media.test',
        APPLICATION_RECORDS_S3_ID: 'image-test',
      }),
      // The image's own configuration file; the overrides go in by -e.
      command: ({ env }) => [imageScript, ['podman', 'run', '--name', name, '--pull=never',
        '--network=host', '--read-only', '--cap-drop=all', '--security-opt=no-new-privileges',
        `--stop-timeout=${STOP_TIMEOUT}`,
        ...Object.entries(env).flatMap(([k, v]) => ['-e', `${k}=${v}`]), image]],
    });
  });

  after(async () => {
    await service?.stop();
    await podman('rm', '--force', '--ignore', name).catch(() => {});
  });

  test('runs as its own non-root user with no capabilities on a read-only root', async () => {
    assert.equal(await podman('image', 'inspect', '--format', '{{.Config.User}}', image), '10001:10001');
    assert.equal(await podman('image', 'inspect', '--format', '{{.Config.StopSignal}}', image), 'SIGTERM');
    assert.equal(await podman('inspect', '--format', '{{.HostConfig.ReadonlyRootfs}}', name), 'true');
    // The service's process as the host sees it.
    const pid = await podman('inspect', '--format', '{{.State.Pid}}', name);
    const status = await readFile(`/proc/${pid}/status`, 'utf8');
    const field = (key) => status.match(new RegExp(`^${key}:\\s*(.*)$`, 'm'))[1].split(/\s+/);
    assert.deepEqual(field('Uid'), ['10001', '10001', '10001', '10001']);
    assert.equal(BigInt(`0x${field('CapEff')[0]}`), 0n);
    assert.equal(BigInt(`0x${field('CapPrm')[0]}`), 0n);
    assert.equal(field('NoNewPrivs')[0], '1');
  });

  test('answers health and readiness', async () => {
    for (const [route, status] of [['/healthCheck', 204], ['/api/v1/ready', 200]]) {
      const res = await fetch(`${service.url}${route}`);
      assert.equal(res.status, status, route);
      await res.arrayBuffer();
    }
  });

  test('takes a whole multipart recording upload', async () => {
    const { key, recordId, bytes } = await uploadRecording(service.url);
    const stored = await service.storedObject(key);
    assert.equal(sha256(stored.bytes), sha256(bytes));
    const state = await service.standinState();
    assert.ok(state.records.some((r) => r.id === recordId), `record ${recordId} at the stand-in`);
  });

  test('converts and stores a logo', async () => {
    const logo = await uploadLogo(service.url);
    assert.equal(logo.logo_data.metadata.mime_type, 'image/webp');
    assert.deepEqual(Object.keys(logo.logo_data.derivatives).sort(), ['128', '32', '64']);
  });

  test('stops on podman stop: status 0 within the stop timeout, "stopped" logged', async () => {
    const started = Date.now();
    await podman('stop', '--time', String(STOP_TIMEOUT), name);
    const seconds = (Date.now() - started) / 1000;
    assert.ok(seconds < STOP_TIMEOUT, `podman stop took ${seconds} s`);
    assert.equal(await podman('inspect', '--format', '{{.State.ExitCode}}', name), '0');
    const child = service.children.at(-1);
    if (child.exitCode === null) await new Promise((resolve) => child.once('exit', resolve));
    assert.equal(child.exitCode, 0, 'podman run exit status');
    const log = Buffer.concat(child.output).toString();
    assert.match(log, /server stopped on SIGTERM: every request answered/);
  });
});
