'use strict';
// The independent SigV4 signer for our signing table: reads a JSON list of requests on standard input
// and writes a JSON list of their Authorization headers, computed by @smithy/signature-v4.
const { SignatureV4 } = require('@smithy/signature-v4');
const crypto = require('crypto');

class Sha256 {
  constructor(secret) { this.h = secret ? crypto.createHmac('sha256', secret) : crypto.createHash('sha256'); }
  update(data) { this.h.update(data); }
  async digest() { return new Uint8Array(this.h.digest()); }
}

// The date in "YYYYMMDDTHHMMSSZ" form.
function parseAmzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text);
  if (!m) throw new Error(`bad x-amz-date ${text}`);
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

// One request: {method, path, headers (lower-case names, the signed ones), region, keyId, secret, token}.
async function sign(c) {
  const credentials = { accessKeyId: c.keyId, secretAccessKey: c.secret };
  if (c.token !== undefined && c.token !== null) credentials.sessionToken = c.token;
  const signer = new SignatureV4({ credentials, region: c.region, service: 's3', sha256: Sha256,
                                   uriEscapePath: false, applyChecksum: false });
  const headers = { ...c.headers };
  delete headers['x-amz-date'];
  delete headers['x-amz-security-token'];
  const signed = await signer.sign(
    { method: c.method, protocol: 'http:', hostname: 'unused', path: c.path, query: {}, headers },
    { signingDate: parseAmzDate(c.headers['x-amz-date']) });
  return signed.headers.authorization;
}

module.exports = { sign, Sha256, parseAmzDate };

if (require.main === module) {
  let input = '';
  process.stdin.on('data', (d) => { input += d; });
  process.stdin.on('end', async () => {
    const out = [];
    for (const c of JSON.parse(input)) out.push(await sign(c));
    process.stdout.write(JSON.stringify(out));
  });
}
