// State of the restore dialog and of the backup preview, kept apart from the
// main store: the version being browsed, the selection, the target and the
// conflict choice, the preview of the plan, and the restore's progress.
//
// createRestoreStore(api, main) takes the bridge (call, on) and the main
// store (for t, showStatus and reloading the runs); the main store makes the
// page's one instance and subscribes it with its own events.

import { reactive, markRaw } from 'vue'
import { errorText } from '../lib/errors.js'
import { versionAt, fromLocalInput } from '../lib/past.js'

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

export function createRestoreStore(api, main) {
  const state = reactive({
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
    backupPlan: null,
    backupPlanOpen: false,
    backupPlanLoading: false,
    backupPlanError: '',
    // What the list shows: the folder ('browse'), the files found by a
    // search over the whole version ('search'), or the comparison with the
    // source ('compare').
    mode: 'browse',
    searchText: '',
    search: null,
    searching: false,
    comparison: null,
    comparing: false,
    // The past of one file across the job's versions: { path, bytes, result }.
    past: null,
    pastLoading: false,
    // The read-only copy last opened, and the date the version was chosen by.
    opened: '',
    atDate: '',
  })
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

  // Opens the dialog on a version; `at` ({ path, bytes }) opens it at the
  // folder of that path with the path selected.
  function openFor(branch, at) {
    if (!branch) return
    Object.assign(state, {
      open: true, branch, path: '', pathBytes: '', entries: markRaw([]), error: '', filter: '', selected: [],
      targetKind: 'source', targetFolder: '', conflict: 'replace', preview: null, previewRenewed: false,
      progress: null, result: null, mode: 'browse', searchText: '', search: null, comparison: null, past: null,
      opened: '', atDate: '',
    })
    if (at && at.path) {
      const cut = at.path.lastIndexOf('/')
      state.selected = [selectionKey(at.path, at.bytes || '')]
      // A path that is not valid text is opened from the top.
      list(cut > 0 && !at.bytes ? at.path.slice(0, cut) : '')
    } else {
      list('')
    }
  }

  // The versions of the job the dialog's version belongs to.
  function jobBranches() {
    const id = state.branch && state.branch.jobId
    const job = (main.state.jobs || []).find((j) => j.id === id)
    return job ? job.branches || [] : []
  }

  function findBranch(id) {
    for (const j of main.state.jobs || []) {
      const b = (j.branches || []).find((x) => x.id === id)
      if (b) return b
    }
    return null
  }

  // The state on a date: the newest version at or before it.
  function openAtDate(text) {
    const at = fromLocalInput(text)
    if (!at) return
    const v = versionAt(jobBranches(), at)
    if (!v) {
      state.error = main.t('past.none_at')
      return
    }
    openFor(v)
    state.atDate = text
  }

  async function searchVersion(text) {
    const q = (text === undefined ? state.searchText : text || '').trim()
    if (!q) {
      clearSearch()
      return
    }
    state.searching = true
    state.error = ''
    try {
      const r = await api.call('SearchVersion', state.branch.id, q)
      state.search = markRaw(r || { found: [] })
      state.mode = 'search'
    } catch (err) {
      state.error = errorText(err)
    } finally {
      state.searching = false
    }
  }

  function clearSearch() {
    state.search = null
    state.searchText = ''
    if (state.mode === 'search') state.mode = 'browse'
  }

  async function compareWithSource() {
    state.comparing = true
    state.error = ''
    try {
      const r = await api.call('CompareWithSource', state.branch.id)
      state.comparison = markRaw(r || { items: [] })
      state.mode = 'compare'
    } catch (err) {
      state.error = errorText(err)
    } finally {
      state.comparing = false
    }
  }

  function showFolder() {
    state.mode = 'browse'
  }

  async function showPast(path, bytes) {
    state.past = { path, bytes: bytes || '', result: null }
    state.pastLoading = true
    state.error = ''
    try {
      const r = await api.call('ListFileVersions', state.branch.id, path, bytes || '')
      if (state.past && state.past.path === path) state.past = { path, bytes: bytes || '', result: markRaw(r) }
    } catch (err) {
      state.past = null
      state.error = errorText(err)
    } finally {
      state.pastLoading = false
    }
  }

  function closePast() {
    state.past = null
  }

  // Restore from another version of the job: the dialog goes over to that
  // version with the file selected; the restore itself is the usual one.
  function restoreFrom(branchId, path, bytes) {
    const b = findBranch(branchId)
    if (!b || state.running) return
    openFor(b, { path, bytes })
  }

  // A read-only copy of the file of that version, opened in its application.
  async function openCopy(branchId, path, bytes) {
    try {
      state.opened = (await api.call('OpenVersionFile', branchId, path, bytes || '')) || ''
      main.showStatus(main.t('past.opened'), 'ok')
    } catch (err) {
      state.error = errorText(err)
    }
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
    state.mode = 'browse'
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
      state.error = errorText(err)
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
    main.state.pickStart = state.targetFolder || ''
    try {
      const path = await api.call('PickFolder')
      if (path) {
        state.targetFolder = path
        state.targetKind = 'other'
        state.preview = null
      }
    } catch (err) {
      main.showStatus(errorText(err), 'error')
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
      state.error = errorText(err)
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
      state.error = text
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
    const t = main.t
    const failed = run && run.status === 'failed'
    main.showStatus(`${t(failed ? 'Restore failed' : 'Restore finished')} — ${run ? run.status : ''}`, failed ? 'error' : 'ok')
    if (main.state.selectedBranchId) main.selectBranch(main.state.selectedBranchId)
  }

  async function previewBackup() {
    const id = main.state.selectedBranchId
    if (!id) return
    state.backupPlanOpen = true
    state.backupPlanLoading = true
    state.backupPlan = null
    state.backupPlanError = ''
    try {
      const plan = await api.call('PreviewBackup', id)
      state.backupPlan = plan ? markRaw(plan) : null
    } catch (err) {
      state.backupPlanError = errorText(err)
    } finally {
      state.backupPlanLoading = false
    }
  }

  function subscribe() {
    const offs = [
      api.on('restore:started', () => {
        state.running = true
      }),
      api.on('restore:progress', (p) => {
        state.progress = p && typeof p === 'object' ? markRaw(p) : p
      }),
      api.on('restore:finished', (run) => onFinished(run)),
    ]
    return () => offs.forEach((off) => off())
  }

  return {
    state, openFor, close, list, isSelected, toggle, changed, pickTarget, previewRestore, startRestore,
    cancelRestore, previewBackup, subscribe, openAtDate, searchVersion, clearSearch, compareWithSource, showFolder,
    showPast, closePast, restoreFrom, openCopy, jobBranches, findBranch,
  }
}
