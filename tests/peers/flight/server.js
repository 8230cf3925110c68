// A Flight test server: DoExchange over TLS with @grpc/grpc-js, every FlightData decoded with
// apache-arrow. It records what each call carried and behaves as it is told.
//
// Usage: node server.js <proto file> <certificate> <key> [port] [received log] [ping ms]
// Listens on 127.0.0.1 at `port` (0 or absent: any free port). With a received log, every decoded
// batch is appended to that file as one JSON line {"path": [...], "rows": [...]} the moment it
// arrives, written synchronously, so what was received survives a kill of either side. With `ping
// ms`, the server sends every connection a keepalive PING that often, and the client answers it.
// Prints {"port": N} once it listens, then reads commands as JSON lines on stdin and
// answers each with one JSON line on stdout:
//   {"cmd": "behave", ...options}  options for calls that start from now on (others keep theirs):
//       answer: "message" (default; one FlightData after the schema) | "end" (end the call with
//               OK after the schema, no message) | "none" (never answer)
//       refuse: {code, message}  reject the call before any response header (trailers only)
//       fail_after_headers: {code, message}  send headers, then end with this status once the
//               schema has arrived
//       end_on_client_end: true (default) | false  whether the call ends when the client ends
//       close_after_batches: N  end the call with OK after N record batches
//       error_after_batches: {n, code, message}  end the call with this status after n batches
//       ok_after_stop: {after_batches, delay_ms}  when a batch comes after that many, stop reading
//               (it and what follows are left unread) and end the call with OK delay_ms later;
//               delay_ms is a number or a [least, most] pair, drawn anew for every call
//       stall_after_answer: true  answer the schema, then never read again nor end the call
//       stall_tables: [table, ...]  stall_after_answer for the calls of these tables only
//       slow_reader: true  stop reading for 5 s of every 6 (flow control holds the client back)
//       decode: true (default) | false  false counts rows without decoding them (benchmarks)
//       keep_rows: true (default) | false  false decodes rows without keeping them for the report
//     -> {"ok": true}
//       A call that ends early with close_after_batches or error_after_batches ends so whatever
//       the client still sends: every call of a client that sends more fails part-way.
//   {"cmd": "report"} -> {"calls": [{path, authorization, fields, batches, rows, row_count,
//                         client_ended, cancelled, finished, ended_early, started_ms}]}
//       (started_ms: when the call came, in milliseconds since the server started; ended_early: the
//       server ended it after close_after_batches, error_after_batches or ok_after_stop batches)
//   {"cmd": "reset"}  forgets the recorded calls -> {"ok": true}
// Rows are objects keyed by column name; 64-bit integers and timestamps as decimal strings.
'use strict';
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const modules = path.join(__dirname, '..', 'node_modules');
const grpc = require(path.join(modules, '@grpc', 'grpc-js'));
const protoLoader = require(path.join(modules, '@grpc', 'proto-loader'));
const arrow = require(path.join(modules, 'apache-arrow'));

const [protoFile, certFile, keyFile, portArg, receivedLog, pingArg] = process.argv.slice(2);
const definition = protoLoader.loadSync(protoFile, { keepCase: true, longs: String, enums: String, defaults: true });
const service = grpc.loadPackageDefinition(definition).arrow.flight.protocol.FlightService.service;

let behaviour = { answer: 'message', end_on_client_end: true, decode: true };
let calls = [];
const startedAt = Date.now();

// One IPC stream message: continuation marker, padded metadata length, metadata, padding, body.
function frame(header, body) {
  const padded = Math.ceil(header.length / 8) * 8;
  const prefix = Buffer.alloc(8);
  prefix.writeUInt32LE(0xffffffff, 0);
  prefix.writeInt32LE(padded, 4);
  return Buffer.concat([prefix, header, Buffer.alloc(padded - header.length), body]);
}
const endOfStream = Buffer.from([0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0]);

function plain(value) {
  if (value === null || value === undefined) return null;
  if (typeof value === 'bigint') return value.toString();
  if (value instanceof Uint8Array) return Buffer.from(value).toString('hex');
  return value;
}

function decodeRows(schemaHeader, header, body) {
  const table = arrow.tableFromIPC(Buffer.concat([frame(schemaHeader, Buffer.alloc(0)), frame(header, body), endOfStream]));
  const names = table.schema.fields.map((f) => f.name);
  const rows = [];
  for (let i = 0; i < table.numRows; ++i) {
    const row = {};
    names.forEach((name) => {
      const column = table.getChild(name);
      if (!column.isValid(i)) { row[name] = null; return; }
      const type = column.type;
      if (arrow.DataType.isTimestamp(type) || (arrow.DataType.isInt(type) && type.bitWidth === 64)) {
        const data = column.data[0];
        row[name] = data.values[data.offset + i].toString();
      } else {
        row[name] = plain(column.get(i));
      }
    });
    rows.push(row);
  }
  return rows;
}

function doExchange(call) {
  const mode = behaviour;
  const record = {
    path: null, authorization: call.metadata.get('authorization').map(String), fields: null, batches: 0,
    rows: [], row_count: 0, client_ended: false, cancelled: false, finished: false, errors: [],
    ended_early: false, started_ms: Date.now() - startedAt,
  };
  calls.push(record);
  let schemaHeader = null;
  let finished = false;
  const finish = (status) => {
    if (finished) return;
    finished = true;
    record.finished = true;
    stopSlowReading();
    if (status) call.emit('error', { code: status.code, details: status.message });
    else call.end();
  };
  let slowTimer = null;
  const stopSlowReading = () => { if (slowTimer) clearInterval(slowTimer); slowTimer = null; };
  call.on('cancelled', () => { record.cancelled = true; finished = true; stopSlowReading(); });
  call.on('error', () => {});
  if (mode.refuse) { finish(mode.refuse); return; }
  if (mode.fail_after_headers) call.sendMetadata(new grpc.Metadata());

  let stopped = false;  // reading stopped on purpose: what comes later stays unread
  call.on('data', (data) => {
    if (finished || stopped) return;
    try {
      if (schemaHeader === null) {
        schemaHeader = Buffer.from(data.data_header);
        record.path = data.flight_descriptor ? data.flight_descriptor.path : null;
        const schema = arrow.tableFromIPC(Buffer.concat([frame(schemaHeader, Buffer.alloc(0)), endOfStream])).schema;
        record.fields = schema.fields.map((f) => f.name);
        if (mode.fail_after_headers) { finish(mode.fail_after_headers); return; }
        if (mode.answer === 'message') call.write({ app_metadata: Buffer.from('ok') });
        else if (mode.answer === 'end') { finish(); return; }
        const table = record.path ? record.path[record.path.length - 1] : null;
        if (mode.stall_after_answer || (mode.stall_tables && mode.stall_tables.includes(table))) call.pause();
        if (mode.slow_reader) {
          let tick = 0;
          slowTimer = setInterval(() => {
            tick = (tick + 1) % 6;
            if (tick === 1) call.pause();
            else if (tick === 0) call.resume();
          }, 1000);
        }
        return;
      }
      if (mode.ok_after_stop && record.batches >= mode.ok_after_stop.after_batches) {
        // This batch and every later one stay unread.
        record.ended_early = true;
        stopped = true;
        call.pause();
        const delay = mode.ok_after_stop.delay_ms;
        const ms = Array.isArray(delay) ? delay[0] + Math.random() * (delay[1] - delay[0]) : delay;
        setTimeout(() => finish(), ms);
        return;
      }
      if (data.flight_descriptor) record.errors.push('descriptor on a batch message');
      const header = Buffer.from(data.data_header);
      const body = Buffer.from(data.data_body);
      if (mode.decode) {
        const rows = decodeRows(schemaHeader, header, body);
        if (receivedLog) fs.appendFileSync(receivedLog, JSON.stringify({ path: record.path, rows }) + '\n');
        if (mode.keep_rows !== false) record.rows.push(...rows);
        record.row_count += rows.length;
      } else {
        const message = arrow.Message.decode(header);
        record.row_count += Number(message.header().length);
      }
      record.batches += 1;
      if (mode.close_after_batches && record.batches >= mode.close_after_batches) {
        record.ended_early = true;
        finish();
      } else if (mode.error_after_batches && record.batches >= mode.error_after_batches.n) {
        record.ended_early = true;
        finish(mode.error_after_batches);
      }
    } catch (e) {
      record.errors.push(String(e && e.stack || e));
    }
  });
  call.on('end', () => {
    if (stopped) return;
    record.client_ended = true;
    if (mode.end_on_client_end) finish();
  });
}

const serverOptions = { 'grpc.max_receive_message_length': -1 };
if (Number(pingArg) > 0) {
  serverOptions['grpc.keepalive_time_ms'] = Number(pingArg);
  serverOptions['grpc.keepalive_timeout_ms'] = 20000;
}
const server = new grpc.Server(serverOptions);
server.addService(service, { DoExchange: doExchange });
const credentials = grpc.ServerCredentials.createSsl(null, [
  { private_key: fs.readFileSync(keyFile), cert_chain: fs.readFileSync(certFile) },
], false);
server.bindAsync('127.0.0.1:' + (Number(portArg) || 0), credentials, (err, port) => {
  if (err) { console.error(err); process.exit(1); }
  process.stdout.write(JSON.stringify({ port }) + '\n');
});

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const command = JSON.parse(line);
  let reply = { ok: true };
  if (command.cmd === 'behave') {
    const { cmd, ...options } = command;
    behaviour = { answer: 'message', end_on_client_end: true, decode: true, ...options };
  } else if (command.cmd === 'report') {
    reply = { calls };
  } else if (command.cmd === 'reset') {
    calls = [];
  } else {
    reply = { ok: false, error: 'unknown command' };
  }
  process.stdout.write(JSON.stringify(reply) + '\n');
});
lines.on('close', () => process.exit(0));
