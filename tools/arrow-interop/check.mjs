// Checks IPC data written by the columnar library and writes the same table back.
//
//   node check.mjs <dir>
//
// Reads <dir>/columnar.arrows (a stream of one batch) and <dir>/columnar.arrow (a file of
// that batch and its rows 1..3), compares every value with the table below, then writes
// the table as <dir>/js.arrows and <dir>/js.arrow. Exits non-zero on the first mismatch.
// The table is repeated in platform/columnar/ipc/ipc_test.cc.

import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  Binary, Bool, DateDay, DateMillisecond, Decimal, Dictionary, DurationSecond, Field,
  FixedSizeBinary, FixedSizeList, Float16, Float32, Float64, Int16, Int32, Int64, Int8,
  LargeList, LargeUtf8, List, RecordBatch, Schema, Struct, Table, TimeMicrosecond,
  TimeMillisecond, TimestampMillisecond, TimestampNanosecond, Uint16, Uint64, Utf8,
  makeData, makeVector, tableFromIPC, tableToIPC,
} from 'apache-arrow';

const utf8 = new TextEncoder();

function validity(values) {
  const bits = new Uint8Array(Math.ceil(values.length / 8) || 1);
  values.forEach((v, i) => { if (v !== null) bits[i >> 3] |= 1 << (i & 7); });
  return bits;
}
const nullCount = (values) => values.filter((v) => v === null).length;
const common = (type, values) => ({
  type, length: values.length, nullCount: nullCount(values), nullBitmap: validity(values),
});

function primitive(type, Storage, values, zero = 0) {
  return makeData({ ...common(type, values), data: Storage.from(values.map((v) => v ?? zero)) });
}
function bools(values) {
  const data = new Uint8Array(Math.ceil(values.length / 8) || 1);
  values.forEach((v, i) => { if (v) data[i >> 3] |= 1 << (i & 7); });
  return makeData({ ...common(new Bool(), values), data });
}
// Values are strings (UTF-8) or arrays of bytes.
function binaries(type, values, large = false) {
  const parts = values.map((v) => (v === null ? new Uint8Array() : typeof v === 'string' ? utf8.encode(v) : Uint8Array.from(v)));
  const offsets = [0];
  for (const p of parts) offsets.push(offsets[offsets.length - 1] + p.length);
  const data = new Uint8Array(offsets[offsets.length - 1]);
  parts.forEach((p, i) => data.set(p, offsets[i]));
  const valueOffsets = large ? BigInt64Array.from(offsets.map(BigInt)) : Int32Array.from(offsets);
  return makeData({ ...common(type, values), valueOffsets, data });
}
function fixedBinary(width, values) {
  const data = new Uint8Array(values.length * width);
  values.forEach((v, i) => { if (v !== null) data.set(utf8.encode(v), i * width); });
  return makeData({ ...common(new FixedSizeBinary(width), values), data });
}
function decimals(values) {
  const data = new Uint32Array(values.length * 4);
  values.forEach((v, i) => {
    let x = BigInt.asUintN(128, BigInt(v ?? 0));
    for (let w = 0; w < 4; w++) { data[i * 4 + w] = Number(x & 0xffffffffn); x >>= 32n; }
  });
  return makeData({ ...common(new Decimal(2, 10, 128), values), data });
}
function lists(type, values, child, large = false) {
  const offsets = [0];
  for (const v of values) offsets.push(offsets[offsets.length - 1] + (v === null ? 0 : v.length));
  const valueOffsets = large ? BigInt64Array.from(offsets.map(BigInt)) : Int32Array.from(offsets);
  return makeData({ ...common(type, values), valueOffsets, child });
}

const item = (type) => new Field('item', type, true);
const listType = new List(item(new Int32()));
const largeListType = new LargeList(item(new Utf8()));
const fslType = new FixedSizeList(2, item(new Float32()));
const structType = new Struct([new Field('a', new Int32(), true), new Field('b', new Utf8(), true)]);
const dictType = new Dictionary(new Utf8(), new Int32());

// name, expected values as `get` returns them (or `raw` storage values), and the data.
const columns = [
  ['i8', [1, null, -3, 4, 127], (v) => primitive(new Int8(), Int8Array, v)],
  ['u16', [0, 65535, null, 7, 8], (v) => primitive(new Uint16(), Uint16Array, v)],
  ['i32', [-2147483648, 2147483647, 0, null, 5], (v) => primitive(new Int32(), Int32Array, v)],
  ['i64', [9007199254740993n, null, -1n, 0n, 42n], (v) => primitive(new Int64(), BigInt64Array, v, 0n)],
  ['u64', [18446744073709551615n, 0n, null, 1n, 2n], (v) => primitive(new Uint64(), BigUint64Array, v, 0n)],
  ['f16', { raw: [0x3e00, null, 0xc000, 0x3400, 0x7bff] }, (v) => primitive(new Float16(), Uint16Array, v)],
  ['f32', [1.5, null, -0.25, 1024, 0], (v) => primitive(new Float32(), Float32Array, v)],
  ['f64', [0.1, -1e300, null, 2.5, 3], (v) => primitive(new Float64(), Float64Array, v)],
  ['bool', [true, null, false, true, false], bools],
  ['utf8', ['a', null, '', 'héllo', 'xyz'], (v) => binaries(new Utf8(), v)],
  ['large_utf8', ['long', '', null, 'ü', 'z'], (v) => binaries(new LargeUtf8(), v, true)],
  ['binary', [[0, 1], null, [], [255], [97]], (v) => binaries(new Binary(), v)],
  ['fsb3', { text: ['abc', null, 'def', 'ghi', 'jkl'] }, (v) => fixedBinary(3, v)],
  ['date32', { raw: [0, 19000, null, -1, 365] }, (v) => primitive(new DateDay(), Int32Array, v)],
  ['date64', { raw: [0n, 86400000n, null, 172800000n, 259200000n] },
    (v) => primitive(new DateMillisecond(), BigInt64Array, v, 0n)],
  ['time32ms', { raw: [0, 1000, null, 86399999, 5] }, (v) => primitive(new TimeMillisecond(), Int32Array, v)],
  ['time64us', { raw: [0n, 1n, null, 86399999999n, 7n] },
    (v) => primitive(new TimeMicrosecond(), BigInt64Array, v, 0n)],
  ['ts_ms_utc', { raw: [0n, 1700000000000n, null, -1n, 5n] },
    (v) => primitive(new TimestampMillisecond('UTC'), BigInt64Array, v, 0n)],
  ['ts_ns', { raw: [0n, 1700000000000000001n, null, 1n, 2n] },
    (v) => primitive(new TimestampNanosecond(), BigInt64Array, v, 0n)],
  ['dec', { decimal: [12345n, -1n, null, 0n, 99999999n] }, decimals],
  ['dur_s', [1n, null, -5n, 0n, 100n], (v) => primitive(new DurationSecond(), BigInt64Array, v, 0n)],
  ['list_i32', [[1, 2], null, [], [3, null], [4]],
    (v) => lists(listType, v, primitive(new Int32(), Int32Array, v.flatMap((x) => x ?? [])))],
  ['large_list_utf8', [['x'], [], null, ['y', 'z'], ['']],
    (v) => lists(largeListType, v, binaries(new Utf8(), v.flatMap((x) => x ?? [])), true)],
  ['fsl_f32', [[1, 2], null, [3, 4], [5, null], [7, 8]],
    (v) => makeData({ ...common(fslType, v),
      child: primitive(new Float32(), Float32Array, v.flatMap((x) => x ?? [0, 0])) })],
  ['struct', [{ a: 1, b: 'p' }, null, { a: null, b: 'q' }, { a: 4, b: null }, { a: 5, b: 'r' }],
    (v) => makeData({ ...common(structType, v), children: [
      primitive(new Int32(), Int32Array, v.map((x) => (x === null ? 0 : x.a))),
      binaries(new Utf8(), v.map((x) => (x === null ? '' : x.b))),
    ] })],
  ['dict', ['red', 'green', null, 'red', 'blue'],
    (v) => makeData({ ...common(dictType, v), data: Int32Array.from([0, 1, 0, 0, 2]),
      dictionary: makeVector(binaries(new Utf8(), ['red', 'green', 'blue'])) })],
];

// Values as plain JSON-able data.
function canon(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return `${v}n`;
  if (ArrayBuffer.isView(v)) return Array.from(v, canon);
  if (Array.isArray(v)) return v.map(canon);
  if (typeof v === 'object' && typeof v.toJSON === 'function') return canon(v.toJSON());
  if (typeof v === 'object' && typeof v.toArray === 'function') return Array.from(v, canon);
  if (typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, canon(x)]));
  return v;
}

// Storage values of slot `i` of a column (across its chunks), null for null slots.
function storage(vector, i, stride = 1) {
  let row = i;
  for (const data of vector.data) {
    if (row < data.length) {
      if (!vector.isValid(i)) return null;
      const at = (data.offset + row) * stride;
      return stride === 1 ? data.values[at] : data.values.subarray(at, at + stride);
    }
    row -= data.length;
  }
  throw new Error(`row ${i} out of range`);
}

function decimalOf(words) {
  let x = 0n;
  for (let w = 3; w >= 0; w--) x = (x << 32n) | BigInt(words[w]);
  return BigInt.asIntN(128, x);
}

function actual(vector, expected, i) {
  if (expected.raw) return storage(vector, i);
  if (expected.decimal) { const w = storage(vector, i, 4); return w === null ? null : decimalOf(w); }
  if (expected.text) { const v = vector.get(i); return v === null ? null : new TextDecoder().decode(v); }
  return vector.get(i);
}

function check(table, label, rows) {
  if (table.numRows !== rows.length) throw new Error(`${label}: ${table.numRows} rows, expected ${rows.length}`);
  for (const [name, expected] of columns) {
    const vector = table.getChild(name);
    if (!vector) throw new Error(`${label}: column ${name} is missing`);
    const want = expected.raw ?? expected.decimal ?? expected.text ?? expected;
    rows.forEach((row, i) => {
      const got = JSON.stringify(canon(actual(vector, expected, i)));
      const exp = JSON.stringify(canon(want[row]));
      if (got !== exp) throw new Error(`${label}: ${name}[${i}] is ${got}, expected ${exp}`);
    });
  }
}

const dir = process.argv[2];
if (!dir) throw new Error('usage: node check.mjs <dir>');

check(tableFromIPC(readFileSync(join(dir, 'columnar.arrows'))), 'stream', [0, 1, 2, 3, 4]);
const file = tableFromIPC(readFileSync(join(dir, 'columnar.arrow')));
if (file.batches.length !== 2) throw new Error(`file: ${file.batches.length} batches, expected 2`);
check(file, 'file', [0, 1, 2, 3, 4, 1, 2, 3]);

const fields = [];
const children = [];
for (const [name, expected, build] of columns) {
  const data = build(expected.raw ?? expected.decimal ?? expected.text ?? expected);
  fields.push(new Field(name, data.type, true));
  children.push(data);
}
const schema = new Schema(fields, new Map([['origin', 'js']]));
const batch = new RecordBatch(schema, makeData({ type: new Struct(fields), length: 5, children }));
const table = new Table(schema, [batch]);
check(table, 'built', [0, 1, 2, 3, 4]);
writeFileSync(join(dir, 'js.arrows'), tableToIPC(table, 'stream'));
writeFileSync(join(dir, 'js.arrow'), tableToIPC(table, 'file'));
console.log('arrow-interop: all values match');
