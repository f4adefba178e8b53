// The Log tab: the rows of one run's log, its raw text when it has no rows,
// and the notice shown instead of rows. Rows are replaced as a whole and
// kept raw (a log has up to 100,000 of them).

import { markRaw } from 'vue'
import { entryToRow, parseLogText } from '../lib/logs.js'

const EMPTY_ROWS = markRaw([])

export function logState() {
  return {
    logRows: EMPTY_ROWS,
    logText: '',
    logNotice: '',
    logLoading: false,
    // Bumped whenever logRows is replaced, so the table starts afresh.
    logSerial: 0,
  }
}

export function createLog({ api, state, status }) {
  let logToken = 0

  function clearLog() {
    state.logRows = EMPTY_ROWS
    state.logText = ''
    state.logNotice = ''
  }

  function showRows(rows, text) {
    state.logRows = markRaw(rows)
    state.logSerial++
    state.logText = rows.length === 0 ? text : ''
  }

  async function loadLog(runId) {
    const token = ++logToken
    clearLog()
    const branchId = state.selectedBranchId || (state.branch && state.branch.id) || ''
    if (!branchId) {
      state.logNotice = status.t('log.no_branch')
      return
    }
    const wanted = runId || state.selectedRunId || ''
    state.logLoading = true
    try {
      const bundle = await api.call('GetBranchLogBundle', branchId, wanted)
      if (token !== logToken) return
      const b = bundle || {}
      state.runs = Array.isArray(b.runs) ? b.runs : []
      state.selectedRunId = b.selectedRunId || (state.runs[0] && state.runs[0].id) || ''
      let rows
      if (Array.isArray(b.entries) && b.entries.length > 0) rows = b.entries.map(entryToRow)
      else rows = parseLogText(b.logText || '')
      const text = typeof b.logText === 'string' ? b.logText : ''
      showRows(rows, text)
      let notice = b.error || ''
      if (notice) notice = status.failureText(notice)
      if (!notice && rows.length === 0 && !text) {
        notice = state.runs.length > 0 ? `${status.t('log.empty')} (${state.selectedRunId})` : status.t('log.no_runs')
      }
      state.logNotice = notice
    } catch (err) {
      if (token !== logToken) return
      const first = status.failureText(err)
      state.logNotice = first
      if (wanted) await loadRawLog(token, wanted, first)
    } finally {
      if (token === logToken) state.logLoading = false
    }
  }

  // The run's own log file, when the bundle could not be read; a failure
  // here is shown after the bundle's (`first`).
  async function loadRawLog(token, runId, first) {
    try {
      const raw = await api.call('GetRunLogText', runId)
      if (token !== logToken) return
      showRows(parseLogText(raw || ''), raw || '')
    } catch (err) {
      if (token !== logToken) return
      state.logNotice = `${first} | ${status.failureText(err)}`
    }
  }

  function chooseRun(runId) {
    state.selectedRunId = runId
    loadLog(runId)
  }

  return { ops: { loadLog, chooseRun, clearLog } }
}
