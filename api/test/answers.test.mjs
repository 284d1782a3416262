// The live service's answers against api/openapi.yaml: every route is called
// on its main path and its refusals, against the built service, the
// project's S3 server and the platform stand-in, and every answer must be
// documented for its operation and status and valid against its schema.
// Every operation of the document must be met at least once.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import YAML from 'yaml';

import { pngImage } from '../../test/support/images.mjs';
import { ServiceUnderTest, missingPrerequisites } from '../../test/support/service.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ALICE_RECORD = '1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5e'; // moderated by bob, not by alice
const TOKEN = 'local-dev-token';
const ALICE = '6d1f0c8a-3b2e-4f5a-9c7d-1e2f3a4b5c6d';
const ALICE_CHANNEL = '0c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f';
const ALICE_PLAYLIST = '3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f';
const UNKNOWN = '00000000-0000-4000-8000-000000000000'; // known to no catalogue entry

const pointer = (...parts) => `#/${parts.map((p) => String(p).replaceAll('~', '~0').replaceAll('/', '~1')).join('/')}`;

// Checks answers against the document and remembers which operations and
// statuses were met.
class AnswerChecker {
  constructor(doc) {
    this.doc = doc;
    this.ajv = new Ajv2020({ strict: false, allErrors: true });
    addFormats(this.ajv);
    this.ajv.addFormat('int64', { type: 'number', validate: Number.isSafeInteger });
    this.ajv.addSchema(doc, 'openapi');
    this.met = new Set();
    this.validators = new Map();
  }

  // Compiles every named schema, so that a malformed one fails even when no
  // answer uses it.
  compileAll() {
    for (const name of Object.keys(this.doc.components?.schemas ?? {})) {
      this.#validator(pointer('components', 'schemas', name));
    }
  }

  // The compiled schema at a JSON pointer of the document.
  #validator(at) {
    if (!this.validators.has(at)) this.validators.set(at, this.ajv.compile({ $ref: `openapi${at}` }));
    return this.validators.get(at);
  }

  #deref(object, at) {
    if (object?.$ref === undefined) return { object, at };
    const target = object.$ref.slice(2).split('/').map((p) => p.replaceAll('~1', '/').replaceAll('~0', '~'));
    return this.#deref(target.reduce((o, key) => o?.[key], this.doc), `#/${object.$ref.slice(2)}`);
  }

  // Throws an AssertionError naming the answer when it is not documented or
  // does not fit its schema.
  check(method, template, answer) {
    const what = `${method} ${template} -> ${answer.status}`;
    const op = this.doc.paths?.[template]?.[method.toLowerCase()];
    assert.ok(op, `${what}: no such operation in the document`);
    const declared = op.responses[String(answer.status)] ?? op.responses.default;
    assert.ok(declared, `${what}: status not documented (body ${answer.text})`);
    const at = pointer('paths', template, method.toLowerCase(), 'responses',
      String(answer.status) in op.responses ? String(answer.status) : 'default');
    const { object: response, at: responseAt } = this.#deref(declared, at);
    this.met.add(`${method} ${template}`);

    if (!response.content) {
      assert.equal(answer.text, '', `${what}: documented without a body`);
      return;
    }
    const type = (answer.type ?? '').split(';')[0].trim();
    assert.ok(type in response.content, `${what}: content type ${type} not documented`);
    if (type !== 'application/json') return;
    const validate = this.#validator(`${responseAt}/content/application~1json/schema`);
    const body = JSON.parse(answer.text);
    assert.ok(validate(body), `${what}: ${answer.text} does not fit: ${this.ajv.errorsText(validate.errors)}`);
  }

  operations() {
    const ops = [];
    for (const [template, item] of Object.entries(this.doc.paths)) {
      for (const method of ['get', 'put', 'post', 'delete', 'patch', 'head', 'options']) {
        if (item[method]) ops.push(`${method.toUpperCase()} ${template}`);
      }
    }
    return ops;
  }
}

const skip = missingPrerequisites();

describe('answers of the running service against the API document', { skip: skip || false, timeout: 120_000 }, () => {
  let service;
  let checker;

  before(async () => {
    const doc = YAML.parse(await readFile(path.join(here, '../openapi.yaml'), 'utf8'));
    checker = new AnswerChecker(doc);
    checker.compileAll();
    service = await new ServiceUnderTest().start();
  });
  after(async () => { await service?.stop(); });

  // Calls a documented operation: `params` fill the path template, `query`
  // is added as is, `json` is sent as a JSON body, `form` as a URL-encoded
  // one, `multipart` (a FormData) as a multipart form. Checks the answer
  // and returns it.
  async function call(method, template, { params = {}, query = {}, json, form, multipart, raw, token = TOKEN, headers = {} } = {}) {
    const url = new URL(service.url + template.replace(/\{(\w+)\}/g, (_, name) => encodeURIComponent(params[name])));
    for (const [name, value] of Object.entries(query)) url.searchParams.set(name, value);
    const sent = { ...headers };
    if (token) sent.Authorization = `Bearer ${token}`;
    let body = raw;
    if (json !== undefined) body = JSON.stringify(json);
    if (json !== undefined || raw !== undefined) sent['Content-Type'] = 'application/json';
    if (form !== undefined) body = new URLSearchParams(form);
    if (multipart !== undefined) body = multipart; // FormData: fetch writes the boundary
    const res = await fetch(url, { method, headers: sent, body });
    const answer = { status: res.status, type: res.headers.get('content-type'), text: await res.text() };
    checker.check(method, template, answer);
    answer.json = () => JSON.parse(answer.text);
    return answer;
  }

  async function putToStore(url, bytes) {
    const res = await fetch(url, { method: 'PUT', body: bytes });
    assert.equal(res.status, 200, `store PUT: ${await res.text()}`);
    return res.headers.get('etag');
  }

  test('health, readiness and metrics', async () => {
    assert.equal((await call('GET', '/ping', { token: '' })).status, 204);
    assert.equal((await call('GET', '/ping', { query: { service_node_id: 'abc' }, token: '' })).status, 400);
    assert.equal((await call('GET', '/healthCheck', { token: '' })).status, 204);
    assert.equal((await call('GET', '/api/v1/health', { token: '' })).status, 200);
    assert.equal((await call('GET', '/api/v1/ready', { token: '' })).status, 200);
    assert.equal((await call('GET', '/metrics', { token: '' })).status, 200);
  });

  test('presigned single uploads', async () => {
    for (const template of ['/v1/uploader/generate-presigned-url', '/v1/records/generate-presigned-url']) {
      assert.equal((await call('POST', template, { form: { filename: 'Talk.MOV' } })).status, 200);
      assert.equal((await call('POST', template, { query: { filename: 'clip.mp4' } })).status, 200);
      assert.equal((await call('POST', template, { form: {} })).status, 400);
      assert.equal((await call('POST', template, { form: { filename: 'notes.txt' } })).status, 500);
      assert.equal((await call('POST', template, { form: { filename: 'a.mp4' }, token: '' })).status, 401);
    }
    const sign = '/v2/uppy/sign-s3';
    assert.equal((await call('POST', sign, { json: { filename: 'a.webm', type: 'video/webm' } })).status, 200);
    assert.equal((await call('POST', sign, { json: { filename: 'a.txt', type: 'text/plain' } })).status, 400);
    assert.equal((await call('POST', sign, { raw: '{"filename":' })).status, 400);
    const refused = await call('POST', sign, { json: {}, token: 'wrong', headers: { 'Accept-Language': 'en-EN' } });
    assert.equal(refused.status, 401);
  });

  test('a multipart upload: create, parts, sign, complete, abort and their refusals', async () => {
    const create = (json, opts) => call('POST', '/v2/uppy/s3/multipart', { json, ...opts });
    const started = await create({ filename: 'talk.mp4', type: 'video/mp4', metadata: { title: 'Talk' } });
    assert.equal(started.status, 200);
    const { key, uploadId } = started.json();
    assert.equal((await create({ filename: 'clip.avi' })).status, 400);
    assert.equal((await create(undefined, { raw: '[' })).status, 400);
    assert.equal((await create({ filename: 'a.mp4' }, { token: '' })).status, 401);

    const parts = '/v2/uppy/s3/multipart/{uploadId}';
    const none = await call('GET', parts, { params: { uploadId }, query: { key } });
    assert.equal(none.json(), null);
    assert.equal((await call('GET', parts, { params: { uploadId }, query: { key: '' } })).status, 400);
    assert.equal((await call('GET', parts, { params: { uploadId: 'no-such-upload' }, query: { key } })).status, 500);

    const sign = '/v2/uppy/s3/multipart/{uploadId}/{partNumber}';
    const signed = await call('GET', sign, { params: { uploadId, partNumber: 1 }, query: { key } });
    assert.equal(signed.status, 200);
    assert.equal((await call('GET', sign, { params: { uploadId, partNumber: 'abc' }, query: { key } })).status, 400);
    assert.equal((await call('GET', sign, { params: { uploadId, partNumber: 1 }, query: { key }, token: '' })).status, 401);

    const etag = await putToStore(signed.json().url, Buffer.alloc(1024, 7));
    const listed = await call('GET', parts, { params: { uploadId }, query: { key } });
    assert.equal(listed.json().length, 1);

    const complete = '/v2/uppy/s3/multipart/{uploadId}/complete';
    const body = { parts: [{ ETag: etag, PartNumber: 1 }] };
    assert.equal((await call('POST', complete, { params: { uploadId }, query: { key, record_id: 'xyz' }, json: body })).status, 400);
    assert.equal((await call('POST', complete, { params: { uploadId }, query: { key }, raw: 'parts' })).status, 400);
    assert.equal((await call('POST', complete, { params: { uploadId }, query: { key }, json: { parts: [{ ETag: '"0"', PartNumber: 1 }] } })).status, 500);
    const done = await call('POST', complete, { params: { uploadId }, query: { key }, json: body });
    assert.equal(done.status, 200, done.text);

    // A second upload completed onto a record the caller does not moderate.
    const otherCreated = await create({ filename: 'more.mp4', type: 'video/mp4' });
    assert.equal(otherCreated.status, 200, otherCreated.text);
    const other = otherCreated.json();
    const otherSigned = await call('GET', sign, { params: { uploadId: other.uploadId, partNumber: 1 }, query: { key: other.key } });
    const otherTag = await putToStore(otherSigned.json().url, Buffer.alloc(512, 1));
    const refused = await call('POST', complete, {
      params: { uploadId: other.uploadId },
      query: { key: other.key, record_id: ALICE_RECORD },
      json: { parts: [{ ETag: otherTag, PartNumber: 1 }] },
    });
    assert.equal(refused.status, 403);

    const third = (await create({ filename: 'gone.webm', type: 'video/webm' })).json();
    assert.equal((await call('DELETE', parts, { params: { uploadId: third.uploadId }, query: { key: '' } })).status, 400);
    assert.equal((await call('DELETE', parts, { params: { uploadId: third.uploadId }, query: { key: third.key } })).status, 200);
    assert.equal((await call('DELETE', parts, { params: { uploadId: third.uploadId }, query: { key: third.key }, token: '' })).status, 401);
  });

  test('image uploads: logos, banners, previews, ad banners and their refusals', async () => {
    const png = pngImage(64, 40);
    const image = (field = 'file', name = 'picture.png') => {
      const form = new FormData();
      form.append(field, new Blob([png], { type: 'image/png' }), name);
      return form;
    };
    const channel = { channelID: ALICE_CHANNEL };
    assert.equal((await call('POST', '/v2/channels/{channelID}/upload-logo', { params: channel, multipart: image() })).status, 201);
    assert.equal((await call('POST', '/v2/channels/{channelID}/upload-logo', { params: channel, multipart: image('other') })).status, 400);
    assert.equal((await call('POST', '/v2/channels/{channelID}/upload-logo', { params: { channelID: UNKNOWN }, multipart: image() })).status, 404);
    assert.equal((await call('POST', '/v2/channels/{channelID}/upload-logo', { params: channel, multipart: image(), token: 'local-admin-token' })).status, 403);
    assert.equal((await call('POST', '/v2/channels/{channelID}/upload-banner', { params: channel, multipart: image() })).status, 201);
    assert.equal((await call('POST', '/v2/channels/{channelID}/upload-banner', { params: { channelID: 'x' }, multipart: image() })).status, 400);

    const typed = '/v2/channels/{channel_id}/{image_type}';
    for (const imageType of ['logo', 'banner']) {
      const params = { channel_id: ALICE_CHANNEL, image_type: imageType };
      assert.equal((await call('POST', typed, { params, multipart: image() })).status, 201);
      assert.equal((await call('DELETE', typed, { params })).status, 204);
    }
    assert.equal((await call('POST', typed, { params: { channel_id: ALICE_CHANNEL, image_type: 'avatar' }, multipart: image() })).status, 400);
    assert.equal((await call('POST', typed, { params: { channel_id: ALICE_CHANNEL, image_type: 'logo' }, multipart: image('file', 'picture.gif') })).status, 400);
    assert.equal((await call('DELETE', typed, { params: { channel_id: UNKNOWN, image_type: 'logo' } })).status, 404);
    assert.equal((await call('DELETE', typed, { params: { channel_id: 'x', image_type: 'logo' } })).status, 400);

    const record = '/v2/records/{recordID}/upload-preview';
    assert.equal((await call('POST', record, { params: { recordID: ALICE_RECORD }, multipart: image() })).status, 201);
    assert.equal((await call('POST', record, { params: { recordID: 'x' }, multipart: image() })).status, 400);
    const playlist = '/v2/playlists/{playlistID}/upload-preview';
    assert.equal((await call('POST', playlist, { params: { playlistID: ALICE_PLAYLIST }, multipart: image() })).status, 201);
    assert.equal((await call('POST', playlist, { params: { playlistID: UNKNOWN }, multipart: image() })).status, 404);

    const banner = (fields) => {
      const form = new FormData();
      for (const [name, value] of Object.entries(fields)) form.append(name, value);
      form.append('horizontal', new Blob([png], { type: 'image/png' }), 'h.png');
      form.append('vertical', new Blob([png], { type: 'image/png' }), 'v.png');
      return form;
    };
    const fields = { object_type: 'record', object_id: ALICE_RECORD, user_id: ALICE };
    assert.equal((await call('POST', '/v1/admin/banners', { multipart: banner(fields), token: 'local-admin-token' })).status, 200);
    assert.equal((await call('POST', '/v1/admin/banners', { multipart: banner({ ...fields, object_type: 'Channel' }), token: 'local-admin-token' })).status, 400);
    // The service checks no right over the target; the catalogue places ad
    // banners only for administrators and refuses anyone else.
    assert.equal((await call('POST', '/v1/admin/banners', { multipart: banner(fields) })).status, 403);
    assert.equal((await call('POST', '/v1/admin/banners', { multipart: banner({ ...fields, object_id: UNKNOWN }), token: 'local-admin-token' })).status, 404);
  });

  test('every operation of the document was met', () => {
    const unmet = checker.operations().filter((op) => !checker.met.has(op));
    assert.deepEqual(unmet, []);
  });
});
