// State shared by every screen of MainView and the operations on it.
//
// One store exists per page. Screens read `state` and call the operations;
// only this module talks to the backend (through the `api` handed to
// createMainStore: call(name, ...args) and on(event, fn)). Large values that
// are replaced as a whole (log rows, progress payloads) are kept raw, so
// that Vue tracks the field and not each of their 100,000 members.

import { reactive, markRaw } from 'vue'
import { translate, applyLanguage, hasTranslation } from '../lib/i18n.js'
import { applyTheme } from '../lib/theme.js'
import { errorText, userErrorText } from '../lib/errors.js'
import {
  toBranchDraft,
  toBranchUpdate,
  numberOr,
  preferredBranch,
  mergeDraft,
  versionLabel,
  CURRENT_NAME,
} from '../lib/drafts.js'
import { entryToRow, parseLogText } from '../lib/logs.js'
import { SpeedMeter, bytesDone, liveFigures } from '../lib/live.js'

// Progress is drawn at most this often (ms): about ten times a second is
// all a person can follow, and it leaves the page free to answer clicks.
export const PROGRESS_INTERVAL_MS = 100
// How long an information or success message stays on the status line (ms).
export const MESSAGE_FADE_MS = 5000

const EMPTY_ROWS = markRaw([])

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

function defaultOpenWindow(url) {
  if (globalThis.window && typeof globalThis.window.open === 'function') globalThis.window.open(url, '_blank', 'noopener,noreferrer')
}

// `openWindow(url)` opens an address for the browser program (defaults to a
// new tab of the page's browser).
// `notify(title, body)` tells the user that a run ended while the page is
// hidden (defaults to a browser notification when they are allowed).
export function createMainStore(api, { setWindowTheme, openWindow = defaultOpenWindow, notify = defaultNotify, now = () => Date.now() } = {}) {
  const state = reactive({
    language: 'he',
    theme: 'dark',
    settings: null,
    settingsDraft: null,
    translationVersion: 0,
    jobs: [],
    // False until the first loadAll has finished (or failed): the empty
    // placeholders wait for it instead of flashing while data loads.
    loaded: false,
    selectedBranchId: '',
    branch: null,
    branchDraft: null,
    runs: [],
    selectedRunId: '',
    view: 'dashboard',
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
    // Fields of the draft whose stored value changed while the user edited
    // them (the Settings tab then asks what to keep).
    draftConflicts: [],
    // Where a failure or success is shown beside the control that caused it:
    // { text, kind } for the Settings tab's Save, the New Backup, Delete and
    // General Settings dialogs.
    formNotice: null,
    dialogError: '',
    // In-page notices of runs that ended: { id, kind, title, body }.
    runNotices: [],
    listCollapsed: false,
    // Set by Create: the Settings tab puts the focus on the source field.
    focusSource: false,
    // Bumped every half minute so that relative times ("5 minutes ago") and
    // the next scheduled run stay true while the page is open.
    clock: 0,
    sourceStats: null,
    sourceStatsLoading: false,
    sourceStatsError: '',
    logRows: EMPTY_ROWS,
    logText: '',
    logNotice: '',
    logLoading: false,
    // Bumped whenever logRows is replaced, so the table starts afresh.
    logSerial: 0,
    forkDraft: { frozenName: '', frozenDesc: '' },
    forking: false,
    forkProgress: null,
    forkError: '',
    deleteFilesToo: true,
    sftpTestState: '',
    sftpTestMessage: '',
    browser: { open: false, path: '.', entries: [], loading: false, error: '' },
    statusMessage: '',
    statusKind: '',
    newBackupName: '',
    dialogs: { newBackup: false, settings: false, fork: false, delete: false },
    // File dialogs of the browser program waiting for an answer, oldest first.
    shellDialogs: [],
  })

  // Bumped by every selection; answers of an older selection are dropped.
  let selectionToken = 0
  let logToken = 0
  let statsToken = 0
  // The draft as made from the stored branch, before the user's edits.
  let draftBase = null
  // Progress waiting to be drawn, by branch id, and the speed of each run.
  const pendingProgress = new Map()
  const meters = new Map()
  const endedRuns = new Set()
  let progressTimer = null
  let lastDraw = -Infinity
  let fadeTimer = null
  let noticeSerial = 0

  // translate() that redraws whatever calls it when the language changes.
  function t(id) {
    void state.translationVersion
    return translate(id)
  }

  // Shows a message on the header's status line. Failures ("error") stay
  // until another message replaces them; anything else fades after a while.
  function showStatus(message, kind = 'info') {
    state.statusMessage = message || ''
    state.statusKind = message ? kind : ''
    if (fadeTimer) clearTimeout(fadeTimer)
    fadeTimer = null
    if (message && kind !== 'error') {
      fadeTimer = setTimeout(() => {
        fadeTimer = null
        if (state.statusMessage === message) showStatus('')
      }, MESSAGE_FADE_MS)
    }
  }

  // A failed call as the user reads it, in the interface's language, after
  // `what` (the id of what failed) when one is given.
  function failureText(err, what) {
    void state.translationVersion
    const why = userErrorText(err, translate, hasTranslation)
    return what ? `${translate(what)}: ${why}` : why
  }

  // Shows a failure both where the user acted (`where`: a form or dialog
  // field of the state) and on the status line.
  function showFailure(err, what, where) {
    const text = failureText(err, what)
    console.error(`${what || 'call'} failed:`, errorText(err))
    if (where === 'form') state.formNotice = { text, kind: 'error' }
    else if (where === 'dialog') state.dialogError = text
    showStatus(text, 'error')
    return text
  }

  // ---- runs in progress ----------------------------------------------------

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

  function applyThemeValue(theme) {
    applyTheme(theme, { setWindowTheme })
  }

  // ---- start-up and selection -------------------------------------------

  async function loadAll() {
    try {
      const settings = await api.call('GetSettings')
      state.settings = settings
      state.settingsDraft = settings ? { ...settings } : null
      state.language = applyLanguage((settings && settings.language) || 'he')
      state.theme = (settings && settings.theme) || 'dark'
      applyThemeValue(state.theme)
      state.translationVersion++
      state.jobs = (await api.call('ListJobs')) || []
      if (!state.selectedBranchId) {
        const b = state.jobs.length > 0 ? preferredBranch(state.jobs[0]) : null
        if (b) await selectBranch(b.id)
      } else {
        await selectBranch(state.selectedBranchId, { refresh: true })
      }
    } catch (err) {
      showFailure(err)
    } finally {
      state.loaded = true
    }
  }

  async function reloadJobs() {
    state.jobs = (await api.call('ListJobs')) || []
  }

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
    state.selectedBranchId = id
    const branch = await api.call('GetBranch', id)
    if (token !== selectionToken) return
    state.branch = branch
    if (!keepDraft) {
      state.sftpTestState = ''
      state.sftpTestMessage = ''
    }
    if (!skipRunning) {
      const running = await api.call('IsBackupRunning', id)
      if (token !== selectionToken) return
      if (running) markRunning(id)
      else dropLive(id)
    }
    const incoming = toBranchDraft(branch)
    if (keepDraft && draftBase) {
      const merged = mergeDraft(draftBase, state.branchDraft, incoming)
      for (const key of Object.keys(merged.draft)) {
        if (state.branchDraft[key] !== merged.draft[key]) state.branchDraft[key] = merged.draft[key]
      }
      const known = new Set(state.draftConflicts)
      for (const key of merged.conflicts) known.add(key)
      state.draftConflicts = [...known]
    } else {
      state.branchDraft = { ...incoming }
      state.draftConflicts = []
      state.formNotice = null
    }
    draftBase = incoming
    try {
      const runs = await api.call('GetRuns', id)
      if (token !== selectionToken) return
      state.runs = runs || []
      state.selectedRunId = state.runs.length > 0 ? state.runs[0].id : ''
    } catch (err) {
      if (token !== selectionToken) return
      state.runs = []
      state.selectedRunId = ''
      console.error('GetRuns failed', errorText(err))
    }
    loadSourceStats()
    if (state.view === 'log') {
      loadLog('')
    } else {
      state.logRows = EMPTY_ROWS
      state.logText = ''
      state.logNotice = ''
    }
  }

  // selectBranch for clicks and events: failures go to the console only.
  function selectBranchQuietly(id, opts = {}) {
    return selectBranch(id, opts).catch((err) => {
      console.error('selectBranch failed:', errorText(err))
    })
  }

  // The Settings tab's answer to a change underneath: keep the edits as they
  // are, or take the stored branch and drop them.
  function keepDraftEdits() {
    state.draftConflicts = []
  }

  function loadStoredDraft() {
    if (!state.branch) return
    state.branchDraft = toBranchDraft(state.branch)
    draftBase = toBranchDraft(state.branch)
    state.draftConflicts = []
  }

  function setView(view) {
    state.view = view
    if (view === 'log') loadLog(state.selectedRunId)
  }

  // ---- dashboard --------------------------------------------------------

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
    setProgress(id, { phase: 'scan', message: t('Scanning'), done: 0, total: 0, percent: 0 })
    try {
      const run = await api.call('StartBackup', id, true)
      if (run && run.id) markRunning(id, run.id)
    } catch (err) {
      dropLive(id)
      showStatus(failureText(err), 'error')
    }
  }

  async function cancelBackup() {
    if (!state.selectedBranchId) return
    try {
      await api.call('CancelBackup', state.selectedBranchId)
    } catch (err) {
      showFailure(err, 'error.cancel')
    }
  }

  async function openLocalPath(path) {
    try {
      await api.call('OpenLocalPath', path)
    } catch (err) {
      showFailure(err, 'error.open')
    }
  }

  // ---- log --------------------------------------------------------------

  async function loadLog(runId) {
    const token = ++logToken
    state.logRows = EMPTY_ROWS
    state.logText = ''
    state.logNotice = ''
    const branchId = state.selectedBranchId || (state.branch && state.branch.id) || ''
    if (!branchId) {
      state.logNotice = t('log.no_branch')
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
      state.logRows = markRaw(rows)
      state.logSerial++
      state.logText = rows.length === 0 ? text : ''
      let notice = b.error || ''
      if (notice) notice = failureText(notice)
      if (!notice && rows.length === 0 && !text) {
        notice = state.runs.length > 0 ? `${t('log.empty')} (${state.selectedRunId})` : t('log.no_runs')
      }
      state.logNotice = notice
    } catch (err) {
      if (token !== logToken) return
      const first = failureText(err)
      state.logNotice = first
      const known = wanted
      if (known) {
        try {
          const raw = await api.call('GetRunLogText', known)
          if (token !== logToken) return
          const rows = parseLogText(raw || '')
          state.logRows = markRaw(rows)
          state.logSerial++
          state.logText = rows.length === 0 ? raw || '' : ''
        } catch (err2) {
          if (token !== logToken) return
          state.logNotice = `${first} | ${failureText(err2)}`
        }
      }
    } finally {
      if (token === logToken) state.logLoading = false
    }
  }

  function chooseRun(runId) {
    state.selectedRunId = runId
    loadLog(runId)
  }

  // ---- jobs and the editor ---------------------------------------------

  function openNewBackup() {
    state.newBackupName = t('New Backup')
    state.dialogError = ''
    state.dialogs.newBackup = true
  }

  async function createJob() {
    const name = (state.newBackupName || '').trim()
    if (!name) {
      showStatus(t('Name'))
      return
    }
    let job
    try {
      job = await api.call('CreateJob', name)
    } catch (err) {
      showFailure(err, 'error.create', 'dialog')
      return
    }
    state.dialogs.newBackup = false
    state.dialogError = ''
    try {
      await reloadJobs()
    } catch (err) {
      showFailure(err, 'error.load')
    }
    // The answer normally carries the job's branches; the reloaded list is
    // the fallback when it does not.
    const withBranches = job && Array.isArray(job.branches) ? job : state.jobs.find((j) => job && j.id === job.id)
    const active = ((withBranches && withBranches.branches) || []).find((b) => b.status === 'active')
    if (active) {
      await selectBranchQuietly(active.id)
      state.focusSource = true
      state.view = 'settings'
      showStatus(t('Configure source and destination in Settings'))
    }
  }

  async function saveBranch() {
    const draft = state.branchDraft
    if (!draft) return
    let saved
    try {
      saved = await api.call('UpdateBranch', toBranchUpdate(draft))
    } catch (err) {
      showFailure(err, 'error.save', 'form')
      return
    }
    state.branch = saved
    showStatus(t('Saved'))
    state.formNotice = { text: t('Saved'), kind: 'ok' }
    const shown = state.formNotice
    setTimeout(() => {
      if (state.formNotice === shown) state.formNotice = null
    }, MESSAGE_FADE_MS)
    state.branchDraft = toBranchDraft(saved)
    draftBase = toBranchDraft(saved)
    state.draftConflicts = []
    await reloadJobs().catch((err) => console.error('ListJobs failed:', errorText(err)))
    loadSourceStats()
  }

  async function pickFolder(which) {
    try {
      const path = await api.call('PickFolder')
      if (path && state.branchDraft) {
        if (which === 'source') state.branchDraft.sourcePath = path
        else state.branchDraft.destPath = path
      }
    } catch (err) {
      showFailure(err, 'error.pick')
    }
  }

  // Asks the shell for a private key file for the draft's key sign-in.
  async function pickKeyFile() {
    try {
      const path = await api.call('PickKeyFile')
      if (path && state.branchDraft) state.branchDraft.sftpKeyPath = path
    } catch (err) {
      showFailure(err, 'error.pick')
    }
  }

  // The sign-in arguments of TestSftp and ListSftpDirs after the form's
  // password: the draft's method, key file and passphrase.
  function signInArgs(d) {
    const u = toBranchUpdate(d)
    return [u.sftpAuth, u.sftpKeyPath, u.sftpPassphrase]
  }

  async function testConnection() {
    const d = state.branchDraft
    if (!d) return
    const host = (d.sftpHost || '').trim()
    const user = (d.sftpUser || '').trim()
    if (!host || !user) {
      state.sftpTestState = 'error'
      state.sftpTestMessage = t('Enter SFTP host and user first')
      showStatus(state.sftpTestMessage, 'error')
      return
    }
    state.sftpTestState = 'testing'
    state.sftpTestMessage = t('Testing connection…')
    showStatus(state.sftpTestMessage, 'info')
    try {
      await api.call('TestSftp', host, numberOr(d.sftpPort, 22), user, d.sftpPassword || '', d.destPath || '', d.id, ...signInArgs(d))
      state.sftpTestState = 'ok'
      state.sftpTestMessage = t('Connection OK')
      showStatus(state.sftpTestMessage, 'ok')
    } catch (err) {
      state.sftpTestState = 'error'
      state.sftpTestMessage = failureText(err)
      showStatus(state.sftpTestMessage, 'error')
    }
  }

  function openServerBrowser() {
    const d = state.branchDraft
    if (!d) return
    if (!d.sftpHost || !d.sftpUser) {
      showStatus(t('Enter SFTP host and user first'))
      return
    }
    state.browser.open = true
    state.browser.error = ''
    listServerFolder(d.destPath || '.')
  }

  async function listServerFolder(path) {
    const d = state.branchDraft
    if (!d) return
    const b = state.browser
    b.loading = true
    b.error = ''
    b.path = path || '.'
    try {
      const entries = await api.call('ListSftpDirs', d.sftpHost, numberOr(d.sftpPort, 22), d.sftpUser, d.sftpPassword || '', b.path, d.id, ...signInArgs(d))
      b.entries = entries || []
    } catch (err) {
      b.entries = []
      b.error = failureText(err)
    } finally {
      b.loading = false
    }
  }

  function selectServerFolder() {
    if (state.branchDraft) state.branchDraft.destPath = state.browser.path === '.' ? '' : state.browser.path
    state.browser.open = false
  }

  // The delete dialog never starts with "also delete the files" ticked.
  function openDelete() {
    state.deleteFilesToo = false
    state.dialogError = ''
    state.dialogs.delete = true
  }

  async function deleteSelected() {
    const b = state.branch
    if (!state.selectedBranchId || !b) return
    const frozen = b.status === 'frozen'
    try {
      if (frozen) await api.call('DeleteBranch', b.id, !!state.deleteFilesToo)
      else await api.call('DeleteJob', b.jobId)
    } catch (err) {
      showFailure(err, 'error.delete', 'dialog')
      return
    }
    state.dialogs.delete = false
    state.deleteFilesToo = false
    dropLive(b.id)
    try {
      await reloadJobs()
    } catch (err) {
      console.error('ListJobs failed:', errorText(err))
    }
    if (frozen) {
      const job = state.jobs.find((j) => j.id === b.jobId)
      const next = preferredBranch(job)
      if (next) {
        await selectBranchQuietly(next.id)
        return
      }
    }
    selectionToken++
    state.selectedBranchId = ''
    state.branch = null
    state.branchDraft = null
  }

  // ---- fork -------------------------------------------------------------

  function openFork() {
    const b = state.branch || {}
    state.forkDraft = { frozenName: b.projectName || b.name || '', frozenDesc: '' }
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

  async function forkSelected() {
    if (!state.selectedBranchId || state.forking) return
    const name = (state.forkDraft.frozenName || '').trim()
    if (!name) {
      state.forkError = t('Name for frozen version')
      return
    }
    state.forking = true
    state.forkError = ''
    state.forkProgress = { percent: 0, message: 'preparing', done: 0, total: 0 }
    showStatus('')
    let result
    try {
      result = await api.call('ForkBranch', state.selectedBranchId, name, state.forkDraft.frozenDesc || '', CURRENT_NAME)
    } catch (err) {
      const msg = failureText(err)
      state.forkError = msg
      showStatus(msg, 'error')
      state.forking = false
      state.forkProgress = null
      return
    }
    if (result && result.async) return
    state.dialogs.fork = false
    state.forkDraft = { frozenName: '', frozenDesc: '' }
    state.forkProgress = null
    state.forking = false
    try {
      await reloadJobs()
      if (result && result.branch && result.branch.id) await selectBranch(result.branch.id)
    } catch (err) {
      showStatus(errorText(err))
    }
  }

  async function onForkFinished(ev) {
    state.forking = false
    if (!ev || !ev.ok) {
      state.forkError = ev && ev.error ? failureText(ev.error) : t('Fork failed')
      state.forkProgress = null
      return
    }
    state.dialogs.fork = false
    state.forkError = ''
    state.forkProgress = null
    state.forkDraft = { frozenName: '', frozenDesc: '' }
    try {
      await reloadJobs()
      if (ev.branch && ev.branch.id) await selectBranch(ev.branch.id)
    } catch (err) {
      showStatus(errorText(err))
    }
  }

  // ---- general settings and the header ---------------------------------

  function openSettings() {
    state.dialogError = ''
    state.dialogs.settings = true
  }

  function previewTheme(theme) {
    applyThemeValue(theme)
  }

  async function saveSettings() {
    if (!state.settingsDraft) return
    let saved
    try {
      saved = await api.call('SaveSettings', { ...state.settingsDraft })
    } catch (err) {
      showFailure(err, 'error.save', 'dialog')
      return
    }
    state.settings = saved
    state.language = applyLanguage(saved && saved.language)
    state.theme = (saved && saved.theme) || 'dark'
    applyThemeValue(state.theme)
    state.translationVersion++
    showStatus(t('Saved'))
    state.dialogs.settings = false
  }

  async function exportConfig() {
    try {
      const path = await api.call('ExportConfig')
      if (path) showStatus(t('Exported'), 'ok')
    } catch (err) {
      showFailure(err, 'error.export')
    }
  }

  async function importConfig() {
    try {
      await api.call('ImportConfig')
    } catch (err) {
      showFailure(err, 'error.import')
      return
    }
    await loadAll()
  }

  // ---- events -----------------------------------------------------------

  // A run ended: only its own branch leaves the running state. The selected
  // branch is reloaded when the run was its own, keeping the user's edits.
  async function onBackupFinished(run) {
    const id = (run && run.branchId) || ''
    if (run && run.id) endedRuns.add(run.id)
    if (id) dropLive(id)
    announceFinished(run)
    try {
      await reloadJobs()
      const sel = state.selectedBranchId
      if (sel && (!id || id === sel)) await selectBranch(sel, { refresh: true, skipRunning: !!id })
    } catch (err) {
      console.error('reload after run failed:', errorText(err))
    } finally {
      if (id) dropLive(id)
    }
  }

  const FINISHED_TITLES = {
    success: 'Backup finished',
    failed: 'Backup failed',
    cancelled: 'Backup cancelled',
    partial: 'Backup partly done',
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
    if (kind !== 'error') setTimeout(() => dismissRunNotice(notice.id), 3 * MESSAGE_FADE_MS)
    if (state.settings && state.settings.notifyOnFinish) notify(t(notice.titleId), runNoticeBody(notice))
  }

  // The second line of a run's notice: the version and, for a failure, why.
  function runNoticeBody(n) {
    const label = n.branch ? versionLabel(n.branch, t) : ''
    return n.error ? `${label}: ${failureText(n.error)}` : label
  }

  function dismissRunNotice(id) {
    state.runNotices = state.runNotices.filter((n) => n.id !== id)
  }

  // After the event stream was lost and came back, events may have been
  // missed: read again which branches run and what the selected one shows.
  async function resync() {
    try {
      await reloadJobs()
      const ids = []
      for (const job of state.jobs) for (const b of job.branches || []) if (b.status !== 'frozen') ids.push(b.id)
      for (const id of Object.keys(state.live)) if (!ids.includes(id)) ids.push(id)
      const answers = await Promise.all(ids.map((id) => api.call('IsBackupRunning', id).then((r) => !!r, () => null)))
      ids.forEach((id, i) => {
        if (answers[i] === true) markRunning(id)
        else if (answers[i] === false) dropLive(id)
      })
      if (state.selectedBranchId) await selectBranch(state.selectedBranchId, { refresh: true, skipRunning: true })
    } catch (err) {
      console.error('reload after reconnection failed:', errorText(err))
    }
  }

  // Subscribes to every backend event; returns the function that removes
  // all the subscriptions.
  function subscribe() {
    const clockTimer = setInterval(() => {
      state.clock++
    }, 30000)
    const offs = [
      api.on('backup:started', (run) => {
        const branchId = run && run.branchId
        if (branchId) markRunning(branchId, run.id)
        if (state.selectedBranchId && (!branchId || branchId === state.selectedBranchId)) {
          if (!branchId) markRunning(state.selectedBranchId)
          const id = state.selectedBranchId
          api
            .call('GetRuns', id)
            .then((runs) => {
              if (state.selectedBranchId === id) state.runs = runs || []
            })
            .catch(() => {})
        }
      }),
      api.on('backup:progress', onProgress),
      api.on('backup:finished', (run) => {
        onBackupFinished(run)
      }),
      api.on('stream:reconnected', () => {
        resync()
      }),
      api.on('settings:changed', (s) => {
        state.settings = s
        state.language = applyLanguage(s && s.language)
        applyThemeValue(s && s.theme)
        state.translationVersion++
      }),
      api.on('fork:started', () => {
        state.forking = true
        state.forkError = ''
      }),
      api.on('fork:progress', (p) => {
        state.forking = true
        state.forkProgress = p
      }),
      api.on('fork:finished', (ev) => {
        onForkFinished(ev)
      }),
      api.on('shell:dialog', (d) => {
        if (d && d.id !== undefined) state.shellDialogs.push(d)
      }),
      // The browser program cannot open addresses itself: OpenExternalURL
      // hands them back here, and the page opens them in a new tab. Only web
      // addresses are opened.
      api.on('shell:openURL', (d) => {
        const url = d && typeof d.url === 'string' ? d.url.trim() : ''
        if (/^https?:\/\//i.test(url) && openWindow) openWindow(url)
      }),
    ]
    return () => {
      clearInterval(clockTimer)
      offs.forEach((off) => off())
      if (progressTimer) clearTimeout(progressTimer)
      progressTimer = null
    }
  }

  async function answerShellDialog(id, path) {
    state.shellDialogs = state.shellDialogs.filter((d) => d.id !== id)
    try {
      await api.answerDialog(id, path)
    } catch (err) {
      console.error('dialog answer failed:', errorText(err))
    }
  }

  return {
    state,
    t,
    showStatus,
    loadAll,
    selectBranch,
    selectBranchQuietly,
    keepDraftEdits,
    loadStoredDraft,
    dismissRunNotice,
    runNoticeBody,
    resync,
    failureText,
    setView,
    loadSourceStats,
    startBackup,
    cancelBackup,
    openLocalPath,
    loadLog,
    chooseRun,
    openNewBackup,
    createJob,
    saveBranch,
    pickFolder,
    pickKeyFile,
    testConnection,
    openServerBrowser,
    listServerFolder,
    selectServerFolder,
    openDelete,
    deleteSelected,
    openFork,
    closeFork,
    forkSelected,
    onForkFinished,
    openSettings,
    previewTheme,
    saveSettings,
    exportConfig,
    importConfig,
    subscribe,
    answerShellDialog,
    call: api.call,
  }
}
