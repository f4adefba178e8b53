// The page's connection to the backend.
//
// call(name, ...args) posts the arguments to /api/call/<name> and resolves
// with the command's result or rejects with its error text (a string).
// on(name, fn) subscribes to a backend event and returns the unsubscribe.
// The event stream is opened on the first subscription and reconnects by
// itself; the session cookie set on the first page load authorises both.

import { EventHub, frameScheduler } from './events.js'

const hub = new EventHub(frameScheduler())
let source = null

export async function call(name, ...args) {
  let res
  try {
    res = await fetch(`/api/call/${encodeURIComponent(name)}`, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    })
  } catch (err) {
    throw err && err.message ? err.message : String(err)
  }
  let body = null
  try {
    body = await res.json()
  } catch {
    body = null
  }
  if (body && typeof body === 'object' && 'error' in body && body.error !== undefined && body.error !== null) {
    throw String(body.error)
  }
  if (!res.ok) throw `HTTP ${res.status}`
  return body ? body.result : undefined
}

function ensureStream() {
  if (source || typeof EventSource === 'undefined') return
  source = new EventSource('/api/events', { withCredentials: true })
  source.onmessage = (msg) => {
    let batch
    try {
      batch = JSON.parse(msg.data)
    } catch {
      return
    }
    hub.push(Array.isArray(batch) ? batch : [batch])
  }
}

export function on(name, fn) {
  ensureStream()
  return hub.on(name, fn)
}

// Answers a file dialog of the browser program; an empty path cancels it.
export async function answerDialog(id, path) {
  await fetch(`/api/dialog/${encodeURIComponent(String(id))}`, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ path: path || '' }),
  })
}

// Sets the native window's theme ("light", "dark" or "system"). The bridge
// has no window operation of its own: the backend applies the stored theme to
// the window when settings are saved, so a theme preview only changes the
// page. A desktop host may provide window.quillstowShell.setTheme.
export function setWindowTheme(kind) {
  const shell = globalThis.window && globalThis.window.quillstowShell
  if (shell && typeof shell.setTheme === 'function') return shell.setTheme(kind)
  return undefined
}
