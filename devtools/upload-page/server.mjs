// The page's own small HTTP server: the HTML, the page script bundled with
// its npm packages at start (nothing from outside this machine), and the
// settings the page starts with. It serves nothing else.
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import * as esbuild from 'esbuild';

const here = path.dirname(fileURLToPath(import.meta.url));

async function bundle() {
  const result = await esbuild.build({
    entryPoints: [path.join(here, 'src/page.js')],
    bundle: true,
    format: 'esm',
    target: 'es2022',
    minify: true,
    write: false,
    logLevel: 'silent',
  });
  return result.outputFiles[0].contents;
}

// Starts the server; resolves to { server, url } once it listens. `port` 0
// takes a free port.
export async function startPageServer({ host = '127.0.0.1', port = 0, service = '', token = '' }) {
  const files = {
    '/': { type: 'text/html; charset=utf-8', body: await readFile(path.join(here, 'index.html')) },
    '/page.js': { type: 'text/javascript; charset=utf-8', body: await bundle() },
    '/config.json': {
      type: 'application/json',
      body: Buffer.from(JSON.stringify({ service, token })),
    },
  };
  files['/index.html'] = files['/'];

  const server = http.createServer((req, res) => {
    const { pathname } = new URL(req.url, 'http://page');
    const file = req.method === 'GET' || req.method === 'HEAD' ? files[pathname] : undefined;
    if (!file) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found\n');
      return;
    }
    res.writeHead(200, {
      'Content-Type': file.type,
      'Content-Length': file.body.length,
      'Cache-Control': 'no-store',
    });
    res.end(req.method === 'HEAD' ? undefined : file.body);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  const address = server.address();
  const shownHost = address.family === 'IPv6' ? `[${address.address}]` : address.address;
  return { server, url: `http://${shownHost}:${address.port}/` };
}
