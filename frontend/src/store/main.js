// State shared by every screen of MainView and the operations on it.
//
// One store exists per page. Screens read `state` and call the operations;
// only this module talks to the backend (through the `api` handed to
// createMainStore: call(name, ...args) and on(event, fn)). Large values that
// are replaced as a whole (log rows, progress payloads) are kept raw, so
// that Vue tracks the field and not each of their 100,000 members.

import { reactive, markRaw } from 'vue'
import { translate, applyLanguage } from '../lib/i18n.js'
import { applyTheme } from '../lib/theme.js'
import { errorText } from '../lib/errors.js'
import {
  toBranchDraft,
  toBranchUpdate,
  numberOr,
  preferredBranch,
  CURRENT_NAME,
} from '../lib/drafts.js'
import { entryToRow, parseLogText } from '../lib/logs.js'

const EMPTY_ROWS = markRaw([])

function defaultOpenWindow(url) {
  if (globalThis.window && typeof globalThis.window.open === 'function') globalThis.window.open(url, '_blank', 'noopener,noreferrer')
}

// `openWindow(url)` opens an address for the browser program (defaults to a
// new tab of the page's browser).
export function createMainStore(api, { setWindowTheme, openWindow = defaultOpenWindow } = {}) {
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
    running: false,
    progress: null,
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

  // translate() that redraws whatever calls it when the language changes.
  function t(id) {
    void state.translationVersion
    return translate(id)
  }

  function showStatus(message, kind = 'info') {
    state.statusMessage = message || ''
    state.statusKind = message ? kind : ''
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
        await selectBranch(state.selectedBranchId)
      }
    } catch (err) {
      const msg = errorText(err)
      console.error('loadAll failed:', msg)
      showStatus(msg)
    } finally {
      state.loaded = true
    }
  }

  async function reloadJobs() {
    state.jobs = (await api.call('ListJobs')) || []
  }

  // Selects a branch and loads what its screens show. A failure of GetBranch
  // or IsBackupRunning rejects (the caller decides where it is shown).
  async function selectBranch(id, forceIdle = false) {
    const token = ++selectionToken
    state.selectedBranchId = id
    const branch = await api.call('GetBranch', id)
    if (token !== selectionToken) return
    state.branch = branch
    state.sftpTestState = ''
    state.sftpTestMessage = ''
    if (forceIdle) {
      state.running = false
    } else {
      const running = await api.call('IsBackupRunning', id)
      if (token !== selectionToken) return
      state.running = !!running
    }
    state.branchDraft = toBranchDraft(branch)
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
  function selectBranchQuietly(id, forceIdle = false) {
    return selectBranch(id, forceIdle).catch((err) => {
      console.error('selectBranch failed:', errorText(err))
    })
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

  async function startBackup() {
    if (!state.selectedBranchId) return
    state.running = true
    state.progress = markRaw({ phase: 'scan', message: t('Scanning'), done: 0, total: 0, percent: 0 })
    try {
      await api.call('StartBackup', state.selectedBranchId, true)
    } catch (err) {
      state.running = false
      state.progress = null
      showStatus(errorText(err))
    }
  }

  async function cancelBackup() {
    if (!state.selectedBranchId) return
    try {
      await api.call('CancelBackup', state.selectedBranchId)
    } catch {
      // Not shown: the run's own events tell how it ended.
    }
  }

  async function openLocalPath(path) {
    try {
      await api.call('OpenLocalPath', path)
    } catch (err) {
      showStatus(errorText(err))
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
      state.logNotice = 'no branch'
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
      if (!notice && rows.length === 0 && !text) {
        notice = state.runs.length > 0 ? `log empty (${state.selectedRunId})` : 'no runs'
      }
      state.logNotice = notice
    } catch (err) {
      if (token !== logToken) return
      const first = errorText(err)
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
          state.logNotice = `${first} | ${errorText(err2)}`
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
      state.dialogs.newBackup = false
      await reloadJobs()
    } catch (err) {
      console.error('CreateJob failed:', errorText(err))
      return
    }
    // The answer normally carries the job's branches; the reloaded list is
    // the fallback when it does not.
    const withBranches = job && Array.isArray(job.branches) ? job : state.jobs.find((j) => job && j.id === job.id)
    const active = ((withBranches && withBranches.branches) || []).find((b) => b.status === 'active')
    if (active) {
      await selectBranchQuietly(active.id)
      state.view = 'settings'
      showStatus(t('Configure source and destination in Settings'))
    }
  }

  async function saveBranch() {
    const draft = state.branchDraft
    if (!draft) return
    try {
      const saved = await api.call('UpdateBranch', toBranchUpdate(draft))
      state.branch = saved
      showStatus(t('Saved'))
      state.branchDraft = toBranchDraft(saved)
      await reloadJobs().catch((err) => console.error('ListJobs failed:', errorText(err)))
      loadSourceStats()
    } catch (err) {
      console.error('UpdateBranch failed:', errorText(err))
    }
  }

  async function pickFolder(which) {
    try {
      const path = await api.call('PickFolder')
      if (path && state.branchDraft) {
        if (which === 'source') state.branchDraft.sourcePath = path
        else state.branchDraft.destPath = path
      }
    } catch (err) {
      console.error('PickFolder failed:', errorText(err))
    }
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
      await api.call('TestSftp', host, numberOr(d.sftpPort, 22), user, d.sftpPassword || '', d.destPath || '', d.id)
      state.sftpTestState = 'ok'
      state.sftpTestMessage = t('Connection OK')
      showStatus(state.sftpTestMessage, 'ok')
    } catch (err) {
      state.sftpTestState = 'error'
      state.sftpTestMessage = errorText(err)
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
      const entries = await api.call('ListSftpDirs', d.sftpHost, numberOr(d.sftpPort, 22), d.sftpUser, d.sftpPassword || '', b.path, d.id)
      b.entries = entries || []
    } catch (err) {
      b.entries = []
      b.error = errorText(err)
    } finally {
      b.loading = false
    }
  }

  function selectServerFolder() {
    if (state.branchDraft) state.branchDraft.destPath = state.browser.path === '.' ? '' : state.browser.path
    state.browser.open = false
  }

  function openDelete() {
    state.deleteFilesToo = true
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
      console.error('delete failed:', errorText(err))
      return
    }
    state.dialogs.delete = false
    state.deleteFilesToo = true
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
      const msg = errorText(err)
      state.forkError = msg
      showStatus(msg)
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
      state.forkError = (ev && ev.error) || t('Fork failed')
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
      console.error('SaveSettings failed:', errorText(err))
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
      await api.call('ExportConfig')
    } catch (err) {
      console.error('ExportConfig failed:', errorText(err))
    }
  }

  async function importConfig() {
    try {
      await api.call('ImportConfig')
    } catch (err) {
      console.error('ImportConfig failed:', errorText(err))
      return
    }
    await loadAll()
  }

  // ---- events -----------------------------------------------------------

  async function onBackupFinished() {
    state.running = false
    state.progress = null
    try {
      await reloadJobs()
      if (state.selectedBranchId) await selectBranch(state.selectedBranchId, true)
    } catch (err) {
      console.error('reload after run failed:', errorText(err))
    } finally {
      state.running = false
      state.progress = null
    }
  }

  // Subscribes to every backend event; returns the function that removes
  // all the subscriptions.
  function subscribe() {
    const offs = [
      api.on('backup:started', () => {
        state.running = true
        if (state.selectedBranchId) {
          const id = state.selectedBranchId
          api
            .call('GetRuns', id)
            .then((runs) => {
              if (state.selectedBranchId === id) state.runs = runs || []
            })
            .catch(() => {})
        }
      }),
      api.on('backup:progress', (p) => {
        state.progress = p && typeof p === 'object' ? markRaw(p) : p
      }),
      api.on('backup:finished', () => {
        onBackupFinished()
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
    return () => offs.forEach((off) => off())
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
