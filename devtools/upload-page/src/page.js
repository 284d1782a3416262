// The upload page: Uppy with its AWS S3 plugin against the service's /v2/uppy
// routes. The plugin's own requests (create, sign part, list parts, abort)
// go to the routes it expects under the endpoint; completion and the single
// PUT are ours, because the service answers them in its own shape.
import Uppy from '@uppy/core';
import AwsS3 from '@uppy/aws-s3';

import { PART_SIZE, storedKeyFromURL, uploadsURL, usesMultipart } from './routes.js';

const $ = (id) => document.getElementById(id);

// Settings the page server hands over (the service's address), with the
// local stand-in's token as a start value.
async function loadDefaults() {
  try {
    const res = await fetch('config.json');
    if (res.ok) return await res.json();
  } catch {
    // Served without a config: the fields stay empty.
  }
  return {};
}

// Fetches JSON from the service and turns a refusal into an Error that
// carries the service's message ({"code","message"} or {"message"}).
async function requestJSON(url, { method, token, body }) {
  const res = await fetch(url, {
    method,
    headers: {
      Accept: 'application/json',
      'Content-Type': 'application/json',
      Authorization: `Bearer ${token}`,
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let data = null;
  try {
    data = text === '' ? null : JSON.parse(text);
  } catch {
    // Not JSON: reported with the status below.
  }
  if (!res.ok) {
    const reason = data && typeof data.message === 'string' ? data.message : text;
    throw new Error(`${method} ${new URL(url).pathname}: ${res.status} ${reason}`);
  }
  return data;
}

// One block per file: name, progress, parts and the outcome.
function fileView(file) {
  const box = document.createElement('div');
  box.className = 'file';
  box.dataset.name = file.name;
  box.innerHTML = `
    <strong class="name"></strong> (<span class="size"></span> bytes, <span class="mode"></span>)
    <progress max="100" value="0"></progress> <span class="percent">0</span> %
    <table class="parts"><thead><tr><th>part</th><th>ETag</th></tr></thead><tbody></tbody></table>
    <dl>
      <dt>stored key</dt><dd class="key"></dd>
      <dt>record ID</dt><dd class="record"></dd>
      <dt>result</dt><dd class="outcome">uploading</dd>
    </dl>`;
  box.querySelector('.name').textContent = file.name;
  box.querySelector('.size').textContent = String(file.size);
  box.querySelector('.mode').textContent = usesMultipart(file.size)
    ? `multipart, ${Math.ceil(file.size / PART_SIZE)} parts`
    : 'single PUT';
  if (!usesMultipart(file.size)) box.querySelector('.parts').hidden = true;
  return box;
}

function upload(settings, files) {
  const service = settings.service.replace(/\/+$/, '');
  const { token, recordID } = settings;
  const uppy = new Uppy({ autoProceed: false });
  uppy.use(AwsS3, {
    endpoint: `${service}/v2/uppy`,
    headers: { Authorization: `Bearer ${token}` },
    shouldUseMultipart: (file) => usesMultipart(file.size),
    getChunkSize: () => PART_SIZE,
    retryDelays: [],
    // The service answers the completion with {"record_id"} only; the
    // plugin would pass on just "location" and "key", so the page makes
    // the request itself and keeps the whole answer.
    async completeMultipartUpload(file, { uploadId, key, parts, signal }) {
      signal?.throwIfAborted();
      const url = uploadsURL(service, `s3/multipart/${encodeURIComponent(uploadId)}/complete`, {
        key,
        record_id: recordID,
      });
      const answer = await requestJSON(url, {
        method: 'POST',
        token,
        body: { parts: parts.map(({ ETag, PartNumber }) => ({ ETag, PartNumber })) },
      });
      return { key, record_id: answer.record_id };
    },
    // The single PUT: the service signs it for the file's content type,
    // which the PUT must then carry.
    async getUploadParameters(file) {
      const answer = await requestJSON(uploadsURL(service, 'sign-s3'), {
        method: 'POST',
        token,
        body: { filename: file.name, type: file.type },
      });
      return { method: answer.method, url: answer.url, headers: { 'Content-Type': file.type } };
    },
  });

  const views = new Map();
  for (const data of files) {
    const id = uppy.addFile({ name: data.name, type: data.type, data, source: 'page' });
    const view = fileView(data);
    views.set(id, view);
    $('results').append(view);
  }

  uppy.on('upload-progress', (file, progress) => {
    const view = views.get(file.id);
    if (!view || !progress.bytesTotal) return;
    const percent = Math.floor((100 * progress.bytesUploaded) / progress.bytesTotal);
    view.querySelector('progress').value = percent;
    view.querySelector('.percent').textContent = String(percent);
  });
  uppy.on('s3-multipart:part-uploaded', (file, part) => {
    // The plugin reports a single PUT as part 1 too; only multipart uploads have parts.
    if (!usesMultipart(file.size)) return;
    const row = document.createElement('tr');
    row.className = 'part';
    row.dataset.part = String(part.PartNumber);
    for (const value of [part.PartNumber, part.ETag]) {
      const cell = document.createElement('td');
      cell.textContent = String(value);
      row.append(cell);
    }
    const body = views.get(file.id).querySelector('.parts tbody');
    // Parts travel in parallel: keep the table in part order.
    const after = [...body.children].find((r) => Number(r.dataset.part) > part.PartNumber);
    body.insertBefore(row, after ?? null);
  });
  uppy.on('upload-success', (file, response) => {
    const view = views.get(file.id);
    const body = response.body ?? {};
    view.querySelector('progress').value = 100;
    view.querySelector('.percent').textContent = '100';
    view.querySelector('.key').textContent = body.key ?? storedKeyFromURL(response.uploadURL);
    view.querySelector('.record').textContent = body.record_id ?? '(none: a single PUT registers no record)';
    view.querySelector('.outcome').textContent = 'done';
    view.dataset.state = 'done';
  });
  uppy.on('upload-error', (file, error) => {
    const view = views.get(file.id);
    // The plugin's own requests turn a 401 into an error without the status.
    view.querySelector('.outcome').textContent = error.isAuthError
      ? '401: the service refused the token'
      : error.message;
    view.querySelector('.outcome').classList.add('error');
    view.dataset.state = 'failed';
  });

  return uppy.upload();
}

async function main() {
  const defaults = await loadDefaults();
  $('service').value = defaults.service ?? '';
  $('token').value = defaults.token ?? '';
  const button = $('upload');
  const refresh = () => {
    button.disabled = $('files').files.length === 0;
  };
  $('files').addEventListener('change', refresh);
  button.addEventListener('click', async () => {
    button.disabled = true;
    $('status').textContent = 'uploading';
    try {
      const result = await upload(
        {
          service: $('service').value.trim(),
          token: $('token').value.trim(),
          recordID: $('record').value.trim(),
        },
        [...$('files').files],
      );
      const failed = result?.failed?.length ?? 0;
      $('status').textContent = failed === 0 ? 'all uploads finished' : `${failed} upload(s) failed`;
    } catch (error) {
      $('status').textContent = error.message;
    } finally {
      refresh();
    }
  });
  document.body.dataset.ready = 'true';
}

main();
