// State of the restore dialog and of the backup preview, kept apart from the
// main store: the version being browsed, the selection, the target and the
// conflict choice, the preview of the plan, and the restore's progress.
//
// createRestoreStore(api, main) takes the bridge (call, on) and the main
// store (for t, showStatus and reloading the runs); the main store makes the
// page's one instance and subscribes it with its own events.

import { reactive, markRaw } from 'vue'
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

// The folders from the version's top down to `dir`, for the breadcrumb:
// [{name, path}], the top first with path "".
export function crumbs(dir) {
  const out = [{ name: '', path: '' }]
  let at = ''
  for (const part of (dir || '').split('/').filter(Boolean)) {
    at = entryPath(at, part)
    out.push({ name: part, path: at })
  }
  return out
}

export function createRestoreStore(api, main) {
  const state = reactive({
    open: false,
    branch: null,
    path: '',
    entries: markRaw([]),
    loading: false,
    error: '',
    filter: '',
    // Selected relative paths (files and folders), in the order chosen.
    selected: [],
    targetKind: 'source',
    targetFolder: '',
    conflict: 'replace',
    preview: null,
    previewing: false,
    running: false,
    progress: null,
    result: null,
    backupPlan: null,
    backupPlanOpen: false,
    backupPlanLoading: false,
    backupPlanError: '',
  })
  let listToken = 0

  function request() {
    return {
      branchId: state.branch ? state.branch.id : '',
      paths: [...state.selected],
      target: state.targetKind === 'other' ? state.targetFolder : '',
      conflict: state.conflict,
    }
  }

  function openFor(branch) {
    if (!branch) return
    Object.assign(state, {
      open: true, branch, path: '', entries: markRaw([]), error: '', filter: '', selected: [],
      targetKind: 'source', targetFolder: '', conflict: 'replace', preview: null, progress: null, result: null,
    })
    list('')
  }

  function close() {
    if (state.running) return
    state.open = false
    state.entries = markRaw([])
  }

  async function list(path) {
    const token = ++listToken
    state.loading = true
    state.error = ''
    state.filter = ''
    try {
      const listing = await api.call('ListVersionDir', state.branch.id, path)
      if (token !== listToken) return
      state.path = listing.path
      state.entries = markRaw(listing.entries || [])
    } catch (err) {
      if (token !== listToken) return
      state.entries = markRaw([])
      state.error = errorText(err)
    } finally {
      if (token === listToken) state.loading = false
    }
  }

  function isSelected(path) {
    return state.selected.includes(path)
  }

  function toggle(path) {
    const i = state.selected.indexOf(path)
    if (i >= 0) state.selected.splice(i, 1)
    else state.selected.push(path)
    state.preview = null
  }

  function changed() {
    state.preview = null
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
    try {
      await api.call('StartRestore', request())
    } catch (err) {
      state.running = false
      state.error = errorText(err)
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
    cancelRestore, previewBackup, subscribe,
  }
}
