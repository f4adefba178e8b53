// Reads the entries of a gettext catalogue text (.po): msgctxt, msgid,
// msgid_plural and msgstr / msgstr[n], with continuation lines and the
// C escapes gettext writes. The header entry, obsolete entries (#~) and
// fuzzy ones are left out, as the backend's reader leaves them out.
// Returns [{ context, id, plural, translations }] in file order.

const ESCAPES = { n: '\n', t: '\t', r: '\r', '"': '"', '\\': '\\', a: '\x07', b: '\b', f: '\f', v: '\v' }

function unquote(text) {
  const inner = text.trim().replace(/^"|"$/g, '')
  return inner.replace(/\\(.)/g, (whole, c) => (c in ESCAPES ? ESCAPES[c] : whole))
}

export function parsePo(text) {
  const entries = []
  let cur = null
  let field = null
  let fuzzy = false
  const finish = () => {
    if (cur && cur.id !== undefined && cur.id !== '' && !fuzzy) {
      const translations = []
      for (const [k, v] of Object.entries(cur.str).sort((a, b) => a[0] - b[0])) translations[k] = v
      entries.push({ context: cur.context, id: cur.id, plural: cur.plural || '', translations })
    }
    cur = null
    field = null
    fuzzy = false
  }
  for (const raw of String(text).split('\n')) {
    const line = raw.trimEnd()
    if (line === '') {
      finish()
      continue
    }
    if (line.startsWith('#')) {
      if (line.startsWith('#,') && /\bfuzzy\b/.test(line)) fuzzy = true
      continue
    }
    const m = /^(msgctxt|msgid_plural|msgid|msgstr(?:\[(\d+)\])?)\s+(".*")$/.exec(line)
    if (m) {
      if (!cur || (m[1] === 'msgctxt' && cur.id !== undefined) || (m[1] === 'msgid' && cur.id !== undefined)) {
        const keepFuzzy = fuzzy
        finish()
        fuzzy = keepFuzzy
        cur = { context: null, id: undefined, plural: '', str: {} }
      }
      const value = unquote(m[3])
      if (m[1] === 'msgctxt') field = { set: (v) => (cur.context = (cur.context || '') + v) }
      else if (m[1] === 'msgid') field = { set: (v) => (cur.id = (cur.id || '') + v) }
      else if (m[1] === 'msgid_plural') field = { set: (v) => (cur.plural += v) }
      else {
        const n = m[2] === undefined ? 0 : Number(m[2])
        cur.str[n] = ''
        field = { set: (v) => (cur.str[n] += v) }
      }
      field.set(value)
    } else if (line.startsWith('"') && field) {
      field.set(unquote(line))
    }
  }
  finish()
  return entries
}
