// The page's connection to the backend.
//
// call(name, ...args) posts the arguments to /api/call/<name> and resolves
// with the command's result or rejects with its error: { message, parts, id,
// args } (the text, and the catalogue ids and values it was written from, so
// that the page shows it in its own language; errorText gives the text), plus
// hostKey when a server's host key needs the user's decision (hostKey: host,
// port, fingerprint, keyType, changed and, for a changed key,
// knownFingerprint). An answer that carries the text alone rejects with the
// text (a string).
// on(name, fn) subscribes to a backend event and returns the unsubscribe.
// The event stream is opened on the first subscription and reconnects by
// itself; the session cookie set on the first page load authorises both.

import { EventHub, SseParser, frameScheduler } from './events.js'

const hub = new EventHub(frameScheduler())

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
  let body
  try {
    body = await res.json()
  } catch {
    body = null
  }
  if (body && typeof body === 'object' && 'error' in body && body.error !== undefined && body.error !== null) {
    // The bridge sends what the text was written from beside it: the
    // error is then { message, id, args, parts } (see errors.js), and a
    // server's host key that waits for the user's decision comes with its
    // fingerprints as hostKey. An answer with the text alone gives the text.
    const err = { message: String(body.error) }
    if (Array.isArray(body.parts)) err.parts = body.parts
    if (typeof body.id === 'string') {
      err.id = body.id
      err.args = body.args && typeof body.args === 'object' ? body.args : {}
    }
    if (body.hostKey && typeof body.hostKey === 'object') err.hostKey = body.hostKey
    if (Object.keys(err).length === 1) throw err.message
    throw err
  }
  if (!res.ok) throw `HTTP ${res.status}`
  return body ? body.result : undefined
}

// The event stream is read with fetch rather than EventSource: during a run
// of many small files the server sends batches of several megabytes, which
// the browser's own EventSource handles far more slowly than this reader.
// It understands the parts of the format the server uses (data, id, retry,
// comments), resumes with Last-Event-ID after a lost connection, and hands
// every batch to the hub, which delivers them once per frame.
let streaming = false

function ensureStream() {
  if (streaming) return
  streaming = true
  if (typeof TextDecoderStream !== 'undefined' && typeof ReadableStream !== 'undefined') readStream()
  else if (typeof EventSource !== 'undefined') readEventSource()
}

// Fallback for an engine without streaming text decoding.
function readEventSource() {
  const source = new EventSource('/api/events', { withCredentials: true })
  let opened = false
  source.onopen = () => {
    if (opened) hub.push([{ name: 'stream:reconnected', data: null }])
    opened = true
  }
  source.onmessage = (msg) => pushBatch(msg.data)
}

// Every connection after the first is announced to the subscribers as the
// event "stream:reconnected" (before anything it delivers): events may have
// been lost meanwhile, so the page reads its state again.
async function readStream() {
  let lastId = ''
  let retryMs = 1000
  let connected = false
  for (;;) {
    try {
      const headers = { Accept: 'text/event-stream' }
      if (lastId) headers['Last-Event-ID'] = lastId
      const res = await fetch('/api/events', { credentials: 'same-origin', cache: 'no-store', headers })
      if (!res.ok || !res.body) throw new Error(`HTTP ${res.status}`)
      if (connected) hub.push([{ name: 'stream:reconnected', data: null }])
      connected = true
      const reader = res.body.pipeThrough(new TextDecoderStream()).getReader()
      const parser = new SseParser((block) => {
        if (block.id !== null) lastId = block.id
        if (block.retry !== null) retryMs = block.retry
        if (block.data !== null) pushBatch(block.data)
      })
      for (;;) {
        const { value, done } = await reader.read()
        if (done) break
        parser.feed(value)
      }
    } catch {
      // Connection lost or refused: try again after the server's delay.
    }
    await new Promise((r) => setTimeout(r, retryMs))
  }
}

function pushBatch(data) {
  let batch
  try {
    batch = JSON.parse(data)
  } catch {
    return
  }
  hub.push(Array.isArray(batch) ? batch : [batch])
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
