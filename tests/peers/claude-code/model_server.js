// A scripted stand-in for the Messages API that the Claude Code CLI talks to, and a recorder of the
// hook calls it makes. Both listen on loopback ports of their own; the first line written is
// "LISTENING <model port> <hook port>". The script ends when its standard input closes.
//
// The model answers a request that offers the Bash tool and holds no tool result yet with one
// `tool_use` of Bash running "echo hook-check"; every other request gets a short text. Streaming
// requests are answered as server-sent events, others as one JSON message.
// Every hook call is appended as one JSON line {method, url, headers, body} to the file named by the
// first argument and answered 200 with an empty body; with "stall" as the second argument it is
// recorded but never answered, as by a receiver that is stuck.
'use strict';

const fs = require('fs');
const http = require('http');

const recordFile = process.argv[2];
const stall = process.argv[3] === 'stall';
const command = 'echo hook-check';
const finalText = 'The check printed its marker.';

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

function wantsTool(request) {
  const tools = Array.isArray(request.tools) ? request.tools : [];
  if (!tools.some((t) => t && t.name === 'Bash')) return false;
  const messages = Array.isArray(request.messages) ? request.messages : [];
  return !messages.some((m) => Array.isArray(m.content) && m.content.some((b) => b && b.type === 'tool_result'));
}

let counter = 0;

function reply(request) {
  counter += 1;
  const id = `msg_scripted_${counter}`;
  const model = request.model || 'claude-scripted';
  const usage = { input_tokens: 12, output_tokens: 6, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
  if (wantsTool(request)) {
    const input = { command, description: 'Print the check marker' };
    return {
      message: { id, type: 'message', role: 'assistant', model, content: [], stop_reason: null, stop_sequence: null, usage },
      block: { type: 'tool_use', id: `toolu_scripted_${counter}`, name: 'Bash', input: {} },
      delta: { type: 'input_json_delta', partial_json: JSON.stringify(input) },
      full: { type: 'tool_use', id: `toolu_scripted_${counter}`, name: 'Bash', input },
      stopReason: 'tool_use',
    };
  }
  return {
    message: { id, type: 'message', role: 'assistant', model, content: [], stop_reason: null, stop_sequence: null, usage },
    block: { type: 'text', text: '' },
    delta: { type: 'text_delta', text: finalText },
    full: { type: 'text', text: finalText },
    stopReason: 'end_turn',
  };
}

function sse(res, event, data) {
  res.write(`event: ${event}\ndata: ${JSON.stringify({ type: event, ...data })}\n\n`);
}

const model = http.createServer(async (req, res) => {
  const text = await readBody(req);
  const path = req.url.split('?')[0];
  if (req.method !== 'POST' || !path.startsWith('/v1/messages')) {
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: 'not scripted' } }));
    return;
  }
  let request = {};
  try {
    request = JSON.parse(text);
  } catch (e) {
    request = {};
  }
  if (path === '/v1/messages/count_tokens') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ input_tokens: 12 }));
    return;
  }
  const r = reply(request);
  if (!request.stream) {
    res.writeHead(200, { 'content-type': 'application/json', 'request-id': `req_${counter}` });
    res.end(JSON.stringify({ ...r.message, content: [r.full], stop_reason: r.stopReason }));
    return;
  }
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', 'request-id': `req_${counter}` });
  sse(res, 'message_start', { message: r.message });
  sse(res, 'content_block_start', { index: 0, content_block: r.block });
  sse(res, 'content_block_delta', { index: 0, delta: r.delta });
  sse(res, 'content_block_stop', { index: 0 });
  sse(res, 'message_delta', { delta: { stop_reason: r.stopReason, stop_sequence: null }, usage: { output_tokens: 6 } });
  sse(res, 'message_stop', {});
  res.end();
});

const hooks = http.createServer(async (req, res) => {
  const body = await readBody(req);
  fs.appendFileSync(recordFile, JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body }) + '\n');
  if (stall) return;
  res.writeHead(200);
  res.end();
});

model.listen(0, '127.0.0.1', () => {
  hooks.listen(0, '127.0.0.1', () => {
    process.stdout.write(`LISTENING ${model.address().port} ${hooks.address().port}\n`);
  });
});

process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
