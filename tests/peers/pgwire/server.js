'use strict';
// A scripted PostgreSQL-protocol server for the provisioning tests.
// Usage: node server.js <rules.json> <log file> <user> <password>
// Every simple query is appended to the log file (one JSON line: connection number and text) and
// answered by the first rule whose `match` occurs in it:
//   {"match": "...", "error": "text"}            an ErrorResponse with that message
//   {"match": "...", "notice": "text"}           a NoticeResponse, then success
//   {"match": "...", "rows": [["a"], ["b"]]}     one text column of rows
//   {"match": "...", "close": true}              the connection is dropped without an answer
//   {"match": "...", "silent": true}             no answer at all; the connection stays open
//   {"match": "...", "errorBytes": N}            an ErrorResponse whose message is N bytes long
//   {"match": "...", "endlessRows": true}        rows without end, as fast as the client takes them
//   {"match": "...", "onConnection": 2, ...}     the rule applies only on that connection (1-based)
// Anything else succeeds. Prints "LISTENING <port>" once it accepts connections.

const net = require('node:net');
const fs = require('node:fs');
const { PostgresConnection } = require('pg-gateway');

const [rulesPath, logPath, user, password] = process.argv.slice(2);
const rules = JSON.parse(fs.readFileSync(rulesPath, 'utf8'));
let connections = 0;

function writeMessage(conn, code, build) {
  build(conn.writer);
  conn.sendData(conn.writer.flush(code));
}

function answer(conn, number, query) {
  fs.appendFileSync(logPath, JSON.stringify({ connection: number, query }) + '\n');
  const rule = rules.find((r) => query.includes(r.match) && (!r.onConnection || r.onConnection === number)) || {};
  if (rule.close) { conn.socket.destroy(); return; }
  if (rule.silent) return;
  if (rule.errorBytes) {
    conn.sendError({ severity: 'ERROR', code: 'XX000', message: 'E'.repeat(rule.errorBytes) });
    conn.sendReadyForQuery('idle');
    return;
  }
  if (rule.endlessRows) {
    writeMessage(conn, 0x54, (w) => {
      w.addInt16(1); w.addCString('table_name'); w.addInt32(0); w.addInt16(0); w.addInt32(25); w.addInt16(-1);
      w.addInt32(-1); w.addInt16(0);
    });
    // Many rows per write, built once; written whenever the socket takes more.
    const one = Buffer.from('unrelated_table_name', 'utf8');
    const row = Buffer.alloc(1 + 4 + 2 + 4 + one.length);
    row.writeUInt8(0x44, 0); row.writeInt32BE(row.length - 1, 1); row.writeInt16BE(1, 5);
    row.writeInt32BE(one.length, 7); one.copy(row, 11);
    const block = Buffer.concat(Array(4096).fill(row));
    const more = () => { while (!conn.socket.destroyed && conn.socket.write(block)) { /* until it pushes back */ } };
    conn.socket.on('drain', more);
    more();
    return;
  }
  if (rule.error) {
    conn.sendError({ severity: 'ERROR', code: 'XX000', message: rule.error });
    conn.sendReadyForQuery('idle');
    return;
  }
  if (rule.notice) {
    writeMessage(conn, 0x4e, (w) => {
      w.addString('S'); w.addCString('NOTICE'); w.addString('V'); w.addCString('NOTICE');
      w.addString('C'); w.addCString('42P07'); w.addString('M'); w.addCString(rule.notice); w.addCString('');
    });
  }
  if (rule.rows) {
    writeMessage(conn, 0x54, (w) => {
      w.addInt16(1); w.addCString('table_name'); w.addInt32(0); w.addInt16(0); w.addInt32(25); w.addInt16(-1);
      w.addInt32(-1); w.addInt16(0);
    });
    for (const row of rule.rows) {
      writeMessage(conn, 0x44, (w) => {
        const b = Buffer.from(String(row[0]), 'utf8');
        w.addInt16(1); w.addInt32(b.length); w.add(b);
      });
    }
    writeMessage(conn, 0x43, (w) => w.addCString(`SELECT ${rule.rows.length}`));
  } else {
    writeMessage(conn, 0x43, (w) => w.addCString('OK'));
  }
  conn.sendReadyForQuery('idle');
}

const server = net.createServer((socket) => {
  const number = ++connections;
  const conn = new PostgresConnection(socket, {
    serverVersion: '15.0',
    authMode: 'cleartextPassword',
    validateCredentials: (creds) => creds.user === user && creds.password === password,
    onMessage: (data, state) => {
      if (!state.isAuthenticated || data[0] !== 0x51) return false;
      const end = data.indexOf(0, 5);
      answer(conn, number, data.subarray(5, end < 0 ? data.length : end).toString('utf8'));
      return true;
    },
  });
  socket.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`LISTENING ${server.address().port}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
