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
