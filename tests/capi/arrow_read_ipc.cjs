// Reads Arrow IPC files written by dalq with the apache-arrow package and
// compares them with what the test expects: one field per column with its
// type, and every value.
//   node arrow_read_ipc.cjs <node_modules dir> <cases.json>
// cases.json: [{file, columns: [{name, type, values}]}]; Int64 values are
// decimal strings, Float64 values numbers or "NaN"/"inf"/"-inf".
'use strict';
const fs = require('fs');
const path = require('path');
const arrow = require(path.join(process.argv[2], 'apache-arrow'));

const typeNames = { [arrow.Type.Int]: 'Int64', [arrow.Type.Float]: 'Float64', [arrow.Type.Bool]: 'Boolean',
  [arrow.Type.LargeUtf8]: 'LargeUtf8' };

function same(type, got, want) {
  if (want === null) return got === null;
  if (got === null || got === undefined) return false;
  if (type === 'Int64') return typeof got === 'bigint' && got.toString() === want;
  if (type === 'Float64') {
    if (want === 'NaN') return Number.isNaN(got);
    if (want === 'inf') return got === Infinity;
    if (want === '-inf') return got === -Infinity;
    return got === want;
  }
  return got === want;
}

const cases = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const problems = [];
for (const c of cases) {
  const table = arrow.tableFromIPC(fs.readFileSync(c.file));
  const fields = table.schema.fields;
  if (fields.length !== c.columns.length) problems.push(`${c.file}: ${fields.length} fields`);
  c.columns.forEach((col, i) => {
    const f = fields[i];
    if (!f) return;
    const type = typeNames[f.type.typeId] || String(f.type);
    if (f.name !== col.name) problems.push(`${c.file}: field ${i} is named ${f.name}`);
    if (type !== col.type || (type === 'Int64' && f.type.bitWidth !== 64))
      problems.push(`${c.file}: column ${col.name} has type ${f.type}, expected ${col.type}`);
    const vec = table.getChildAt(i);
    if (vec.length !== col.values.length)
      problems.push(`${c.file}: column ${col.name} has ${vec.length} values, expected ${col.values.length}`);
    col.values.forEach((want, r) => {
      const got = vec.get(r);
      if (!same(col.type, got, want))
        problems.push(`${c.file}: ${col.name}[${r}] is ${typeof got === 'bigint' ? got + 'n' : JSON.stringify(got)}, expected ${JSON.stringify(want)}`);
    });
  });
}
if (problems.length) {
  console.error(problems.join('\n'));
  process.exit(1);
}
console.log(`read ${cases.length} files`);
