// What the backup list tells of versions: per destination how versions
// share their files, per frozen version the space it alone holds, and the
// deletion of a version's files that is going on.

export function versionsState() {
  return {
    // job id -> "clone", "link", "copy" or "" (not known yet)
    shareMethods: {},
    // frozen branch id -> bytes it alone holds, -1 when the destination does
    // not tell; absent while not measured
    versionSpace: {},
    // { branchId, removed } while a version's files are being deleted
    deleting: null,
    // The thinning preview of the edited job: { branchId, list, error }
    // (list: { id, at, automatic, keep, rule, bucket } newest first), or null.
    thinPreview: null,
  }
}

// What the measures depend on: the versions, their folders, states and runs.
export function versionsKey(jobs) {
  return JSON.stringify(
    (jobs || []).map((j) => [j.id, (j.branches || []).map((b) => [b.id, b.status, b.destPath, b.deleteState || '', b.lastRunAt || ''])]),
  )
}

export function createVersions({ api, state }) {
  // The measures are asked for one after another in the background; a walk
  // that is still going for the same list is not started twice.
  let pending = null
  async function measure(jobs) {
    for (const job of jobs) {
      const branches = job.branches || []
      const active = branches.find((b) => b.status === 'active')
      if (active) {
        try {
          state.shareMethods[job.id] = (await api.call('GetShareMethod', active.id)) || ''
        } catch {
          state.shareMethods[job.id] = ''
        }
      }
      for (const b of branches) {
        if (b.status !== 'frozen' || b.deleteState) continue
        try {
          const n = await api.call('GetVersionSpace', b.id)
          state.versionSpace[b.id] = typeof n === 'number' ? n : -1
        } catch {
          state.versionSpace[b.id] = -1
        }
      }
    }
  }
  function loadVersionFacts() {
    const jobs = state.jobs.slice()
    const key = versionsKey(jobs)
    if (pending && pending.key === key) return pending.done
    const done = measure(jobs).finally(() => {
      if (pending && pending.done === done) pending = null
    })
    pending = { key, done }
    return done
  }

  async function cancelDelete() {
    const d = state.deleting
    if (!d) return
    try {
      await api.call('CancelDelete', d.branchId)
    } catch (err) {
      console.error('CancelDelete failed:', err)
    }
  }

  // What the rules typed in the editor would keep, before they are saved.
  async function previewThinning(d) {
    const n = (v) => (Number.isFinite(Number(v)) && Number(v) >= 0 ? Math.trunc(Number(v)) : 0)
    try {
      const list = await api.call('PreviewThinning', d.id, n(d.thinHours), n(d.thinDays), n(d.thinWeeks), n(d.thinMonths), n(d.keepFreeGb))
      state.thinPreview = { branchId: d.id, list: Array.isArray(list) ? list : [], error: '' }
    } catch (err) {
      state.thinPreview = { branchId: d.id, list: [], error: String((err && err.message) || err) }
    }
  }

  return {
    ops: { loadVersionFacts, cancelDelete, previewThinning },
    events: {
      'delete:progress': (p) => {
        if (state.deleting && p && p.branchId === state.deleting.branchId && p.removed >= 0) {
          state.deleting = { branchId: p.branchId, removed: p.removed }
        }
      },
    },
  }
}
