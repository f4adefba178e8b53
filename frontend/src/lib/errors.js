// Turns whatever a failed call or a thrown value carries into display text.
//   missing          -> "Error"
//   string           -> unchanged
//   { message }      -> the message
//   other objects    -> their JSON form
//   anything else    -> String(value)
export function errorText(err) {
  if (err === undefined || err === null) return 'Error'
  if (typeof err === 'string') return err
  if (typeof err === 'object') {
    if (typeof err.message === 'string' && err.message !== '') return err.message
    try {
      return JSON.stringify(err)
    } catch {
      return String(err)
    }
  }
  return String(err)
}

// `text` with each {name} replaced by args[name]; a placeholder without a
// value stays as it is.
export function fillText(text, args) {
  return String(text).replace(/\{(\w+)\}/g, (whole, name) =>
    args && Object.prototype.hasOwnProperty.call(args, name) ? String(args[name]) : whole,
  )
}

// A matcher for each catalogue text with {name} placeholders: the English
// text the backend writes from it, with the values captured. Stored texts
// (a run's error, a branch's last failure) reach the page as text only.
export function textTemplates(ids) {
  const out = []
  for (const id of ids) {
    if (!/\{\w+\}/.test(id)) continue
    const names = []
    const pattern = id
      .split(/(\{\w+\})/)
      .map((piece) => {
        const m = /^\{(\w+)\}$/.exec(piece)
        if (!m) return piece.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
        if (names.includes(m[1])) return `\\k<${m[1]}>`
        names.push(m[1])
        return `(?<${m[1]}>.+?)`
      })
      .join('')
    out.push({ id, re: new RegExp(`^${pattern}$`, 's') })
  }
  return out
}

// One piece of text in the interface's language: a catalogue id whole, or a
// catalogue text with placeholders whose English form it is; else unchanged
// (null when `strict`).
function knownText(text, t, has, templates, strict) {
  if (has(text)) return t(text)
  for (const { id, re } of templates) {
    const m = re.exec(text)
    if (m && has(id)) return fillText(t(id), m.groups)
  }
  return strict ? null : text
}

// The parts of a "what: why: ..." text, each as { text, found }: the
// longest run of parts that the catalogue knows is taken first, so that a
// text whose own words hold ": " is still found whole.
export function chainParts(raw, t, has, templates) {
  const whole = knownText(raw, t, has, templates, true)
  if (whole !== null) return [{ text: whole, found: true, raw }]
  const parts = raw.split(': ')
  const out = []
  for (let i = 0; i < parts.length; ) {
    let done = false
    for (let j = parts.length; j > i + 1; j--) {
      const piece = parts.slice(i, j).join(': ')
      const found = knownText(piece, t, has, templates, true)
      if (found !== null) {
        out.push({ text: found, found: true, raw: piece })
        i = j
        done = true
        break
      }
    }
    if (!done) {
      const found = knownText(parts[i], t, has, templates, true)
      out.push({ text: found === null ? parts[i] : found, found: found !== null, raw: parts[i] })
      i++
    }
  }
  return out
}

function chainText(raw, t, has, templates) {
  return chainParts(raw, t, has, templates)
    .map((p) => p.text)
    .join(': ')
}

// The error text of a failed call as the user should read it, in the
// interface's language. `has(id)` tells whether the dictionary knows an id,
// `t(id)` translates it, `templates` (textTemplates) finds catalogue texts
// with values in plain text. An error from the bridge carries its parts,
// each with the catalogue id and the values it was written from: those are
// translated by id. A bare text is translated whole when the dictionary
// knows it; otherwise each part of its "what: why" chain that it knows is
// translated ("stat /home/x: no such file or directory" keeps the path and
// translates the reason). Unknown texts are shown as they are.
export function userErrorText(err, t, has, templates = []) {
  if (err && typeof err === 'object' && Array.isArray(err.parts) && err.parts.length > 0) {
    return err.parts
      .map((part) => {
        if (part && part.id && has(part.id)) return fillText(t(part.id), part.args)
        return chainText(String((part && part.text) || ''), t, has, templates)
      })
      .join(': ')
  }
  return chainText(errorText(err), t, has, templates)
}
