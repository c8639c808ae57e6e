// Decodes a collaborative workbook update with real Yjs and prints the four
// roots with their keys and value kinds, one line each.
// Usage: node collab_decode.js <file holding the update as hex>
'use strict'
console.log = console.error
const fs = require('fs')
const Y = require('yjs')

const bytes = new Uint8Array(Buffer.from(fs.readFileSync(process.argv[2], 'utf8').trim(), 'hex'))
const doc = new Y.Doc()
Y.applyUpdate(doc, bytes)
const out = []
const kind = v => {
  if (v instanceof Y.Map) return 'map'
  if (v instanceof Y.Array) return 'sharedarray'
  if (v === null) return 'null'
  if (Array.isArray(v)) return 'array'
  return typeof v
}
const show = v => Array.isArray(v) ? '[' + v.map(show).join(',') + ']'
  : typeof v === 'bigint' ? v.toString() + 'n' : JSON.stringify(v)
const sorted = m => Array.from(m.keys()).sort()

out.push('roots ' + Array.from(doc.share.keys()).sort().join(','))
const meta = doc.getMap('xlsx')
out.push('xlsx ' + sorted(meta).map(k => k + ':' + kind(meta.get(k))).join(' '))
out.push('schemaVersion ' + meta.get('schemaVersion') + ' structureGeneration ' + meta.get('structureGeneration'))
const formats = doc.getMap('xlsx:cell-formats')
out.push('formats ' + formats.size + ' ' + Array.from(formats.values()).map(kind).filter((v, i, a) => a.indexOf(v) === i).join(','))
out.push('order ' + doc.getArray('xlsx:sheet-order').toArray().map(show).join(','))
const sheets = doc.getMap('xlsx:sheets')
for (const key of sorted(sheets)) {
  const s = sheets.get(key)
  out.push('sheet ' + key + ' ' + sorted(s).map(k => k + ':' + kind(s.get(k))).join(' '))
  for (const nested of ['contents', 'styles', 'colWidths', 'rowHeights']) {
    const m = s.get(nested)
    for (const k of sorted(m)) {
      const v = m.get(k)
      out.push('  ' + nested + ' ' + k + ' ' + (nested === 'styles' ? kind(v) + ':' + v.length : show(v)))
    }
  }
  out.push('  freezePane ' + show(s.get('freezePane')) + ' merges ' + show(s.get('merges')))
}
process.stdout.write(out.join('\n') + '\n')
