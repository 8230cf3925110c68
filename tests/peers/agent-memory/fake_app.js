'use strict';
// A stand-in for the desktop app: listens on 127.0.0.1, writes agent-memory-endpoint-v1.json into a
// data directory, checks the token of each request line and answers with a scripted reply chosen by
// the request's query (search) or generation (context); a key that starts with "echo"
// (surrounding white space aside) answers with the request line as received.
//
// As a program: node fake_app.js <data-dir> [--listen-as-uid <uid>]
// prints "ready <port>" once listening and stops when its standard input closes. With
// --listen-as-uid (needs root) the endpoint file is written first and the listening socket is then
// opened under that uid, so that the client sees a listener of another user.

const fs = require('fs');
const net = require('net');
const path = require('path');
const crypto = require('crypto');

const MAX_RESPONSE_BYTES = 524288;

function searchOutput(extra) {
  return Object.assign({
    schema_version: 'agent-memory-search-v1',
    mode: 'hybrid',
    has_more_candidates: true,
    session_groups: [
      {
        best_global_rank: 1,
        agent_source: 'claude',
        session_key: 'sess-1',
        results: [
          { global_rank: 1, result_type: 'message', title: 'Fixed the\nbuild', snippet: 'ran \u001b[31mmake', document_id: 'doc-1', content_hash: 'hash-1' },
          { global_rank: 2, title: 'No snippet' },
        ],
      },
    ],
  }, extra || {});
}

function contextOutput() {
  return {
    schema_version: 'agent-memory-context-v1',
    items: [
      { is_anchor: false, role: 'user', text: 'why?', agent_source: 'codex', session_key: 's', document_id: 'd0', content_hash: 'h0' },
      { is_anchor: true, role: 7, tool_name: 'bash', text: 'line one\nline two\r', agent_source: 'codex', session_key: 's', document_id: 'd1', content_hash: 'h1' },
    ],
  };
}

function envelope(output) {
  return JSON.stringify({ protocol_version: 1, ok: true, output });
}

function errorReply(code) {
  return JSON.stringify({
    protocol_version: 1,
    ok: false,
    error: { schema_version: 'agent-memory-error-v1', code, message: `app refused: ${code}`, retry_after_ms: 250 },
  });
}

// A valid reply padded with spaces to exactly `size` bytes.
function padded(reply, size) {
  return reply + ' '.repeat(size - Buffer.byteLength(reply));
}

// The reply for one request; null means close without writing.
function scriptedReply(request) {
  const isSearch = request.operation === 'search';
  const key = isSearch ? request.input.query : request.input.generation;
  const ok = isSearch ? searchOutput() : contextOutput();
  if (key.startsWith('error:')) return errorReply(key.slice(6));
  switch (key.trim().startsWith('echo') ? 'echo' : key) {
    case 'echo': {
      const schema = isSearch ? 'agent-memory-search-v1' : 'agent-memory-context-v1';
      return envelope({ schema_version: schema, request: request.raw });
    }
    case 'order':
      return '{"protocol_version":1,"ok":true,"output":{"schema_version":"agent-memory-search-v1","mode":"m","b":{"z":1,"a":[2,1]}}}';
    case 'exact-max':
      return padded(envelope(searchOutput()), MAX_RESPONSE_BYTES);
    case 'over-max':
      return padded(envelope(searchOutput()), MAX_RESPONSE_BYTES + 40000);
    case 'close':
      return null;
    case 'stall':
    case 'partial-stall':
      return undefined;
    case 'wrong-schema':
      return envelope(contextOutput());
    case 'extra-member':
      return JSON.stringify({ protocol_version: 1, ok: true, output: ok, note: 1 });
    case 'trailing-value':
      return envelope(ok) + ' {}';
    case 'trailing-space':
      return envelope(ok) + ' \n';
    case 'ok-string':
      return JSON.stringify({ protocol_version: 1, ok: 'true', output: ok });
    case 'version-2':
      return JSON.stringify({ protocol_version: 2, ok: true, output: ok });
    case 'bad-error':
      return JSON.stringify({ protocol_version: 1, ok: false, error: { schema_version: 'agent-memory-error-v1', code: 3 } });
    default:
      return envelope(ok);
  }
}

function writeEndpoint(dataDir, port, token) {
  const dir = path.join(dataDir, 'agent-memory');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const file = path.join(dir, 'agent-memory-endpoint-v1.json');
  const tmp = file + '.tmp';
  fs.writeFileSync(tmp, JSON.stringify({ protocol_version: 1, host: '127.0.0.1', port, process_id: process.pid, token }), { mode: 0o600 });
  fs.renameSync(tmp, file);
}

function handleConnection(socket, token, requests) {
  let buffer = Buffer.alloc(0);
  let answered = false;
  socket.on('error', () => {});
  socket.on('data', (chunk) => {
    if (answered) return;
    buffer = Buffer.concat([buffer, chunk]);
    const lf = buffer.indexOf(10);
    if (lf < 0) return;
    answered = true;
    const raw = buffer.subarray(0, lf).toString('utf8');
    let request;
    try {
      request = JSON.parse(raw);
    } catch (e) {
      socket.end(errorReply('bad_request'));
      return;
    }
    request.raw = raw;
    requests.push(raw);
    if (request.token !== token) {
      socket.end(errorReply('unauthorized'));
      return;
    }
    const reply = scriptedReply(request);
    if (reply === null) {
      socket.end();
    } else if (reply === undefined) {
      if (request.input.query === 'partial-stall') socket.write('{"protocol_version":1,');
      // Neither answer nor close: the client's time-out has to end the exchange.
    } else {
      socket.end(reply);
    }
  });
}

// Starts listening and writes the endpoint file. Resolves to { port, token, requests, close }.
function startFakeApp(dataDir, options = {}) {
  const token = options.token || crypto.randomBytes(32).toString('hex');
  const requests = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    handleConnection(socket, token, requests);
  });
  return new Promise((resolve, reject) => {
    const listen = (port) => {
      server.once('error', reject);
      server.listen(port, '127.0.0.1', () => {
        const actual = server.address().port;
        if (options.listenAsUid === undefined) writeEndpoint(dataDir, actual, token);
        resolve({
          port: actual,
          token,
          requests,
          close: () => new Promise((done) => {
            for (const s of sockets) s.destroy();
            server.close(() => done());
          }),
        });
      });
    };
    if (options.listenAsUid !== undefined) {
      // Reserve a free port, write the endpoint for it, then listen on it as the other user.
      const probe = net.createServer();
      probe.listen(0, '127.0.0.1', () => {
        const port = probe.address().port;
        probe.close(() => {
          writeEndpoint(dataDir, port, token);
          process.setuid(options.listenAsUid);
          listen(port);
        });
      });
    } else {
      listen(0);
    }
  });
}

module.exports = { startFakeApp };

if (require.main === module) {
  const args = process.argv.slice(2);
  const dataDir = args[0];
  const uidIndex = args.indexOf('--listen-as-uid');
  const options = uidIndex >= 0 ? { listenAsUid: Number(args[uidIndex + 1]) } : {};
  startFakeApp(dataDir, options).then((app) => {
    process.stdout.write(`ready ${app.port}\n`);
    process.stdin.resume();
    process.stdin.on('end', () => process.exit(0));
    process.stdin.on('error', () => process.exit(0));
  }, (err) => {
    process.stderr.write(`fake app failed: ${err.message}\n`);
    process.exit(1);
  });
}
