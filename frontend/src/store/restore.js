// The restore dialog's part of the page's store: the version being browsed,
// the selection, the target and the conflict choice, the preview of the plan,
// and the restore's progress. A part like the others (see index.js); its
// fields live under state.restore and its operations under store.restore,
// since their names are the dialog's own.

import { markRaw } from 'vue'
import { errorText } from '../lib/errors.js'

// The entries of a folder listing whose name holds the filter text (case
// not considered); all of them for an empty filter.
export function filterEntries(entries, text) {
  const q = (text || '').trim().toLowerCase()
  if (!q) return entries
  return entries.filter((e) => e.name.toLowerCase().includes(q))
}

// The relative path of an entry of the folder `dir`.
export function entryPath(dir, name) {
  return dir ? `${dir}/${name}` : name
}

// Names and paths that are not valid UTF-8 travel as their bytes in Base64
// ("nameBytes", "pathBytes" of a listing; "rawPaths" of a request), beside
// their text shown with U+FFFD; the bytes are what names the entry again.
const encoder = new TextEncoder()
const strict = new TextDecoder('utf-8', { fatal: true })
const lenient = new TextDecoder('utf-8')

export function fromBase64(text) {
  return Uint8Array.from(atob(text || ''), (c) => c.charCodeAt(0))
}

export function toBase64(bytes) {
  let s = ''
  for (const b of bytes) s += String.fromCharCode(b)
  return btoa(s)
}

function isUtf8(bytes) {
  try {
    strict.decode(bytes)
    return true
  } catch {
    return false
  }
}

// The bytes of the entry `name` (nameBytes when it has them) of the folder
// `dir` (dirBytes when it has them), in Base64, or '' when the path is
// valid text and its text names it.
export function entryBytes(dir, dirBytes, name, nameBytes) {
  if (!dirBytes && !nameBytes) return ''
  const d = dirBytes ? fromBase64(dirBytes) : encoder.encode(dir || '')
  const n = nameBytes ? fromBase64(nameBytes) : encoder.encode(name)
  const out = new Uint8Array(d.length + (d.length ? 1 : 0) + n.length)
  out.set(d, 0)
  if (d.length) out[d.length] = 0x2f
  out.set(n, d.length + (d.length ? 1 : 0))
  return toBase64(out)
}

// The key of a selected path: its text, or for one that is not valid text,
// a NUL (which no path holds) and its bytes.
export function selectionKey(path, bytes) {
  return bytes ? `\0${bytes}` : path
}

// The folders from the version's top down to `dir`, for the breadcrumb:
// [{name, path}], the top first with path "". dirBytes, when given, are the
// folder's bytes: a crumb whose path is not valid text then has its own
// (bytes).
export function crumbs(dir, dirBytes) {
  const out = [{ name: '', path: '' }]
  if (dirBytes) {
    const all = fromBase64(dirBytes)
    let start = 0
    for (let i = 0; i <= all.length; i++) {
      if (i < all.length && all[i] !== 0x2f) continue
      if (i > start) {
        const prefix = all.subarray(0, i)
        const crumb = { name: lenient.decode(all.subarray(start, i)), path: lenient.decode(prefix) }
        if (!isUtf8(prefix)) crumb.bytes = toBase64(prefix)
        out.push(crumb)
      }
      start = i + 1
    }
    return out
  }
  let at = ''
  for (const part of (dir || '').split('/').filter(Boolean)) {
    at = entryPath(at, part)
    out.push({ name: part, path: at })
  }
  return out
}

// The start of the error a start gives when the target changed since its
// preview: the preview is shown again, to be confirmed anew.
const CHANGED_SINCE_PREVIEW = 'the target changed since the preview'

// The restore dialog's fields, kept under state.restore (useRestore().state):
// their names are the dialog's own.
export function restoreState() {
  return { restore: restoreFields() }
}

function restoreFields() {
  return {
    open: false,
    branch: null,
    path: '',
    pathBytes: '',
    entries: markRaw([]),
    loading: false,
    error: '',
    filter: '',
    // Selected relative paths (files and folders), in the order chosen, as
    // selectionKey gives them.
    selected: [],
    targetKind: 'source',
    targetFolder: '',
    conflict: 'replace',
    preview: null,
    previewing: false,
    // Set when a start found the target changed: the preview shown is a new one.
    previewRenewed: false,
    running: false,
    progress: null,
    result: null,
  }
}

export function createRestore({ api, state: root, status, selection }) {
  const state = root.restore
  let listToken = 0

  function request() {
    const raw = state.selected.filter((k) => k.startsWith('\0')).map((k) => k.slice(1))
    const r = {
      branchId: state.branch ? state.branch.id : '',
      paths: state.selected.filter((k) => !k.startsWith('\0')),
      target: state.targetKind === 'other' ? state.targetFolder : '',
      conflict: state.conflict,
    }
    if (raw.length) r.rawPaths = raw
    return r
  }

  function openFor(branch) {
    if (!branch) return
    Object.assign(state, {
      open: true, branch, path: '', pathBytes: '', entries: markRaw([]), error: '', filter: '', selected: [],
      targetKind: 'source', targetFolder: '', conflict: 'replace', preview: null, previewRenewed: false,
      progress: null, result: null,
    })
    list('')
  }

  function close() {
    if (state.running) return
    state.open = false
    state.entries = markRaw([])
  }

  // Lists the folder path; bytes, when given, name it (a path that is not
  // valid text).
  async function list(path, bytes) {
    const token = ++listToken
    state.loading = true
    state.error = ''
    state.filter = ''
    try {
      const listing = bytes
        ? await api.call('ListVersionDirBytes', state.branch.id, bytes)
        : await api.call('ListVersionDir', state.branch.id, path)
      if (token !== listToken) return
      state.path = listing.path
      state.pathBytes = listing.pathBytes || ''
      state.entries = markRaw(listing.entries || [])
    } catch (err) {
      if (token !== listToken) return
      state.entries = markRaw([])
      state.error = status.failureText(err)
    } finally {
      if (token === listToken) state.loading = false
    }
  }

  // Selection by path; bytes (Base64), when given, name a path that is
  // not valid text.
  function isSelected(path, bytes) {
    return state.selected.includes(selectionKey(path, bytes))
  }

  function toggle(path, bytes) {
    const key = selectionKey(path, bytes)
    const i = state.selected.indexOf(key)
    if (i >= 0) state.selected.splice(i, 1)
    else state.selected.push(key)
    state.preview = null
    state.previewRenewed = false
  }

  function changed() {
    state.preview = null
    state.previewRenewed = false
  }

  async function pickTarget() {
    root.pickStart = state.targetFolder || ''
    try {
      const path = await api.call('PickFolder')
      if (path) {
        state.targetFolder = path
        state.targetKind = 'other'
        state.preview = null
      }
    } catch (err) {
      status.showStatus(status.failureText(err), 'error')
    }
  }

  async function previewRestore() {
    state.previewing = true
    state.error = ''
    state.previewRenewed = false
    try {
      state.preview = await api.call('PreviewRestore', request())
    } catch (err) {
      state.preview = null
      state.error = status.failureText(err)
    } finally {
      state.previewing = false
    }
  }

  async function startRestore() {
    if (!state.preview || state.running) return
    state.error = ''
    state.running = true
    state.result = null
    state.progress = null
    const r = request()
    if (state.preview.confirmation) r.confirmation = state.preview.confirmation
    try {
      await api.call('StartRestore', r)
    } catch (err) {
      state.running = false
      const text = errorText(err)
      if (text.startsWith(CHANGED_SINCE_PREVIEW)) {
        // What would be replaced is not what was shown: show it again, to be
        // confirmed anew.
        state.preview = null
        await previewRestore()
        if (state.preview) {
          state.previewRenewed = true
          return
        }
      }
      state.error = status.failureText(err)
    }
  }

  function cancelRestore() {
    if (state.branch) api.call('CancelRestore', state.branch.id).catch(() => {})
  }

  function onFinished(run) {
    state.running = false
    state.progress = null
    state.result = run || null
    state.preview = null
    const t = status.t
    const failed = run && run.status === 'failed'
    status.showStatus(`${t(failed ? 'Restore failed' : 'Restore finished')} — ${run ? run.status : ''}`, failed ? 'error' : 'ok')
    if (root.selectedBranchId) selection.selectBranch(root.selectedBranchId)
  }

  return {
    ops: { openFor, close, list, isSelected, toggle, changed, pickTarget, previewRestore, startRestore, cancelRestore },
    events: {
      'restore:started': () => {
        state.running = true
      },
      'restore:progress': (p) => {
        state.progress = p && typeof p === 'object' ? markRaw(p) : p
      },
      'restore:finished': (run) => onFinished(run),
    },
  }
}
