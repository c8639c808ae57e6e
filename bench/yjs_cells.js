// Yjs side of the ydoc cell benchmark (bench/cpp/ydoc_cells.cpp runs it
// beside ours). N cells as one entry each of the root map "cells":
// key "<i div 100>:<i mod 100>", value i * 1.1.
//   node bench/yjs_cells.js N                -> one JSON line: build, encode, apply
//   node bench/yjs_cells.js --apply FILE     -> apply only, with peak RSS
// Needs NODE_PATH=/usr/share/nodejs (Debian's node-yjs).
'use strict'
const fs = require('fs')
const Y = require('yjs')

const secs = t0 => Number(process.hrtime.bigint() - t0) / 1e9
const peakMb = () => process.resourceUsage().maxRSS / 1024

if (process.argv[2] === '--apply') {
  const update = new Uint8Array(fs.readFileSync(process.argv[3]))
  const t0 = process.hrtime.bigint()
  const d = new Y.Doc()
  Y.applyUpdate(d, update)
  const s = secs(t0)
  if (d.getMap('cells').size < 0) throw new Error('unreachable')
  console.log(JSON.stringify({ apply_s: s, peak_rss_mb: peakMb() }))
  process.exit(0)
}

const n = Number(process.argv[2] || 100000)
let t0 = process.hrtime.bigint()
const doc = new Y.Doc()
doc.clientID = 1
const m = doc.getMap('cells')
doc.transact(() => {
  for (let i = 0; i < n; i++) m.set(`${Math.floor(i / 100)}:${i % 100}`, i * 1.1)
})
const build = secs(t0)
t0 = process.hrtime.bigint()
const update = Y.encodeStateAsUpdate(doc)
const encode = secs(t0)
const buildPeak = peakMb()
t0 = process.hrtime.bigint()
const d2 = new Y.Doc()
Y.applyUpdate(d2, update)
const apply = secs(t0)
if (d2.getMap('cells').size !== n) throw new Error('apply lost cells')
const out = { impl: 'yjs', cells: n, build_s: build, encode_s: encode, bytes: update.length, apply_s: apply, build_peak_rss_mb: buildPeak }
if (process.argv[3]) fs.writeFileSync(process.argv[3], update)
console.log(JSON.stringify(out))
