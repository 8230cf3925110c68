// Reads an Arrow IPC stream (path in argv[2]) with the apache-arrow package and prints its schema
// and every value as JSON on stdout:
//   {"batches": n, "schema": {"metadata": {...}, "fields": [{"name", "type", "nullable", "metadata"}]},
//    "columns": {"<name>": [values...]}}
// 64-bit integers and timestamps are printed as decimal strings (their raw stored value), binary
// as lowercase hex, maps as lists of [key, value] pairs.
'use strict';
const fs = require('fs');
const path = require('path');
const arrow = require(path.join(__dirname, '..', 'node_modules', 'apache-arrow'));

function plain(value) {
  if (value === null || value === undefined) return null;
  if (typeof value === 'bigint') return value.toString();
  if (value instanceof Uint8Array) return Buffer.from(value).toString('hex');
  if (typeof value === 'number' && Object.is(value, -0)) return '-0';
  return value;
}

// Value `i` of a single-chunk vector, by the vector's type.
function valueAt(vector, i) {
  if (!vector.isValid(i)) return null;
  const type = vector.type;
  if (arrow.DataType.isTimestamp(type) || (arrow.DataType.isInt(type) && type.bitWidth === 64)) {
    const data = vector.data[0];
    return data.values[data.offset + i].toString();
  }
  if (arrow.DataType.isStruct(type)) {
    const out = {};
    type.children.forEach((field, k) => { out[field.name] = valueAt(vector.getChildAt(k), i); });
    return out;
  }
  if (arrow.DataType.isList(type)) {
    const items = vector.get(i);
    const out = [];
    for (let k = 0; k < items.length; ++k) out.push(valueAt(items, k));
    return out;
  }
  if (arrow.DataType.isMap(type)) {
    return [...vector.get(i)].map(([k, v]) => [plain(k), plain(v)]);
  }
  return plain(vector.get(i));
}

function metadataObject(map) {
  const out = {};
  for (const [k, v] of map) out[k] = v;
  return out;
}

const bytes = fs.readFileSync(process.argv[2]);
const reader = arrow.RecordBatchReader.from(bytes);
reader.open();
const schema = reader.schema;
const columns = {};
schema.fields.forEach((f) => { columns[f.name] = []; });
let batches = 0;
for (const batch of reader) {
  ++batches;
  schema.fields.forEach((field, k) => {
    const vector = batch.getChildAt(k);
    for (let i = 0; i < batch.numRows; ++i) columns[field.name].push(valueAt(vector, i));
  });
}
const out = {
  batches,
  schema: {
    metadata: metadataObject(schema.metadata),
    fields: schema.fields.map((f) => ({
      name: f.name, type: String(f.type), nullable: f.nullable, metadata: metadataObject(f.metadata),
    })),
  },
  columns,
};
process.stdout.write(JSON.stringify(out));
