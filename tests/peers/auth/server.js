'use strict';
// Stand-in for the server's HTTPS authentication API, for the tests of the setup dialogue and the
// authentication client. Usage: node server.js <cert> <key>
// Prints "LISTENING <port>" once it accepts connections. Test-only control routes under /__control.

const https = require('node:https');
const crypto = require('node:crypto');
const fs = require('node:fs');

// ---- TOTP (RFC 6238, HMAC-SHA-512, 30 s, 6 digits) ----
const B32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
function base32Encode(buf) {
  let bits = 0, value = 0, out = '';
  for (const b of buf) {
    value = (value << 8) | b; bits += 8;
    while (bits >= 5) { out += B32[(value >>> (bits - 5)) & 31]; bits -= 5; }
  }
  if (bits > 0) out += B32[(value << (5 - bits)) & 31];
  return out;
}
function base32Decode(text) {
  let bits = 0, value = 0; const out = [];
  for (const c of text) {
    const v = B32.indexOf(c);
    if (v < 0) throw new Error('bad base32');
    value = (value << 5) | v; bits += 5;
    if (bits >= 8) { out.push((value >>> (bits - 8)) & 255); bits -= 8; }
  }
  return Buffer.from(out);
}
function hotp(key, counter, digits) {
  const msg = Buffer.alloc(8);
  msg.writeBigUInt64BE(BigInt(counter));
  const h = crypto.createHmac('sha512', key).update(msg).digest();
  const off = h[h.length - 1] & 15;
  const v = ((h[off] & 0x7f) << 24) | (h[off + 1] << 16) | (h[off + 2] << 8) | h[off + 3];
  return String(v % 10 ** digits).padStart(digits, '0');
}
function totpAt(key, seconds, digits = 6) { return hotp(key, Math.floor(seconds / 30), digits); }

// The RFC's own SHA-512 vectors: the stand-in refuses to start with a wrong generator.
(function selfCheck() {
  const seed = Buffer.from('1234567890123456789012345678901234567890123456789012345678901234');
  const vectors = [[59, '90693936'], [1111111109, '25091201'], [1111111111, '99943326'],
    [1234567890, '93441116'], [2000000000, '38618901'], [20000000000, '47863826']];
  for (const [t, code] of vectors) {
    if (totpAt(seed, t, 8) !== code) { console.error(`TOTP self-check failed at ${t}`); process.exit(3); }
  }
})();

// ---- state ----
const CLAUDE_TOPICS = ['conversations', 'tool_calls', 'sessions', 'debug_logs', 'telemetry', 'file_edits',
  'costs', 'prompts', 'activity', 'subagents', 'tasks'];
function defaultConfig() {
  return {
    loginRateLimited: 0,       // the next N logins are answered 429 without a cookie
    loginOverrides: [],        // the next logins are answered with these {status, body, cookie}
    csrfMissing: false,
    signupOverride: null,      // {status, body}
    enrollOverride: null,      // {status, body}
    refuseTotpVerify: 0,       // the next N /mfa/verify/totp are refused
    topics: null,              // null: the eleven claude topics plus one other
    topicsStatus: 200,
    tokenOverrides: {},        // table name -> {status, body}
    invites: [],               // ids that may be accepted
    catalog: 'lumen_catalog_0123',
    csrfAnswer: null,          // 'endless': a body that never ends; 'silent': no answer at all;
                               // 'trickle': a body of one byte every 100 ms, never ending
  };
}
let config = defaultConfig();
let users = new Map();         // email -> {password, secret, verifiedSecret}
let sessions = new Map();      // sid -> {email, mfa}
let csrfTokens = new Set();
let log = [];

function topicsList() {
  if (config.topics) return config.topics;
  const list = CLAUDE_TOPICS.map((t, i) => ({ topic_id: i + 1, table_name: `claude_${t}`, database: config.catalog }));
  list.splice(3, 0, { topic_id: 99, table_name: 'other_metrics', database: 'elsewhere' });
  return list;
}

function parseCookies(header) {
  const out = {};
  for (const part of (header || '').split(';')) {
    const eq = part.indexOf('=');
    if (eq > 0) out[part.slice(0, eq).trim()] = part.slice(eq + 1).trim();
  }
  return out;
}

function send(res, status, body, headers = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, Object.assign({ 'content-type': typeof body === 'string' ? 'text/plain' : 'application/json' }, headers));
  res.end(text);
}

function session(req) {
  const sid = parseCookies(req.headers.cookie).session;
  return sid ? sessions.get(sid) : undefined;
}

function checkCsrf(req, body) {
  const cookie = parseCookies(req.headers.cookie).csrf;
  return typeof body.csrf_token === 'string' && body.csrf_token === cookie && csrfTokens.has(cookie);
}

function validCredentialsBody(body) {
  return typeof body.email === 'string' && typeof body.password === 'string' && body.turnstile_token === null &&
    Object.prototype.hasOwnProperty.call(body, 'turnstile_token');
}

// The current step, or the one before it (a code computed just before the step turned).
function currentCodeOk(secret, code) {
  const now = Date.now() / 1000, key = base32Decode(secret);
  return typeof code === 'string' && (code === totpAt(key, now) || code === totpAt(key, now - 30));
}

function route(req, res, raw) {
  let body = {};
  if (raw.length > 0) {
    try { body = JSON.parse(raw); } catch (e) { return send(res, 400, 'invalid JSON'); }
  }
  const url = new URL(req.url, 'https://x');
  const path = url.pathname;
  if (!path.startsWith('/__control')) {
    log.push({ method: req.method, path: req.url, cookie: req.headers.cookie || null, body: raw.length ? body : null,
      content_type: req.headers['content-type'] || null });
  }

  // ---- control ----
  if (path === '/__control/config' && req.method === 'POST') { Object.assign(config, body); return send(res, 200, { ok: true }); }
  if (path === '/__control/reset' && req.method === 'POST') {
    config = defaultConfig(); users = new Map(); sessions = new Map(); log = []; return send(res, 200, { ok: true });
  }
  if (path === '/__control/log') return send(res, 200, log);
  if (path === '/__control/user' && req.method === 'POST') {
    users.set(body.email, { password: body.password, secret: body.secret || null, verifiedSecret: body.secret || null });
    return send(res, 200, { ok: true });
  }
  if (path === '/__control/users') return send(res, 200, Object.fromEntries(users));

  // ---- API ----
  if (path === '/auth/csrf' && req.method === 'GET') {
    if (config.csrfAnswer === 'silent') return;
    if (config.csrfAnswer === 'endless') {
      res.writeHead(200, { 'content-type': 'application/json' });
      const chunk = Buffer.alloc(1 << 16, 0x20);
      const more = () => { while (!res.destroyed && res.write(chunk)) { /* until the socket pushes back */ } };
      res.on('drain', more);
      res.write('{"csrf_token":"');
      return more();
    }
    if (config.csrfAnswer === 'trickle') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.write('{"csrf_token":"');
      const timer = setInterval(() => { if (res.destroyed) clearInterval(timer); else res.write(' '); }, 100);
      res.on('close', () => clearInterval(timer));
      return;
    }
    if (config.csrfMissing) return send(res, 200, { token: 'nope' });
    const token = crypto.randomBytes(16).toString('hex');
    csrfTokens.add(token);
    return send(res, 200, { csrf_token: token }, { 'set-cookie': `csrf=${token}; Path=/; HttpOnly; Secure; SameSite=Strict` });
  }
  if (path === '/auth/email/signup' && req.method === 'POST') {
    if (config.signupOverride) return send(res, config.signupOverride.status, config.signupOverride.body);
    if (!validCredentialsBody(body)) return send(res, 400, 'bad signup body');
    if (!checkCsrf(req, body)) return send(res, 403, 'CSRF token mismatch');
    if (users.has(body.email)) return send(res, 409, 'EMAIL_EXISTS');
    users.set(body.email, { password: body.password, secret: null, verifiedSecret: null });
    return send(res, 201, { success: true });
  }
  if (path === '/auth/email/login' && req.method === 'POST') {
    if (config.loginRateLimited > 0) { config.loginRateLimited--; return send(res, 429, 'Too many requests'); }
    if (config.loginOverrides.length > 0) {
      const o = config.loginOverrides.shift();
      return send(res, o.status, o.body, o.cookie ? { 'set-cookie': o.cookie } : {});
    }
    if (!validCredentialsBody(body)) return send(res, 400, 'bad login body');
    if (!checkCsrf(req, body)) return send(res, 403, 'CSRF token mismatch');
    const user = users.get(body.email);
    const sid = crypto.randomBytes(16).toString('hex');
    const cookie = `session=${sid}; Path=/; HttpOnly; Secure; SameSite=Lax`;
    if (!user || user.password !== body.password) {
      return send(res, 401, { success: false, error: 'Invalid email or password' }, { 'set-cookie': 'session=; Path=/; Max-Age=0' });
    }
    sessions.set(sid, { email: body.email, mfa: false });
    return send(res, 200, { success: true }, { 'set-cookie': cookie });
  }
  const s = session(req);
  if (path.startsWith('/auth/api/') && !s) return send(res, 401, 'Not logged in');
  if (path === '/auth/api/mfa/enroll/totp' && req.method === 'POST') {
    if (config.enrollOverride) return send(res, config.enrollOverride.status, config.enrollOverride.body);
    const user = users.get(s.email);
    if (user.verifiedSecret) return send(res, 409, 'MFA already enrolled');
    user.secret = base32Encode(crypto.randomBytes(20));
    return send(res, 200, { secret: user.secret, uri: 'otpauth://totp/x' });
  }
  if (path === '/auth/api/mfa/verify-enrollment' && req.method === 'POST') {
    const user = users.get(s.email);
    if (body.method_type !== 'totp' || body.secret !== user.secret) return send(res, 400, 'bad enrollment body');
    if (!currentCodeOk(user.secret, body.code)) return send(res, 400, 'Invalid code');
    user.verifiedSecret = user.secret;
    s.mfa = true;
    return send(res, 200, { success: true });
  }
  if (path === '/auth/api/mfa/verify/totp' && req.method === 'POST') {
    const user = users.get(s.email);
    if (config.refuseTotpVerify > 0) { config.refuseTotpVerify--; return send(res, 400, 'Code already used'); }
    if (!user.verifiedSecret || !currentCodeOk(user.verifiedSecret, body.code)) return send(res, 400, 'Invalid code');
    s.mfa = true;
    res.writeHead(204); return res.end();
  }
  if (!s.mfa) return send(res, 403, 'MFA required');
  const invite = path.match(/^\/auth\/api\/invite\/([^/]+)\/accept$/);
  if (invite && req.method === 'POST') {
    const id = decodeURIComponent(invite[1]);
    if (!config.invites.includes(id)) return send(res, 404, `Invite ${id} not found`);
    return send(res, 200, { success: true });
  }
  if (path === '/auth/api/topics' && req.method === 'GET') {
    if (config.topicsStatus !== 200) return send(res, config.topicsStatus, 'topics unavailable');
    return send(res, 200, topicsList());
  }
  if (path === '/auth/api/web-tokens' && req.method === 'POST') {
    const name = typeof body.name === 'string' ? body.name.replace(/^tw-/, '') : '';
    const o = config.tokenOverrides[name];
    if (o) return send(res, o.status, o.body);
    if (body.purpose !== 'ingest' || body.hours !== 8760 || !Number.isInteger(body.topic_id)) return send(res, 400, 'bad token body');
    return send(res, 201, { token: `tok-${name}`, id: body.topic_id });
  }
  return send(res, 404, 'Not Found');
}

const server = https.createServer({ cert: fs.readFileSync(process.argv[2]), key: fs.readFileSync(process.argv[3]) },
  (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      try { route(req, res, Buffer.concat(chunks).toString('utf8')); } catch (e) { send(res, 500, String(e)); }
    });
  });
server.listen(0, '127.0.0.1', () => { process.stdout.write(`LISTENING ${server.address().port}\n`); });
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
