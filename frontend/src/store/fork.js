// The Fork dialog: freezing the current version under a name, and the
// progress of a fork that the backend runs in the background.

import { CURRENT_NAME } from '../lib/drafts.js'
import { errorText } from '../lib/errors.js'

const EMPTY_DRAFT = () => ({ frozenName: '', frozenDesc: '' })

export function forkState() {
  return {
    forkDraft: EMPTY_DRAFT(),
    forking: false,
    forkProgress: null,
    forkError: '',
  }
}

export function createFork({ api, state, jobs, selection, status }) {
  // A frozen version's proposed name: the job's name with today's date, so
  // that it never reads as the job itself and says when it was frozen.
  function proposedForkName(name) {
    const d = new Date()
    const day = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`
    return name ? `${name} ${day}` : day
  }

  function openFork() {
    const b = state.branch || {}
    state.forkDraft = { frozenName: proposedForkName(b.projectName || b.name || ''), frozenDesc: '' }
    state.forkError = ''
    state.forking = false
    state.dialogs.fork = true
  }

  function closeFork() {
    if (state.forking) return
    state.dialogs.fork = false
    state.forkError = ''
    state.forkProgress = null
  }

  // A fork that succeeded: the dialog closes and the new version is shown.
  async function forkDone(branch) {
    state.dialogs.fork = false
    state.forkDraft = EMPTY_DRAFT()
    state.forkProgress = null
    state.forking = false
    try {
      await jobs.reloadJobs()
      if (branch && branch.id) await selection.selectBranch(branch.id)
    } catch (err) {
      status.showStatus(errorText(err))
    }
  }

  async function forkSelected() {
    if (!state.selectedBranchId || state.forking) return
    const name = (state.forkDraft.frozenName || '').trim()
    if (!name) {
      state.forkError = status.t('Name for frozen version')
      return
    }
    state.forking = true
    state.forkError = ''
    state.forkProgress = { percent: 0, message: 'preparing', done: 0, total: 0 }
    status.showStatus('')
    let result
    try {
      result = await api.call('ForkBranch', state.selectedBranchId, name, state.forkDraft.frozenDesc || '', CURRENT_NAME)
    } catch (err) {
      const msg = status.failureText(err)
      state.forkError = msg
      status.showStatus(msg, 'error')
      state.forking = false
      state.forkProgress = null
      return
    }
    if (result && result.async) return
    await forkDone(result && result.branch)
  }

  async function onForkFinished(ev) {
    state.forking = false
    if (!ev || !ev.ok) {
      state.forkError = ev && ev.error ? status.failureText(ev.error) : status.t('Fork failed')
      state.forkProgress = null
      return
    }
    state.forkError = ''
    await forkDone(ev.branch)
  }

  return {
    ops: { openFork, closeFork, forkSelected, onForkFinished },
    events: {
      'fork:started': () => {
        state.forking = true
        state.forkError = ''
      },
      'fork:progress': (p) => {
        state.forking = true
        state.forkProgress = p
      },
      'fork:finished': (ev) => {
        onForkFinished(ev)
      },
    },
  }
}
