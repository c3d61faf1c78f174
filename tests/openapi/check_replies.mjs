// Checks replies that the end-to-end tests received against docs/openapi.yaml,
// so that the document cannot drift from what the helper sends.
//
//   node check_replies.mjs <openapi.yaml> <replies-dir>
//
// The directory holds one reply per <n>.request ("METHOD target"), <n>.headers
// (curl's header dump: status line and headers, HTTP/1.1 or HTTP/2) and
// <n>.body. Each reply is matched to the document's response for its path,
// method and status (or to the shared NotFound, MethodNotAllowed, Forbidden
// and HttpLayerRefusal responses), and its Content-Type, headers and body are
// checked against it. Exits 1 when any reply does not conform.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import Ajv2020 from 'ajv/dist/2020.js';
import YAML from 'yaml';

const [documentPath, directory] = process.argv.slice(2);
if (!documentPath || !directory) {
  console.error('usage: check_replies.mjs <openapi.yaml> <replies-dir>');
  process.exit(2);
}
const document = YAML.parse(readFileSync(documentPath, 'utf8'));
const ajv = new Ajv2020({ strict: false, validateFormats: false, allErrors: true });

function resolve(node) {
  while (node && node.$ref) {
    node = node.$ref.slice(2).split('/').reduce((at, key) => at[key.replace(/~1/g, '/').replace(/~0/g, '~')], document);
  }
  return node;
}

const validators = new Map();
function validate(schema, value) {
  // The components travel with every schema, so that its local $refs resolve.
  let check = validators.get(schema);
  if (!check) {
    check = ajv.compile({ ...schema, components: document.components });
    validators.set(schema, check);
  }
  return check(value) ? [] : check.errors.map((e) => `${e.instancePath || '(body)'} ${e.message}`);
}

function parseHeaders(text) {
  // curl prints a block per response (an interim 100 Continue first); the last one counts.
  const blocks = text.split(/\r?\n\r?\n/).filter((block) => block.trim() !== '');
  const lines = blocks[blocks.length - 1].split(/\r?\n/);
  const status = Number(lines[0].split(' ')[1]);
  const headers = new Map();
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    if (colon > 0) headers.set(line.slice(0, colon).trim().toLowerCase(), line.slice(colon + 1).trim());
  }
  return { status, headers };
}

function responseFor(method, target, status, contentType) {
  let path = target.split('?')[0];
  if (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1);
  const pathItem = document.paths[path];
  const operation = pathItem?.[method.toLowerCase()];
  const shared = document.components.responses;
  if (operation?.responses[String(status)]) return resolve(operation.responses[String(status)]);
  if (status === 403) return shared.Forbidden;
  if (status === 404 && !pathItem) return shared.NotFound;
  if (status === 405 && pathItem && !operation) return shared.MethodNotAllowed;
  if ([400, 408, 413, 431, 505].includes(status) && contentType?.startsWith('text/plain')) return shared.HttpLayerRefusal;
  return null;
}

function checkReply(method, target, status, headers, body) {
  const problems = [];
  const contentType = headers.get('content-type');
  const response = responseFor(method, target, status, contentType);
  if (!response) return [`status ${status} is not documented for ${method} ${target}`];

  const media = response.content?.[contentType];
  if (!media) {
    problems.push(`Content-Type "${contentType}" is not documented (${Object.keys(response.content ?? {}).join(', ')})`);
  } else if (media.schema) {
    let value = body;
    if (contentType === 'application/json') {
      try {
        value = JSON.parse(body);
      } catch (error) {
        return [...problems, `body is not JSON: ${error.message}`];
      }
    }
    problems.push(...validate(resolve(media.schema), value));
  }

  const documented = new Set(Object.keys(response.headers ?? {}).map((name) => name.toLowerCase()));
  for (const [name, spec] of Object.entries(response.headers ?? {})) {
    const header = resolve(spec);
    const value = headers.get(name.toLowerCase());
    if (value === undefined) {
      if (header.required) problems.push(`header ${name} is missing`);
      continue;
    }
    problems.push(...validate(resolve(header.schema), value).map((problem) => `header ${name}: ${problem}`));
  }
  if (headers.has('x-tessarn-helper-protocol') && !documented.has('x-tessarn-helper-protocol')) {
    problems.push('carries x-tessarn-helper-protocol, which this reply does not document');
  }
  return problems;
}

let checked = 0;
let failed = 0;
const names = readdirSync(directory).filter((name) => name.endsWith('.request')).sort();
for (const name of names) {
  const stem = join(directory, name.slice(0, -'.request'.length));
  const [method, target] = readFileSync(`${stem}.request`, 'utf8').trim().split(' ');
  const { status, headers } = parseHeaders(readFileSync(`${stem}.headers`, 'utf8'));
  const body = method === 'HEAD' ? '' : readFileSync(`${stem}.body`, 'utf8');
  const problems = checkReply(method, target, status, headers, body);
  checked += 1;
  if (problems.length > 0) {
    failed += 1;
    console.error(`FAIL: ${method} ${target} -> ${status}:\n  ${problems.join('\n  ')}\n  body: ${body.slice(0, 300)}`);
  }
}
console.log(`openapi: ${checked} replies checked against ${documentPath}, ${failed} not conforming`);
process.exit(failed === 0 && checked > 0 ? 0 : 1);
