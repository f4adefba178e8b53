// The list of jobs and what changes it: the New Backup and Delete dialogs.

import { preferredBranch } from '../lib/drafts.js'
import { errorText } from '../lib/errors.js'

export function jobsState() {
  return {
    jobs: [],
    // False until the first loadAll has finished (or failed): the empty
    // placeholders wait for it instead of flashing while data loads.
    loaded: false,
    newBackupName: '',
    deleteFilesToo: true,
  }
}

export function createJobs({ api, state, runs, selection, status }) {
  async function reloadJobs() {
    state.jobs = (await api.call('ListJobs')) || []
  }

  // The branches of every job that can run (all but frozen versions).
  function activeBranchIds() {
    const ids = []
    for (const job of state.jobs) for (const b of job.branches || []) if (b.status !== 'frozen') ids.push(b.id)
    return ids
  }

  // Selects the first job's preferred branch when none is selected yet, and
  // reloads the selected one otherwise (keeping the user's edits).
  async function selectFirstOrCurrent() {
    if (!state.selectedBranchId) {
      const b = state.jobs.length > 0 ? preferredBranch(state.jobs[0]) : null
      if (b) await selection.selectBranch(b.id)
    } else {
      await selection.selectBranch(state.selectedBranchId, { refresh: true })
    }
  }

  function openNewBackup() {
    state.newBackupName = status.t('New Backup')
    state.dialogError = ''
    state.dialogs.newBackup = true
  }

  async function createJob() {
    const name = (state.newBackupName || '').trim()
    if (!name) {
      status.showStatus(status.t('Name'))
      return
    }
    let job
    try {
      job = await api.call('CreateJob', name)
    } catch (err) {
      status.showFailure(err, 'error.create', 'dialog')
      return
    }
    state.dialogs.newBackup = false
    state.dialogError = ''
    try {
      await reloadJobs()
    } catch (err) {
      status.showFailure(err, 'error.load')
    }
    // The answer normally carries the job's branches; the reloaded list is
    // the fallback when it does not.
    const withBranches = job && Array.isArray(job.branches) ? job : state.jobs.find((j) => job && j.id === job.id)
    const active = ((withBranches && withBranches.branches) || []).find((b) => b.status === 'active')
    if (active) {
      await selection.selectBranchQuietly(active.id)
      state.focusSource = true
      state.view = 'settings'
      status.showStatus(status.t('Configure source and destination in Settings'))
    }
  }

  // The delete dialog never starts with "also delete the files" ticked.
  function openDelete() {
    state.deleteFilesToo = false
    state.dialogError = ''
    state.dialogs.delete = true
  }

  // Deletes the selected frozen version (and, when asked, its files) or the
  // whole job of the selected current version.
  async function deleteSelected() {
    const b = state.branch
    if (!state.selectedBranchId || !b) return
    const frozen = b.status === 'frozen'
    // Deleting a version's files reports its progress and can be stopped.
    const withFiles = frozen && !!state.deleteFilesToo
    if (withFiles) state.deleting = { branchId: b.id, removed: 0 }
    try {
      if (frozen) await api.call('DeleteBranch', b.id, !!state.deleteFilesToo)
      else await api.call('DeleteJob', b.jobId)
    } catch (err) {
      status.showFailure(err, 'error.delete', 'dialog')
      if (withFiles) {
        // A deletion cut short shows as such in the list.
        state.deleting = null
        try {
          await reloadJobs()
        } catch (e) {
          console.error('ListJobs failed:', errorText(e))
        }
      }
      return
    } finally {
      if (withFiles) state.deleting = null
    }
    state.dialogs.delete = false
    state.deleteFilesToo = false
    runs.dropLive(b.id)
    try {
      await reloadJobs()
    } catch (err) {
      console.error('ListJobs failed:', errorText(err))
    }
    if (frozen) {
      const job = state.jobs.find((j) => j.id === b.jobId)
      const next = preferredBranch(job)
      if (next) {
        await selection.selectBranchQuietly(next.id)
        return
      }
    }
    selection.clearSelection()
  }

  return { ops: { reloadJobs, activeBranchIds, selectFirstOrCurrent, openNewBackup, createJob, openDelete, deleteSelected } }
}
