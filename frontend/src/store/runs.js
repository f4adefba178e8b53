// Runs in progress and their ends: which branches run, the progress drawn
// for each, Start and Cancel, and the notices of runs that ended.
//
// Progress values are replaced as a whole and kept raw, so that Vue tracks
// the field and not each of their members.

import { markRaw } from 'vue'
import { versionLabel } from '../lib/drafts.js'
import { errorText } from '../lib/errors.js'
import { SpeedMeter, bytesDone, liveFigures } from '../lib/live.js'
import { MESSAGE_FADE_MS } from './status.js'

// Progress is drawn at most this often (ms): about ten times a second is
// all a person can follow, and it leaves the page free to answer clicks.
export const PROGRESS_INTERVAL_MS = 100

const FINISHED_TITLES = {
  success: 'Backup finished',
  failed: 'Backup failed',
  cancelled: 'Backup cancelled',
  partial: 'Backup partly done',
}

export function runsState() {
  return {
    // Runs in progress, by branch id: { running, runId }, and the last
    // drawn progress of each, by branch id: { progress, figures } (kept apart
    // so that a new progress value redraws only the transfer block). Every
    // branch has its own entries, so any number of runs (manual and
    // scheduled) show each in its own panel.
    live: {},
    liveProgress: {},
    // running and progress of the selected branch.
    get running() {
      const l = this.live[this.selectedBranchId]
      return !!(l && l.running)
    },
    get progress() {
      const l = this.liveProgress[this.selectedBranchId]
      return (l && l.progress) || null
    },
    get figures() {
      const l = this.liveProgress[this.selectedBranchId]
      return (l && l.figures) || null
    },
    // In-page notices of runs that ended: { id, kind, titleId, ... }.
    runNotices: [],
  }
}

function defaultNotify(title, body) {
  const N = globalThis.Notification
  const doc = globalThis.document
  if (!N || !doc || !doc.hidden || N.permission !== 'granted') return
  try {
    new N(title, { body })
  } catch {
    // A browser that refuses notifications here shows the in-page notice only.
  }
}

// `notify(title, body)` tells the user that a run ended while the page is
// hidden (defaults to a browser notification when they are allowed);
// `now()` is the clock that paces the drawing of progress.
export function createRuns({ api, state, options, jobs, selection, status }) {
  const { notify = defaultNotify, now = () => Date.now() } = options
  // Progress waiting to be drawn, by branch id, and the speed of each run.
  const pendingProgress = new Map()
  const meters = new Map()
  const endedRuns = new Set()
  let progressTimer = null
  let lastDraw = -Infinity
  let noticeSerial = 0

  function setProgress(id, progress, figures = null) {
    state.liveProgress[id] = markRaw({ progress: progress ? markRaw(progress) : null, figures })
  }

  function dropLive(id) {
    if (!id) return
    pendingProgress.delete(id)
    meters.delete(id)
    if (id in state.live) delete state.live[id]
    if (id in state.liveProgress) delete state.liveProgress[id]
  }

  // Marks a branch as running (keeping what is already known of its run; a
  // new run starts without progress).
  function markRunning(id, runId) {
    if (!id) return
    const cur = state.live[id]
    if (cur && (!runId || !cur.runId || cur.runId === runId)) {
      if (runId && !cur.runId) cur.runId = runId
      return
    }
    state.live[id] = { running: true, runId: runId || '' }
    if (id in state.liveProgress) delete state.liveProgress[id]
  }

  // Draws the progress waiting for each run, at most every
  // PROGRESS_INTERVAL_MS; only the newest value of each run is drawn.
  function drawProgress() {
    progressTimer = null
    lastDraw = now()
    for (const [id, p] of pendingProgress) {
      const cur = state.live[id]
      if (!cur || !cur.running) continue
      let meter = meters.get(id)
      if (!meter) {
        meter = new SpeedMeter()
        meters.set(id, meter)
      }
      const speed = meter.add(now(), bytesDone(p))
      setProgress(id, p, markRaw(liveFigures(p, speed)))
    }
    pendingProgress.clear()
  }

  function onProgress(p) {
    if (!p || typeof p !== 'object') return
    const id = p.branchId || state.selectedBranchId
    if (!id || (p.runId && endedRuns.has(p.runId))) return
    markRunning(id, p.runId)
    pendingProgress.set(id, p)
    if (progressTimer) return
    const wait = lastDraw + PROGRESS_INTERVAL_MS - now()
    if (wait <= 0) drawProgress()
    else progressTimer = setTimeout(drawProgress, wait)
  }

  // The browser program can tell of a run's end while the page is hidden;
  // it asks for that once, when the user starts a run with "Notify on
  // finish" on (a browser asks only in answer to the user's own action).
  function askNotificationPermission() {
    const N = globalThis.Notification
    if (!N || N.permission !== 'default' || !(state.settings && state.settings.notifyOnFinish)) return
    try {
      const asked = N.requestPermission()
      if (asked && typeof asked.catch === 'function') asked.catch(() => {})
    } catch {
      // Not offered here: the in-page notice remains.
    }
  }

  async function startBackup() {
    const id = state.selectedBranchId
    if (!id) return
    askNotificationPermission()
    markRunning(id)
    setProgress(id, { phase: 'scan', message: status.t('Scanning'), done: 0, total: 0, percent: 0 })
    try {
      const run = await api.call('StartBackup', id, true)
      if (run && run.id) markRunning(id, run.id)
    } catch (err) {
      dropLive(id)
      status.showStatus(status.failureText(err), 'error')
    }
  }

  async function cancelBackup() {
    if (!state.selectedBranchId) return
    try {
      await api.call('CancelBackup', state.selectedBranchId)
    } catch (err) {
      status.showFailure(err, 'error.cancel')
    }
  }

  // A run ended: only its own branch leaves the running state. The selected
  // branch is reloaded when the run was its own, keeping the user's edits.
  async function onBackupFinished(run) {
    const id = (run && run.branchId) || ''
    if (run && run.id) endedRuns.add(run.id)
    if (id) dropLive(id)
    announceFinished(run)
    try {
      await jobs.reloadJobs()
      const sel = state.selectedBranchId
      if (sel && (!id || id === sel)) await selection.selectBranch(sel, { refresh: true, skipRunning: !!id })
    } catch (err) {
      console.error('reload after run failed:', errorText(err))
    } finally {
      if (id) dropLive(id)
    }
  }

  // Tells the user that a run ended: a notice in the page and, while the
  // page is hidden, a browser notification when the user allowed them. The
  // notice keeps ids, not texts, so it follows a change of language.
  function announceFinished(run) {
    if (!run || !run.branchId) return
    let branch = null
    for (const job of state.jobs) branch = (job.branches || []).find((x) => x.id === run.branchId) || branch
    const kind = run.status === 'success' ? 'ok' : run.status === 'failed' ? 'error' : 'warn'
    const notice = {
      id: ++noticeSerial,
      kind,
      titleId: FINISHED_TITLES[run.status] || 'Backup finished',
      branch: branch ? markRaw({ ...branch }) : null,
      error: run.status === 'failed' ? run.error || '' : '',
      branchId: run.branchId,
    }
    state.runNotices = [...state.runNotices.slice(-2), notice]
    // A failure stays until the user closes it; other ends fade.
    if (kind !== 'error') fadeLater(notice.id, 3 * MESSAGE_FADE_MS)
    if (state.settings && state.settings.notifyOnFinish) notify(status.t(notice.titleId), runNoticeBody(notice))
  }

  // The second line of a run's notice: the version and, for a failure, why.
  function runNoticeBody(n) {
    const label = n.branch ? versionLabel(n.branch, status.t) : ''
    return n.error ? `${label}: ${status.failureText(n.error)}` : label
  }

  // The backend could not record what an operation did (a full disk, a
  // locked database): a notice that stays until the user closes it.
  function announceUnrecorded(ev) {
    const branchId = (ev && ev.branchId) || ''
    let branch = null
    for (const job of state.jobs) branch = (job.branches || []).find((x) => x.id === branchId) || branch
    const notice = {
      id: ++noticeSerial,
      kind: 'error',
      titleId: 'Could not save to the database',
      branch: branch ? markRaw({ ...branch }) : null,
      error: (ev && ev.error) || '',
      branchId,
    }
    state.runNotices = [...state.runNotices.slice(-2), notice]
  }

  function dismissRunNotice(id) {
    const timer = fadeTimers.get(id)
    if (timer) clearTimeout(timer)
    fadeTimers.delete(id)
    held.delete(id)
    state.runNotices = state.runNotices.filter((n) => n.id !== id)
  }

  // Fading notices: a notice under the pointer or holding the focus stays
  // (`holdRunNotice(id, true)`) and fades a while after it is let go.
  const fadeTimers = new Map()
  const held = new Set()
  function fadeLater(id, ms) {
    const old = fadeTimers.get(id)
    if (old) clearTimeout(old)
    fadeTimers.set(
      id,
      setTimeout(() => {
        fadeTimers.delete(id)
        if (!held.has(id)) dismissRunNotice(id)
      }, ms),
    )
  }
  function holdRunNotice(id, hold) {
    const n = state.runNotices.find((x) => x.id === id)
    if (!n || n.kind === 'error') return
    if (hold) {
      held.add(id)
      const timer = fadeTimers.get(id)
      if (timer) clearTimeout(timer)
      fadeTimers.delete(id)
    } else if (held.delete(id)) {
      fadeLater(id, MESSAGE_FADE_MS)
    }
  }

  // Another version was chosen: notices of other versions' runs that ended
  // well leave with the old one; failures stay until they are closed.
  function keepRunNoticesOf(branchId) {
    for (const n of state.runNotices) if (n.branchId !== branchId && n.kind !== 'error') dismissRunNotice(n.id)
  }

  // After the event stream came back: which of `ids` run now, as the
  // backend says (an unanswered question leaves the branch as it was).
  async function refreshRunning(ids) {
    for (const id of Object.keys(state.live)) if (!ids.includes(id)) ids.push(id)
    const answers = await Promise.all(ids.map((id) => api.call('IsBackupRunning', id).then((r) => !!r, () => null)))
    ids.forEach((id, i) => {
      if (answers[i] === true) markRunning(id)
      else if (answers[i] === false) dropLive(id)
    })
  }

  return {
    ops: {
      markRunning,
      dropLive,
      startBackup,
      cancelBackup,
      runNoticeBody,
      dismissRunNotice,
      holdRunNotice,
      keepRunNoticesOf,
      refreshRunning,
    },
    events: {
      'backup:started': (run) => {
        const branchId = run && run.branchId
        if (branchId) markRunning(branchId, run.id)
        if (state.selectedBranchId && (!branchId || branchId === state.selectedBranchId)) {
          if (!branchId) markRunning(state.selectedBranchId)
          selection.reloadRuns()
        }
      },
      'backup:progress': onProgress,
      'backup:finished': (run) => {
        onBackupFinished(run)
      },
      'record:failed': announceUnrecorded,
    },
    start() {
      return () => {
        if (progressTimer) clearTimeout(progressTimer)
        progressTimer = null
      }
    },
  }
}
