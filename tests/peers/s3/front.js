'use strict';
// A checking front for s3rver on loopback. s3rver runs in this process; every S3 request to the front
// has its Signature Version 4 checked with @smithy/signature-v4 and its body hash checked before it is
// passed on, and is counted. On demand the front misbehaves for the next requests: it cuts a body,
// ignores Range, alters Content-Range or ETag, stalls, sends slowly but steadily, answers 503 or
// answers garbage.
//
// Usage: node front.js --dir <data dir> [--keys id:secret[:token],...] [--buckets a,b]
//                      [--cert server.crt --key server.key] [--direct]
// Prints "LISTENING <port>" and ends when standard input closes. With --direct only s3rver runs (its
// own key S3RVER:S3RVER, plus --keys) and its port is printed.
//
// Control, unsigned, on the same port:
//   POST /__front/fault?kind=<kind>&count=<n>&ms=<ms>[&rate=<bytes/s>][&method=<m>]
//        kinds: cut, stall, stall-body, slow (the body at `rate` bytes a second, a tenth every 100 ms),
//        503, 301, garbage, ignore-range, content-range, etag; with a method, only requests of that method
//   GET  /__front/stats   {"requests": n, "last": {method, path, headers}}
//   POST /__front/reset   clears faults and counts
const http = require('http');
const https = require('https');
const fs = require('fs');
const crypto = require('crypto');
const S3rver = require('s3rver');
const AWSAccount = require('s3rver/lib/models/account');
const { sign } = require('./signer');

const args = {};
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--direct') args.direct = true;
  else args[a.replace(/^--/, '')] = process.argv[++i];
}

const keys = new Map();  // id -> {secret, token}
for (const item of (args.keys || '').split(',').filter(Boolean)) {
  const [id, secret, token] = item.split(':');
  keys.set(id, { secret, token });
  AWSAccount.DUMMY_ACCOUNT.createKeyPair(id, secret);
}

const faults = [];  // {kind, remaining, ms}
let requests = 0;
let last = null;

const SIGNABLE = ['host', 'range', 'if-match', 'x-amz-content-sha256', 'x-amz-date', 'x-amz-security-token'];

function xmlError(res, status, code, message) {
  const body = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message>` +
               `<RequestId>front-${requests}</RequestId></Error>`;
  res.writeHead(status, { 'content-type': 'application/xml', 'content-length': Buffer.byteLength(body),
                          'x-amz-request-id': `front-${requests}` });
  res.end(body);
}

async function verify(req, body) {
  const auth = req.headers.authorization || '';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request, SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) return [403, 'AccessDenied', 'The request carries no valid Signature Version 4 authorization.'];
  const [, keyId, , region, signedHeaders] = m;
  const key = keys.get(keyId);
  if (!key) return [403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.'];
  const expectedSigned = SIGNABLE.filter((h) => req.headers[h] !== undefined).sort().join(';');
  if (signedHeaders !== expectedSigned) {
    return [403, 'SignatureDoesNotMatch', `Signed headers ${signedHeaders} should be ${expectedSigned}.`];
  }
  const hash = crypto.createHash('sha256').update(body).digest('hex');
  if (req.headers['x-amz-content-sha256'] !== hash) {
    return [400, 'XAmzContentSHA256Mismatch', 'The provided x-amz-content-sha256 header does not match what was computed.'];
  }
  if (key.token !== undefined && req.headers['x-amz-security-token'] !== key.token) {
    return [403, 'InvalidToken', 'The provided token is malformed or otherwise invalid.'];
  }
  const headers = {};
  for (const h of SIGNABLE) if (req.headers[h] !== undefined) headers[h] = req.headers[h];
  let expected;
  try {
    expected = await sign({ method: req.method, path: req.url, headers, region, keyId, secret: key.secret,
                            token: req.headers['x-amz-security-token'] });
  } catch (e) {
    return [403, 'AccessDenied', 'The request date is malformed.'];
  }
  if (expected !== auth) {
    return [403, 'SignatureDoesNotMatch',
            'The request signature we calculated does not match the signature you provided. Check your key and signing method.'];
  }
  return null;
}

function takeFault(method) {
  const i = faults.findIndex((f) => !f.method || f.method === method);
  if (i < 0) return null;
  const f = faults[i];
  if (--f.remaining <= 0) faults.splice(i, 1);
  return f;
}

function forward(port, req, body, dropRange) {  // eslint-disable-line max-params
  return new Promise((resolve, reject) => {
    const headers = { ...req.headers };
    if (dropRange) delete headers.range;
    delete headers['if-match'];
    const up = http.request({ host: '127.0.0.1', port, method: req.method, path: req.url, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    up.on('error', reject);
    up.end(body);
  });
}

async function main() {
  const s3rver = new S3rver({
    address: '127.0.0.1', port: 0, silent: true, directory: args.dir, serviceEndpoint: 'localhost',
    allowMismatchedSignatures: !args.direct,
    configureBuckets: (args.buckets || '').split(',').filter(Boolean).map((name) => ({ name })),
  });
  const { port: backPort } = await s3rver.run();
  if (args.direct) {
    process.stdout.write(`LISTENING ${backPort}\n`);
    process.stdin.resume();
    process.stdin.on('end', () => process.exit(0));
    return;
  }

  const handler = (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => handle(req, res, Buffer.concat(chunks)).catch((e) => {
      if (!res.headersSent) xmlError(res, 500, 'InternalError', String(e.message || e));
      else res.destroy();
    }));
  };

  async function handle(req, res, body) {
    const url = new URL(req.url, 'http://front');
    if (url.pathname.startsWith('/__front/')) {
      const what = url.pathname.slice('/__front/'.length);
      if (what === 'fault') {
        faults.push({ kind: url.searchParams.get('kind'), remaining: +(url.searchParams.get('count') || 1),
                      ms: +(url.searchParams.get('ms') || 0), rate: +(url.searchParams.get('rate') || 1100),
                      method: url.searchParams.get('method') });
      } else if (what === 'reset') {
        faults.length = 0;
        requests = 0;
        last = null;
      }
      const out = JSON.stringify({ requests, last });
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(out) });
      res.end(out);
      return;
    }
    requests++;
    last = { method: req.method, path: req.url, headers: req.headers };
    const refusal = await verify(req, body);
    if (refusal) return xmlError(res, ...refusal);

    const fault = takeFault(req.method);
    const kind = fault && fault.kind;
    if (kind === '503') return xmlError(res, 503, 'SlowDown', 'Please reduce your request rate.');
    if (kind === '301') {
      res.setHeader('location', `http://127.0.0.1:${backPort}${req.url}`);
      return xmlError(res, 301, 'PermanentRedirect', 'The bucket you are attempting to access must be addressed using the specified endpoint.');
    }
    if (kind === 'garbage') {
      res.socket.end('this is not HTTP at all\r\n\r\n');
      return;
    }
    if (kind === 'stall') {
      // Answer nothing; the connection stays open until the client gives up (or `ms` passes).
      if (fault.ms > 0) await new Promise((r) => setTimeout(r, fault.ms));
      else return;
    }
    // s3rver answers "bytes=N-0" with the whole object (it reads an end of 0 as none); the front cuts
    // such a range itself so that its answer is what S3 sends.
    const zeroEnd = /^bytes=(\d+)-0$/.exec(req.headers.range || '');
    const back = await forward(backPort, req, body, kind === 'ignore-range' || zeroEnd);
    if (zeroEnd && kind !== 'ignore-range' && back.status === 200) {
      const size = back.body.length;
      if (+zeroEnd[1] !== 0 || size === 0) {
        return xmlError(res, 416, 'InvalidRange', 'The requested range is not satisfiable');
      }
      back.status = 206;
      back.body = back.body.subarray(0, 1);
      back.headers['content-range'] = `bytes 0-0/${size}`;
    }
    const headers = { ...back.headers };
    delete headers.connection;
    delete headers['transfer-encoding'];
    const ifMatch = req.headers['if-match'];
    if (ifMatch !== undefined && back.status < 300 && headers.etag !== ifMatch) {
      return xmlError(res, 412, 'PreconditionFailed', 'At least one of the pre-conditions you specified did not hold');
    }
    if (kind === 'etag') headers.etag = '"00000000000000000000000000000000"';
    if (kind === 'content-range' && headers['content-range']) {
      headers['content-range'] = headers['content-range'].replace(/^bytes (\d+)-/, (all, s) => `bytes ${+s + 1}-`);
    }
    if (req.method !== 'HEAD') headers['content-length'] = back.body.length;
    res.writeHead(back.status, headers);
    if (kind === 'cut' || kind === 'stall-body') {
      res.write(back.body.subarray(0, Math.floor(back.body.length / 2)));
      if (kind === 'cut') setTimeout(() => res.destroy(), 20);
      return;
    }
    if (kind === 'slow' && req.method !== 'HEAD') {
      const step = Math.max(1, Math.floor(fault.rate / 10));
      let at = 0;
      const timer = setInterval(() => {
        if (res.destroyed) return clearInterval(timer);
        const next = Math.min(back.body.length, at + step);
        res.write(back.body.subarray(at, next));
        at = next;
        if (at >= back.body.length) {
          clearInterval(timer);
          res.end();
        }
      }, 100);
      res.on('close', () => clearInterval(timer));
      return;
    }
    res.end(req.method === 'HEAD' ? undefined : back.body);
  }

  const server = args.cert
    ? https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, handler)
    : http.createServer(handler);
  server.keepAliveTimeout = 60000;
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`LISTENING ${server.address().port}\n`);
  });
  process.stdin.resume();
  process.stdin.on('end', () => process.exit(0));
}

main().catch((e) => {
  process.stderr.write(`front: ${e.stack || e}\n`);
  process.exit(1);
});
