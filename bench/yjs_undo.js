// Yjs peer figures beside bench/python_collab_session.py's undo measures:
// an UndoManager over a map of N cells ("r:c" -> number), one cell set then
// undone and redone (median ms of R rounds), three undos after K retypes
// of one cell, the encoded size after retypes of a long cell, and a peer's
// delete of a chain of nested maps.
//   NODE_PATH=/usr/share/nodejs node bench/yjs_undo.js [R]
'use strict'
const Y = require('yjs')
const ms = t0 => Number(process.hrtime.bigint() - t0) / 1e6
const median = xs => xs.slice().sort((a, b) => a - b)[xs.length >> 1]
const rounds = Number(process.argv[2] || 15)

function oneCell (n) {
  const doc = new Y.Doc()
  const cells = doc.getMap('cells')
  doc.transact(() => { for (let i = 0; i < n; i++) cells.set(`${Math.floor(i / 20)}:${i % 20}`, i * 1.1) })
  const um = new Y.UndoManager(cells, { captureTimeout: 0 })
  const undo = []; const redo = []
  for (let r = 0; r < rounds; r++) {
    cells.set('0:0', r)
    let t0 = process.hrtime.bigint(); um.undo(); undo.push(ms(t0))
    t0 = process.hrtime.bigint(); um.redo(); redo.push(ms(t0))
    um.clear()
  }
  return { undo: median(undo), redo: median(redo) }
}

function retypes (k) {
  const times = []
  for (let r = 0; r < 3; r++) {
    const doc = new Y.Doc()
    const cells = doc.getMap('cells')
    const um = new Y.UndoManager(cells, { captureTimeout: 0 })
    for (let i = 0; i < k; i++) cells.set('0:0', i)
    const t0 = process.hrtime.bigint()
    um.undo(); um.undo(); um.undo()
    times.push(ms(t0))
  }
  return median(times)
}

for (const n of [20000, 200000]) {
  const r = oneCell(n)
  console.log(`yjs undo of a one-cell set, ${n.toLocaleString('en')} cells: undo ${r.undo.toFixed(3)} ms, redo ${r.redo.toFixed(3)} ms`)
}
console.log(`yjs three undos after 8,000 retypes of one cell: ${retypes(8000).toFixed(3)} ms`)

// The document after K retypes of one 32,500-character cell: with garbage
// collection and no undo manager (what a Yjs document keeps of its past),
// and with an undo manager, which keeps every overwritten text.
function retypedSize (k, withUndo) {
  const doc = new Y.Doc()
  const cells = doc.getMap('cells')
  if (withUndo) new Y.UndoManager(cells, { captureTimeout: 0 })  // eslint-disable-line no-new
  for (let i = 0; i < k; i++) cells.set('0:0', String(i).padStart(6, '0') + 'x'.repeat(32494))
  return Y.encodeStateAsUpdate(doc).length
}
console.log(`yjs size after 10,000 retypes of a 32,500-character cell, gc, no undo manager: ${retypedSize(10000, false)} bytes`)
console.log(`yjs size after 2,064 retypes of a 32,500-character cell, with an undo manager: ${retypedSize(2064, true)} bytes`)

// A peer's update deleting a chain of N nested maps (its delete set alone).
function nestedDelete (n) {
  const d = new Y.Doc()
  d.clientID = 77
  d.transact(() => {
    let m = new Y.Map()
    d.getMap('notes').set('m', m)
    for (let i = 0; i < n; i++) { const c = new Y.Map(); m.set('c', c); m = c }
  })
  const e = new Y.Doc()
  Y.applyUpdate(e, Y.encodeStateAsUpdate(d))
  const enc = require('lib0/encoding')
  const w = enc.createEncoder()
  enc.writeVarUint(w, 0); enc.writeVarUint(w, 1); enc.writeVarUint(w, 77)
  enc.writeVarUint(w, 1); enc.writeVarUint(w, 0); enc.writeVarUint(w, n + 1)
  const t0 = process.hrtime.bigint()
  try {
    Y.applyUpdate(e, enc.toUint8Array(w))
    return `${ms(t0).toFixed(1)} ms`
  } catch (err) {
    return String(err)
  }
}
for (const n of [1000, 6000, 100000]) console.log(`yjs delete of ${n.toLocaleString('en')} nested maps: ${nestedDelete(n)}`)
