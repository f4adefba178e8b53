// The page's one store: the state every screen reads and the operations on
// it, put together from one part per concern. Only the store talks to the
// backend, through the `api` handed to createMainStore: call(name, ...args),
// on(event, fn) and answerDialog(id, path). Components reach it with
// useStore() (and the restore dialog's part with useRestore()).
//
// Every part adds its fields to the one reactive `state` and its operations
// to the store. A part names the parts whose operations it calls (PARTS'
// `uses`) and receives each of them by name, beside api, state and options;
// a part's operations are looked up when they are called, so parts may use
// each other whatever the order of assembly. "store" stands for the store's
// own operations (loadAll, resync).

import { inject, reactive } from 'vue'
import { errorText } from '../lib/errors.js'
import { statusState, createStatus } from './status.js'
import { settingsState, createSettings } from './settings.js'
import { jobsState, createJobs } from './jobs.js'
import { selectionState, createSelection } from './selection.js'
import { runsState, createRuns } from './runs.js'
import { editorState, createEditor } from './editor.js'
import { logState, createLog } from './log.js'
import { forkState, createFork } from './fork.js'
import { versionsState, createVersions } from './versions.js'
import { shellState, createShell } from './shell.js'
import { scheduleState, createSchedule } from './schedule.js'
import { createAnnouncements } from './announcements.js'
import { restoreState, createRestore } from './restore.js'
import { backupPreviewState, createBackupPreview } from './backupPreview.js'
import { checkState, createCheck } from './check.js'

export { MESSAGE_FADE_MS } from './status.js'
export { PROGRESS_INTERVAL_MS } from './runs.js'

export const STORE_KEY = Symbol('quillstow-store')

export function useStore() {
  const store = inject(STORE_KEY)
  if (!store) throw new Error('store not provided')
  return store
}

// The restore dialog's part of the page's store: { state, ...operations }.
export function useRestore() {
  return useStore().restore
}

// Each part: its fields, its maker, the parts it uses and, for a part whose
// operations are kept apart, the store's member that holds them.
const PARTS = {
  status: { fields: statusState, create: createStatus, uses: [] },
  settings: { fields: settingsState, create: createSettings, uses: ['status', 'store'] },
  jobs: { fields: jobsState, create: createJobs, uses: ['runs', 'selection', 'status'] },
  selection: { fields: selectionState, create: createSelection, uses: ['editor', 'log', 'runs', 'status'] },
  runs: { fields: runsState, create: createRuns, uses: ['jobs', 'selection', 'status'] },
  editor: { fields: editorState, create: createEditor, uses: ['jobs', 'selection', 'status'] },
  log: { fields: logState, create: createLog, uses: ['status'] },
  fork: { fields: forkState, create: createFork, uses: ['jobs', 'selection', 'status'] },
  versions: { fields: versionsState, create: createVersions, uses: [] },
  shell: { fields: shellState, create: createShell, uses: ['status'] },
  schedule: { fields: scheduleState, create: createSchedule, uses: ['selection', 'status'] },
  announcements: { fields: null, create: createAnnouncements, uses: [] },
  backupPreview: { fields: backupPreviewState, create: createBackupPreview, uses: ['status'] },
  check: { fields: checkState, create: createCheck, uses: ['selection', 'status'] },
  restore: { fields: restoreState, create: createRestore, uses: ['selection', 'status'], member: 'restore' },
}

// The fields of all parts in one object; getters stay getters (they read
// the other parts' fields through the reactive state).
function initialState() {
  const fields = {}
  for (const { fields: make } of Object.values(PARTS)) {
    if (make) Object.defineProperties(fields, Object.getOwnPropertyDescriptors(make()))
  }
  return fields
}

// A part's operations as another part sees them: each looked up when it is
// called, so that parts made later are reachable.
function partUse(ops, name) {
  return new Proxy(
    {},
    {
      get: (_, key) => (ops[name] ? ops[name][key] : undefined),
    },
  )
}

// Options, each for tests and the desktop window: `setWindowTheme(theme)`
// tells the window around the page of a theme change; `openWindow(url)`
// opens an address for the browser program; `notify(title, body)` tells of
// a run's end while the page is hidden; `now()` paces the drawing of
// progress.
export function createMainStore(api, options = {}) {
  const state = reactive(initialState())
  const made = {} // part name -> its operations
  const parts = Object.entries(PARTS).map(([name, part]) => {
    const uses = {}
    for (const used of part.uses) uses[used] = partUse(made, used)
    const p = part.create({ api, state, options, ...uses })
    made[name] = p.ops || {}
    return { ...part, name, ...p }
  })
  const ops = {}
  for (const part of parts) if (!part.member) Object.assign(ops, part.ops)

  // Settings, jobs and the selected branch, at start-up and after an import.
  async function loadAll() {
    try {
      await ops.loadSettings()
      await ops.reloadJobs()
      await ops.selectFirstOrCurrent()
      await ops.loadScheduleStates()
    } catch (err) {
      ops.showFailure(err)
    } finally {
      state.loaded = true
    }
  }

  // After the event stream was lost and came back, events may have been
  // missed: read again which branches run and what the selected one shows.
  async function resync() {
    try {
      await ops.reloadJobs()
      await ops.refreshRunning(ops.activeBranchIds())
      if (state.selectedBranchId) await ops.selectBranch(state.selectedBranchId, { refresh: true, skipRunning: true })
    } catch (err) {
      console.error('reload after reconnection failed:', errorText(err))
    }
  }

  const store = { state, ...ops, loadAll, resync }
  made.store = { loadAll, resync }
  for (const part of parts) if (part.member) store[part.member] = { state: state[part.member], ...part.ops }

  // Subscribes to every backend event and starts the parts' timers; returns
  // the function that ends both.
  store.subscribe = function subscribe() {
    const stops = parts.filter((p) => p.start).map((p) => p.start())
    const offs = []
    for (const part of parts) for (const [name, fn] of Object.entries(part.events || {})) offs.push(api.on(name, fn))
    offs.push(api.on('stream:reconnected', () => {
      resync()
    }))
    return () => {
      stops.forEach((stop) => stop())
      offs.forEach((off) => off())
    }
  }
  return store
}
