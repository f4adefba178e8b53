// The page's one store: the state every screen reads and the operations on
// it, put together from one part per concern. Only the store talks to the
// backend, through the `api` handed to createMainStore: call(name, ...args),
// on(event, fn) and answerDialog(id, path). Components reach it with
// useStore() (and the restore dialog's part with useRestore()).
//
// Every part adds its fields to the one reactive `state` and its operations
// to the store; parts call each other's operations through the store at the
// time of the call, so the order of assembly does not matter to them.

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
import { createRestoreStore } from './restore.js'
import { checkState, createCheck } from './check.js'

export { MESSAGE_FADE_MS } from './status.js'
export { PROGRESS_INTERVAL_MS } from './runs.js'

export const STORE_KEY = Symbol('quillstow-store')

export function useStore() {
  const store = inject(STORE_KEY)
  if (!store) throw new Error('store not provided')
  return store
}

// The restore dialog's and backup preview's part of the page's store.
export function useRestore() {
  return useStore().restore
}

const PARTS = [
  [statusState, createStatus],
  [settingsState, createSettings],
  [jobsState, createJobs],
  [selectionState, createSelection],
  [runsState, createRuns],
  [editorState, createEditor],
  [logState, createLog],
  [forkState, createFork],
  [versionsState, createVersions],
  [shellState, createShell],
  [scheduleState, createSchedule],
  [checkState, createCheck],
  [null, createAnnouncements],
]

// The fields of all parts in one object; getters stay getters (they read
// the other parts' fields through the reactive state).
function initialState() {
  const fields = {}
  for (const [make] of PARTS) if (make) Object.defineProperties(fields, Object.getOwnPropertyDescriptors(make()))
  return fields
}

// Options, each for tests and the desktop window: `setWindowTheme(theme)`
// tells the window around the page of a theme change; `openWindow(url)`
// opens an address for the browser program; `notify(title, body)` tells of
// a run's end while the page is hidden; `now()` paces the drawing of
// progress.
export function createMainStore(api, options = {}) {
  const state = reactive(initialState())
  const ops = {}
  const parts = PARTS.map(([, create]) => create({ api, state, ops, options }))
  for (const part of parts) Object.assign(ops, part.ops)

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
  ops.loadAll = loadAll
  store.restore = createRestoreStore(api, store)

  // Subscribes to every backend event and starts the parts' timers; returns
  // the function that ends both.
  store.subscribe = function subscribe() {
    const stops = parts.filter((p) => p.start).map((p) => p.start())
    const offs = []
    for (const part of parts) for (const [name, fn] of Object.entries(part.events || {})) offs.push(api.on(name, fn))
    offs.push(api.on('stream:reconnected', () => {
      resync()
    }))
    offs.push(store.restore.subscribe())
    return () => {
      stops.forEach((stop) => stop())
      offs.forEach((off) => off())
    }
  }
  return store
}
