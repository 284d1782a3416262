// The upload page in a real browser (Debian's Chromium, driven by
// playwright-core) against the built service, the project's S3 server and
// the platform stand-in: what a front-end developer does by hand.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { chromium } from 'playwright-core';

import { ALICE, ServiceUnderTest, missingPrerequisites } from '../../../test/support/service.mjs';
import { startPageServer } from '../server.mjs';

const MiB = 1024 * 1024;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

// Bytes that differ from part to part, so that parts stored in the wrong
// order or twice change the hash.
function fileBytes(size, seed) {
  const bytes = Buffer.alloc(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i += 4) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    bytes.writeUInt32LE(x, i);
  }
  return bytes;
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

const skip = missingPrerequisites();

describe('upload page in Chromium', { skip: skip || false, timeout: 180_000 }, () => {
  let service;
  let pageServer;
  let browser;
  let profile;
  let page;

  before(async () => {
    service = await new ServiceUnderTest().start();
    const served = await startPageServer({ service: service.url, token: 'local-dev-token' });
    pageServer = served.server;
    profile = await mkdtemp(path.join(os.tmpdir(), 'upload-page-chromium-'));
    // A fresh profile, no sandbox (root), and nothing that reaches outside
    // this machine (no QUIC, background networking, component updates, sync).
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    page = browser.pages()[0] ?? await browser.newPage();
    page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
    await page.goto(served.url);
    await page.waitForSelector('body[data-ready="true"]');
  });

  after(async () => {
    await browser?.close();
    if (pageServer) await new Promise((resolve) => pageServer.close(resolve));
    await service?.stop();
    if (profile) await rm(profile, { recursive: true, force: true });
  });

  // Picks the files (written to disk first: the browser reads them itself,
  // which is much quicker than handing it megabytes over the wire), presses
  // Upload and waits until every file has an outcome.
  async function uploadThroughPage(files, { token } = {}) {
    if (token !== undefined) await page.fill('#token', token);
    await page.evaluate(() => { document.getElementById('results').replaceChildren(); });
    const dir = await mkdtemp(path.join(profile, 'files-'));
    const paths = [];
    for (const file of files) {
      paths.push(path.join(dir, file.name));
      await writeFile(paths.at(-1), file.buffer);
    }
    await page.setInputFiles('#files', paths);
    await page.click('#upload');
    await page.waitForFunction((count) => {
      const views = document.querySelectorAll('#results .file');
      return views.length === count && [...views].every((v) => v.dataset.state);
    }, files.length, { timeout: 120_000 });
    return page.$$eval('#results .file', (views) => views.map((v) => ({
      state: v.dataset.state,
      key: v.querySelector('.key').textContent,
      record: v.querySelector('.record').textContent,
      outcome: v.querySelector('.outcome').textContent,
      progress: v.querySelector('progress').value,
      parts: [...v.querySelectorAll('tr.part')].map((row) => ({
        number: Number(row.cells[0].textContent),
        etag: row.cells[1].textContent,
      })),
    })));
  }

  test('a 12 MiB recording goes in three parts and is registered for the uploader', async () => {
    const bytes = fileBytes(12 * MiB, 7);
    const [view] = await uploadThroughPage(
      [{ name: 'talk.mp4', mimeType: 'video/mp4', buffer: bytes }], { token: 'local-dev-token' });

    assert.equal(view.state, 'done', view.outcome);
    assert.equal(view.progress, 100);
    assert.deepEqual(view.parts.map((p) => p.number), [1, 2, 3]);
    for (const part of view.parts) assert.match(part.etag, /^"?[0-9a-f]{32}"?$/, 'ETag readable (CORS)');
    assert.match(view.key, /^uploaded-\d+\/video\.mp4$/);
    assert.match(view.record, UUID);

    const stored = await service.storedObject(view.key);
    assert.equal(stored.bytes.length, bytes.length);
    assert.equal(sha256(stored.bytes), sha256(bytes));

    const state = await service.standinState();
    const record = (state.records ?? []).find((r) => r.id === view.record);
    assert.ok(record, `record ${view.record} at the stand-in`);
    assert.equal(record.owner, ALICE);
    const created = record.createdFrom ?? record.created_from;
    assert.equal(created.s3SourcePath ?? created.s3_source_path, view.key);
  });

  test('a small file goes in one presigned PUT with its content type', async () => {
    const before = (await service.standinState()).records?.length ?? 0;
    const bytes = fileBytes(300 * 1024, 11);
    const [view] = await uploadThroughPage(
      [{ name: 'clip.webm', mimeType: 'video/webm', buffer: bytes }], { token: 'local-dev-token' });

    assert.equal(view.state, 'done', view.outcome);
    assert.deepEqual(view.parts, []);
    assert.match(view.key, /^uploaded-\d+\/video\.webm$/);

    const stored = await service.storedObject(view.key);
    assert.equal(sha256(stored.bytes), sha256(bytes));
    assert.equal(stored.contentType, 'video/webm');
    // The single-PUT route registers nothing.
    assert.equal((await service.standinState()).records?.length ?? 0, before);
  });

  test('a refused token and a refused extension show the service\'s answer on the page', async () => {
    const views = await uploadThroughPage([
      { name: 'talk.mp4', mimeType: 'video/mp4', buffer: fileBytes(6 * MiB, 3) },
      { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('not a recording') },
    ], { token: 'not-a-token' });
    for (const view of views) {
      assert.equal(view.state, 'failed');
      assert.equal(view.record, '');
    }
    assert.match(views[0].outcome, /401/);
    assert.match(views[1].outcome, /401/);

    const [refused] = await uploadThroughPage(
      [{ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('not a recording') }],
      { token: 'local-dev-token' });
    assert.equal(refused.state, 'failed');
    assert.match(refused.outcome, /400/);
  });
});
