// Requests that the deployment tests send to a running service: a whole
// multipart recording upload, a logo upload, a refused token.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';

import { pngImage } from '../../test/support/images.mjs';

export const TOKEN = 'local-dev-token'; // Alice in the stand-in's local seed
export const ALICE_CHANNEL = '0c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f';

const auth = (token = TOKEN) => ({ Authorization: `Bearer ${token}` });

async function json(res, what) {
  const text = await res.text();
  assert.ok(res.ok, `${what}: ${res.status} ${text}`);
  return JSON.parse(text);
}

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// Creates a multipart upload, signs and PUTs two parts (5 MiB and a short
// last one) to the store, completes it. Returns the key, the record ID and
// the uploaded bytes.
export async function uploadRecording(service) {
  const created = await json(await fetch(`${service}/v2/uppy/s3/multipart`, {
    method: 'POST',
    headers: { ...auth(), 'Content-Type': 'application/json' },
    body: JSON.stringify({ filename: 'talk.mp4', type: 'video/mp4', metadata: { title: 'Talk' } }),
  }), 'create');
  const { key, uploadId } = created;
  const q = `key=${encodeURIComponent(key)}`;
  const parts = [Buffer.alloc(5 * 1024 * 1024, 7), Buffer.from('the last part')];
  const etags = [];
  for (const [i, bytes] of parts.entries()) {
    const { url } = await json(await fetch(
      `${service}/v2/uppy/s3/multipart/${encodeURIComponent(uploadId)}/${i + 1}?${q}`, { headers: auth() }),
    `sign part ${i + 1}`);
    const put = await fetch(url, { method: 'PUT', body: bytes });
    assert.equal(put.status, 200, `PUT part ${i + 1} to the store`);
    etags.push({ ETag: put.headers.get('etag'), PartNumber: i + 1 });
  }
  const { record_id: recordId } = await json(await fetch(
    `${service}/v2/uppy/s3/multipart/${encodeURIComponent(uploadId)}/complete?${q}`, {
      method: 'POST',
      headers: { ...auth(), 'Content-Type': 'application/json' },
      body: JSON.stringify({ parts: etags }),
    }), 'complete');
  assert.match(recordId, /^[0-9a-f-]{36}$/);
  return { key, recordId, bytes: Buffer.concat(parts) };
}

// Uploads a channel logo; returns the answer (201 with the derivatives).
export async function uploadLogo(service) {
  const form = new FormData();
  form.append('file', new Blob([pngImage(300, 200)], { type: 'image/png' }), 'logo.png');
  return json(await fetch(`${service}/v2/channels/${ALICE_CHANNEL}/upload-logo`,
    { method: 'POST', headers: auth(), body: form }), 'logo upload');
}

// A request with a token the catalogue does not know: 401.
export async function refusedToken(service) {
  const res = await fetch(`${service}/v2/uppy/sign-s3`, {
    method: 'POST',
    headers: { ...auth('no-such-token'), 'Content-Type': 'application/json' },
    body: JSON.stringify({ filename: 'a.webm', type: 'video/webm' }),
  });
  await res.arrayBuffer();
  assert.equal(res.status, 401);
}
