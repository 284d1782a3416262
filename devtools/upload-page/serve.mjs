// Serves the upload page until stopped:
//   node serve.mjs [--host 127.0.0.1] [--port 8090] [--service URL] [--token TOKEN]
// --service is the upload service's address and --token the token the page
// starts with; both can be changed on the page.
import { parseArgs } from 'node:util';

import { startPageServer } from './server.mjs';

const { values } = parseArgs({
  options: {
    host: { type: 'string', default: '127.0.0.1' },
    port: { type: 'string', default: '8090' },
    service: { type: 'string', default: 'http://127.0.0.1:8080' },
    token: { type: 'string', default: '' },
  },
});
const port = Number(values.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  console.error(`serve.mjs: --port wants a port number, not ${values.port}`);
  process.exit(2);
}
try {
  const { url } = await startPageServer({ ...values, port });
  console.log(`upload page on ${url} (service ${values.service})`);
} catch (error) {
  console.error(`serve.mjs: ${error.message}`);
  process.exit(1);
}
