// The versions of a job in time: when each holds its state from, the state
// on a date, and the backup list's groups of versions by month.

// When a version holds its state from: a frozen version from when it was
// frozen (its creation for one made before that was kept), the active one
// from its last run. null when not known.
export function versionTime(b) {
  if (!b) return null
  const t = b.status === 'frozen' ? b.frozenAt || b.createdAt : b.lastRunAt
  const d = t ? new Date(t) : null
  return d && !Number.isNaN(d.getTime()) ? d : null
}

// The version that holds the state on date `at` (a Date): the newest of the
// job's whole versions whose time is at or before it; null when none is.
export function versionAt(branches, at) {
  const when = at instanceof Date ? at.getTime() : NaN
  if (Number.isNaN(when)) return null
  let best = null
  let bestTime = -Infinity
  for (const b of branches || []) {
    if (b.deleteState) continue
    const d = versionTime(b)
    if (!d) continue
    const t = d.getTime()
    // Of two versions of the same instant the active one holds the newer state.
    if (t <= when && (t > bestTime || (t === bestTime && b.status !== 'frozen'))) {
      best = b
      bestTime = t
    }
  }
  return best
}

// The key of the local month of a date: "2026-12".
export function monthKey(d) {
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}`
}

// The frozen versions of a job are grouped by month once there are more
// than this many of them.
export const GROUP_FROM = 12
// Entries of an opened month drawn at first; more come with "Show more".
export const PAGE = 30

// The entries of a job's list: the active versions, then the frozen ones,
// newest first by the time they hold their state from. Below GROUP_FROM frozen versions they are listed as they
// are ({ kind: 'version', branch }); from there on in month groups
// ({ kind: 'month', key, date, count, open }) whose versions follow only
// when the month is open (`open` holds the keys of open months; the newest
// month is open unless `open` says otherwise with `closed`), at most
// `shown[key]` (PAGE) of them, then { kind: 'more', key, left }.
export function listEntries(branches, { open = {}, shown = {}, selectedId = '' } = {}) {
  const all = branches || []
  const active = all.filter((b) => b.status !== 'frozen')
  const frozen = all.filter((b) => b.status === 'frozen')
  const out = active.map((branch) => ({ kind: 'version', branch }))
  // Newest frozen first (a version made by hand keeps the record, and so
  // the creation time, of the version it froze).
  const timed = frozen
    .map((branch, i) => ({ branch, i, t: versionTime(branch) }))
    .sort((a, b) => (b.t ? b.t.getTime() : 0) - (a.t ? a.t.getTime() : 0) || a.i - b.i)
  if (frozen.length < GROUP_FROM) {
    for (const v of timed) out.push({ kind: 'version', branch: v.branch })
    return out
  }
  const months = []
  for (const v of timed) {
    const key = v.t ? monthKey(v.t) : ''
    let m = months[months.length - 1]
    if (!m || m.key !== key) {
      m = { key, date: v.t, items: [] }
      months.push(m)
    }
    m.items.push(v.branch)
  }
  months.forEach((m, idx) => {
    const holdsSelected = !!selectedId && m.items.some((b) => b.id === selectedId)
    const isOpen = open[m.key] === undefined ? idx === 0 || holdsSelected : !!open[m.key]
    out.push({ kind: 'month', key: m.key, date: m.date, count: m.items.length, open: isOpen })
    if (!isOpen) return
    let limit = Math.max(PAGE, shown[m.key] || 0)
    const at = m.items.findIndex((b) => b.id === selectedId)
    if (at >= limit) limit = at + 1
    for (const branch of m.items.slice(0, limit)) out.push({ kind: 'version', branch })
    if (m.items.length > limit) out.push({ kind: 'more', key: m.key, left: m.items.length - limit })
  })
  return out
}

// The name of a month in the interface's language ("December 2026").
export function monthLabel(d, lang = 'he') {
  if (!d) return '—'
  return new Intl.DateTimeFormat(lang === 'he' ? 'he-IL' : 'en-GB', { month: 'long', year: 'numeric' }).format(d)
}

// The value of a date-time field ("2026-12-31T14:00") as a local Date, or
// null.
export function fromLocalInput(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}))?$/.exec(text || '')
  if (!m) return null
  // A day alone means its end: the state on that day.
  const d = m[4] === undefined
    ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 23, 59, 59, 999)
    : new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), 59, 999)
  return Number.isNaN(d.getTime()) ? null : d
}
