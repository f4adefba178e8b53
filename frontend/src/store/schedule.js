// Where each version's schedule stands, as the backend tells it: the next
// run, a run waiting for its drive or server, and the warning mark after
// days without a successful backup. Also the "Open" button of a
// notification, which points the page at a job.

import { errorText } from '../lib/errors.js'

export function scheduleState() {
  return {
    // Branch id -> the backend's schedule state of that version.
    scheduleStates: {},
  }
}

export function createSchedule({ api, state, selection, status }) {
  function setStates(list) {
    const map = {}
    for (const s of Array.isArray(list) ? list : []) if (s && s.branchId) map[s.branchId] = s
    state.scheduleStates = map
  }

  // Reads the states again; a failure leaves the ones shown.
  async function loadScheduleStates() {
    try {
      setStates(await api.call('GetScheduleStates'))
    } catch (err) {
      console.error('reading the schedule states failed:', errorText(err))
    }
  }

  // Backs the version up once its drive is connected (at once when it is).
  async function backUpWhenConnected(branchId) {
    try {
      await api.call('BackUpWhenConnected', branchId)
      status.showStatus(status.t('schedule.when_connected_set'), 'success')
    } catch (err) {
      status.showFailure(err, 'error.start')
      return
    }
    await loadScheduleStates()
  }

  return {
    ops: { loadScheduleStates, backUpWhenConnected },
    events: {
      'schedule:states': (list) => setStates(list),
      'app:open': (p) => {
        if (!p || !p.branchId) return
        state.view = 'dashboard'
        selection.selectBranch(p.branchId)
      },
    },
  }
}
