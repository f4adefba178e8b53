// Which branch is selected and what its screens show: the branch, its runs,
// the open tab and the dashboard's source summary.
//
// Answers that arrive after a newer selection are dropped: every selection
// takes a new token, and an answer for an older token changes nothing.

import { errorText } from '../lib/errors.js'

export function selectionState() {
  return {
    selectedBranchId: '',
    branch: null,
    runs: [],
    selectedRunId: '',
    view: 'dashboard',
    listCollapsed: false,
    sourceStats: null,
    sourceStatsLoading: false,
    sourceStatsError: '',
  }
}

export function createSelection({ api, state, editor, log, runs, status }) {
  let selectionToken = 0
  let statsToken = 0

  // Selects a branch and loads what its screens show. A failure of GetBranch
  // or IsBackupRunning rejects (the caller decides where it is shown).
  // Options: `refresh` reloads the branch already selected without losing
  // the user's edits of its draft (fields changed underneath are reported in
  // draftConflicts); `skipRunning` trusts the run state already known (after
  // the branch's own run ended).
  async function selectBranch(id, opts = {}) {
    const { refresh = false, skipRunning = false } = typeof opts === 'object' && opts ? opts : { skipRunning: !!opts }
    const token = ++selectionToken
    const keepDraft = refresh && state.selectedBranchId === id && state.branchDraft && state.branchDraft.id === id
    if (state.selectedBranchId !== id && runs.keepRunNoticesOf) runs.keepRunNoticesOf(id)
    state.selectedBranchId = id
    const branch = await api.call('GetBranch', id)
    if (token !== selectionToken) return
    state.branch = branch
    if (!keepDraft) editor.resetConnectionTest()
    if (!skipRunning) {
      const running = await api.call('IsBackupRunning', id)
      if (token !== selectionToken) return
      if (running) runs.markRunning(id)
      else runs.dropLive(id)
    }
    editor.takeBranchDraft(branch, keepDraft)
    try {
      const found = await api.call('GetRuns', id)
      if (token !== selectionToken) return
      state.runs = found || []
      state.selectedRunId = state.runs.length > 0 ? state.runs[0].id : ''
    } catch (err) {
      if (token !== selectionToken) return
      state.runs = []
      state.selectedRunId = ''
      console.error('GetRuns failed', errorText(err))
    }
    loadSourceStats()
    if (state.view === 'log') log.loadLog('')
    else log.clearLog()
  }

  // selectBranch for clicks and events: failures go to the console only.
  function selectBranchQuietly(id, opts = {}) {
    return selectBranch(id, opts).catch((err) => {
      console.error('selectBranch failed:', errorText(err))
    })
  }

  // Leaves no branch selected (its answers still on the way are dropped).
  function clearSelection() {
    selectionToken++
    state.selectedBranchId = ''
    state.branch = null
    state.branchDraft = null
  }

  // Reads the selected branch's runs again (after a run started).
  function reloadRuns() {
    const id = state.selectedBranchId
    api
      .call('GetRuns', id)
      .then((found) => {
        if (state.selectedBranchId === id) state.runs = found || []
      })
      .catch(() => {})
  }

  function setView(view) {
    state.view = view
    if (view === 'log') log.loadLog(state.selectedRunId)
  }

  async function loadSourceStats() {
    const token = ++statsToken
    state.sourceStats = null
    state.sourceStatsError = ''
    const b = state.branch
    if (!b || !b.sourcePath) {
      state.sourceStatsLoading = false
      return
    }
    state.sourceStatsLoading = true
    try {
      const stats = await api.call('GetSourceStats', b.id)
      if (token === statsToken) state.sourceStats = stats
    } catch (err) {
      if (token === statsToken) state.sourceStatsError = errorText(err)
    } finally {
      if (token === statsToken) state.sourceStatsLoading = false
    }
  }

  async function openLocalPath(path) {
    try {
      await api.call('OpenLocalPath', path)
    } catch (err) {
      status.showFailure(err, 'error.open')
    }
  }

  return {
    ops: { selectBranch, selectBranchQuietly, clearSelection, reloadRuns, setView, loadSourceStats, openLocalPath },
  }
}
