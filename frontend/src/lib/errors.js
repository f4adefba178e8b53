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

// The error text of a failed call as the user should read it, in the
// interface's language. `has(id)` tells whether the dictionary knows an id,
// `t(id)` translates it. A text the dictionary knows is translated whole;
// otherwise each part of a "what: why" chain that it knows is translated
// ("stat /home/x: no such file or directory" keeps the path and translates
// the reason). Unknown texts are shown as they are.
export function userErrorText(err, t, has) {
  const raw = errorText(err)
  if (has(raw)) return t(raw)
  const parts = raw.split(': ')
  if (parts.length === 1) return raw
  return parts.map((part) => (has(part) ? t(part) : part)).join(': ')
}
