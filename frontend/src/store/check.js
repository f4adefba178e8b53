// Checking a version against its manifest: the run under way (one at a
// time in the page), its progress, and the outcome of the newest check of
// each version this page started or saw end.

import { markRaw } from 'vue'
import { errorText } from '../lib/errors.js'
import { formatCount } from '../lib/format.js'

export function checkState() {
  return {
    // { branchId, runId, progress } while a check runs, else null
    checking: null,
    // branch id -> the run record of its newest ended check
    checkResults: {},
  }
}

// The findings of a check run as "1 changed, 2 missing" in the page's
// language, from the counts its record keeps; the run's own text when the
// record has none.
export function findingsText(run, t, lang) {
  let summary
  try {
    summary = run && run.planSummary ? JSON.parse(run.planSummary) : null
  } catch {
    summary = null
  }
  if (!summary || typeof summary !== 'object') return (run && run.error) || ''
  const parts = []
  const kinds = [
    ['changed', 'finding.changed'],
    ['missing', 'finding.missing'],
    ['unreadable', 'finding.unreadable'],
    ['notInManifest', 'finding.not_in_manifest'],
  ]
  for (const [key, id] of kinds) {
    const n = Number(summary[key]) || 0
    if (n > 0) parts.push(`${formatCount(n, lang)} ${t(id)}`)
  }
  return parts.join(', ')
}

// The text of a check's outcome: "" while none ended.
export function checkOutcome(run, t, lang) {
  if (!run) return ''
  if (run.status === 'success') return t('Check: every file matches its checksum')
  if (run.status === 'partial') return `${t('Check found problems')}: ${findingsText(run, t, lang)}`
  if (run.status === 'cancelled') return t('Check stopped')
  return `${t('Check failed')}: ${run.error || ''}`
}

export function createCheck({ api, state, status, selection }) {
  async function startCheck() {
    const id = state.selectedBranchId
    if (!id || state.checking) return
    try {
      const run = await api.call('StartCheck', id)
      // A short check may have ended (its event come) before this answer.
      const ended = run && state.checkResults[id] && state.checkResults[id].id === run.id
      if (!ended) state.checking = { branchId: id, runId: run && run.id, progress: null }
    } catch (err) {
      status.showFailure(err)
    }
  }
  async function cancelCheck() {
    const c = state.checking
    if (!c) return
    try {
      await api.call('CancelCheck', c.branchId)
    } catch (err) {
      console.error('CancelCheck failed:', errorText(err))
    }
  }
  return {
    ops: { startCheck, cancelCheck },
    events: {
      'check:started': (run) => {
        if (run && run.branchId && !state.checking) state.checking = { branchId: run.branchId, runId: run.id, progress: null }
      },
      'check:progress': (p) => {
        if (state.checking && p && p.runId === state.checking.runId) state.checking.progress = markRaw(p)
      },
      'check:finished': (run) => {
        if (!run) return
        if (state.checking && state.checking.branchId === run.branchId) state.checking = null
        state.checkResults[run.branchId] = run
        if (run.branchId === state.selectedBranchId) selection.reloadRuns()
      },
    },
  }
}
