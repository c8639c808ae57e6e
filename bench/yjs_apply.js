// Yjs side of bench/cpp/session_collab.cpp: loads DIR/doc.bin into a fresh
// document, then applies DIR/u0.bin .. u<N-1>.bin one by one and prints the
// median time of one apply in milliseconds.
// Needs NODE_PATH=/usr/share/nodejs (Debian's node-yjs).
'use strict'
const fs = require('fs')
const Y = require('yjs')

const [dir, n] = [process.argv[2], Number(process.argv[3])]
const doc = new Y.Doc()
Y.applyUpdate(doc, new Uint8Array(fs.readFileSync(`${dir}/doc.bin`)))
const times = []
for (let i = 0; i < n; i++) {
  const u = new Uint8Array(fs.readFileSync(`${dir}/u${i}.bin`))
  const t0 = process.hrtime.bigint()
  Y.applyUpdate(doc, u)
  times.push(Number(process.hrtime.bigint() - t0) / 1e6)
}
times.sort((a, b) => a - b)
console.log(String(times[Math.floor(times.length / 2)]))
