// Pure helpers of the upload page, shared with its tests.

// Part size of multipart uploads: the store's smallest part that is not the last.
export const PART_SIZE = 5 * 1024 * 1024;

// Files above one part go multipart; the rest in one presigned PUT.
export function usesMultipart(size) {
  return size > PART_SIZE;
}

// URL of a route under the service's /v2/uppy group; query values that are
// empty are left out (an empty record_id would otherwise be sent).
export function uploadsURL(service, path, query = {}) {
  const url = new URL(`${service.replace(/\/+$/, '')}/v2/uppy/${path}`);
  for (const [name, value] of Object.entries(query)) {
    if (value !== undefined && value !== null && value !== '') url.searchParams.set(name, value);
  }
  return url.toString();
}

// Object key of a path-style object URL (http://host/bucket/key...): the
// path after the bucket, percent-decoding undone; empty when there is none.
export function storedKeyFromURL(location) {
  if (!location) return '';
  const path = new URL(location).pathname.replace(/^\/+/, '');
  const slash = path.indexOf('/');
  if (slash < 0) return '';
  return path.slice(slash + 1).split('/').map(decodeURIComponent).join('/');
}
