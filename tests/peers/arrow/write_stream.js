// Writes an Arrow IPC stream with the apache-arrow package to argv[2]: two record batches with
// known values (the reading test in arrow_peer_tests checks each of them).
'use strict';
const fs = require('fs');
const path = require('path');
const arrow = require(path.join(__dirname, '..', 'node_modules', 'apache-arrow'));

const f = (name, type, nullable = true) => new arrow.Field(name, type, nullable);
const entries = f('entries', new arrow.Struct([f('key', new arrow.Utf8(), false), f('value', new arrow.Int64())]), false);
const fields = [
  f('s', new arrow.Utf8()),
  f('i32', new arrow.Int32()),
  f('i64', new arrow.Int64()),
  f('f64', new arrow.Float64()),
  f('b', new arrow.Bool()),
  f('ts', new arrow.TimestampMicrosecond()),
  f('u8', new arrow.Uint8(), false),
  f('f32', new arrow.Float32()),
  f('ls', new arrow.LargeUtf8()),
  f('bin', new arrow.Binary()),
  f('st', new arrow.Struct([f('a', new arrow.Int32()), f('b', new arrow.Utf8())])),
  f('l', new arrow.List(f('item', new arrow.Int32()))),
  f('m', new arrow.Map_(entries)),
];
const schema = new arrow.Schema(fields, new Map([['origin', 'apache-arrow']]));

function timestamps(values) {
  const valid = values.map((v) => v !== null);
  const bitmap = new Uint8Array(Math.ceil(values.length / 8));
  valid.forEach((ok, i) => { if (ok) bitmap[i >> 3] |= 1 << (i & 7); });
  return arrow.makeData({
    type: new arrow.TimestampMicrosecond(),
    length: values.length,
    nullCount: valid.filter((ok) => !ok).length,
    nullBitmap: bitmap,
    data: BigInt64Array.from(values.map((v) => (v === null ? 0n : v))),
  });
}

function batch(columns) {
  const children = fields.map((field) => {
    const values = columns[field.name];
    if (field.name === 'ts') return timestamps(values);
    return arrow.vectorFromArray(values, field.type).data[0];
  });
  const length = children[0].length;
  const data = arrow.makeData({ type: new arrow.Struct(fields), length, nullCount: 0, children });
  return new arrow.RecordBatch(schema, data);
}

const first = batch({
  s: ['alpha', '', null, 'Grüße 漢字 🚀'],
  i32: [1, -2, null, 2147483647],
  i64: [9007199254740993n, null, -1n, -9223372036854775808n],
  f64: [1.5, null, -2.25, 1e300],
  b: [true, false, null, true],
  ts: [0n, -1n, -86400000000001n, null],
  u8: [0, 1, 254, 255],
  f32: [0.5, null, -1.25, 3],
  ls: ['large', null, '', 'ü'],
  bin: [Uint8Array.from([0, 255]), null, new Uint8Array(0), Uint8Array.from([7])],
  st: [{ a: 1, b: 'x' }, null, { a: null, b: '' }, { a: -7, b: null }],
  l: [[1, 2], null, [], [null, 5]],
  m: [new Map([['k', 1n], ['z', null]]), null, new Map(), new Map([['only', -3n]])],
});
const second = batch({
  s: ['last'],
  i32: [-2147483648],
  i64: [0n],
  f64: [0],
  b: [false],
  ts: [1704067200000000n],
  u8: [9],
  f32: [null],
  ls: [null],
  bin: [Uint8Array.from([1, 2, 3])],
  st: [{ a: 2, b: 'y' }],
  l: [[3]],
  m: [new Map([['a', 0n]])],
});

const table = new arrow.Table(schema, [first, second]);
fs.writeFileSync(process.argv[2], arrow.tableToIPC(table, 'stream'));
