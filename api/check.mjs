// Checks that an OpenAPI document is valid against the OpenAPI 3.1 schema,
// that every $ref in it resolves, and that every operation has an ID of its
// own. Prints the problems and exits 1 when there are any.
//   node check.mjs openapi.yaml
import { Validator } from '@seriousme/openapi-schema-validator';

const file = process.argv[2];
if (!file) {
  console.error('usage: node check.mjs <openapi.yaml>');
  process.exit(2);
}

const validator = new Validator();
const result = await validator.validate(file);
const problems = [];
if (!result.valid) {
  problems.push(...[].concat(result.errors).map((e) => JSON.stringify(e)));
} else {
  if (validator.version !== '3.1') problems.push(`OpenAPI ${validator.version}, not 3.1`);
  // The document with every $ref replaced by its target; the operation IDs
  // are read from it.
  let doc = null;
  try {
    doc = validator.resolveRefs();
  } catch (error) {
    problems.push(`unresolved reference: ${error.message}`);
  }
  const seen = new Map();
  for (const [path, item] of Object.entries(doc?.paths ?? {})) {
    for (const [method, op] of Object.entries(item)) {
      if (typeof op !== 'object' || !('responses' in op)) continue;
      const where = `${method.toUpperCase()} ${path}`;
      if (!op.operationId) problems.push(`${where}: no operationId`);
      else if (seen.has(op.operationId)) problems.push(`${where}: operationId ${op.operationId} also on ${seen.get(op.operationId)}`);
      else seen.set(op.operationId, where);
    }
  }
}
if (problems.length > 0) {
  console.error(`${file}: not a valid OpenAPI 3.1 document`);
  for (const p of problems) console.error(`  ${p}`);
  process.exit(1);
}
console.log(`${file}: valid OpenAPI 3.1`);
