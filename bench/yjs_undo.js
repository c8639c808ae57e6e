// Yjs peer figures beside bench/python_collab_session.py's undo measures:
// an UndoManager over a map of N cells ("r:c" -> number), one cell set then
// undone and redone (median ms of R rounds), and three undos after K
// retypes of one cell.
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
