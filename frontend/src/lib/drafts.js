// Editable copies of records and the rules that turn them back into the
// values the backend expects.

import { formatMinute } from './format.js'

// Suffix of a fork folder; the same word the backend appends.
export const FORK_SUFFIX = '-הסתעפות'
// Name given to the active version that carries on after a fork.
export const CURRENT_NAME = 'נוכחי'

function text(v) {
  return typeof v === 'string' ? v : ''
}

// True when an object-storage endpoint sends everything, the keys' signatures
// and the files, unencrypted.
export function plainHttpEndpoint(endpoint) {
  return /^\s*http:\/\//i.test(text(endpoint))
}

// The ways an SFTP version signs in; anything else reads as a password.
export const SIGN_IN_METHODS = ['password', 'key', 'agent']

function signIn(v) {
  return SIGN_IN_METHODS.includes(v) ? v : 'password'
}

// How a schedule falls due; anything else reads as every N minutes.
export const SCHEDULE_KINDS = ['interval', 'daily', 'weekdays', 'weekly']
// Monday to Friday, bit 0 being Sunday; a calendar schedule's default days.
export const DEFAULT_WEEKDAYS = 0x3e
export const DEFAULT_WARN_DAYS = 7

// "HH:MM" of minutes after midnight (20:00 for anything out of range).
export function clockText(minutes) {
  const m = Number.isInteger(minutes) && minutes >= 0 && minutes < 1440 ? minutes : 1200
  return `${String(Math.floor(m / 60)).padStart(2, '0')}:${String(m % 60).padStart(2, '0')}`
}

// Minutes after midnight of "HH:MM", or -1 when it is not a time of day.
export function clockMinutes(textValue) {
  const m = /^(\d{1,2}):(\d{2})$/.exec(text(textValue).trim())
  if (!m) return -1
  const h = Number(m[1])
  const min = Number(m[2])
  if (h > 23 || min > 59) return -1
  return h * 60 + min
}

// The days of a weekly schedule: the first day chosen only.
export function firstDay(mask) {
  const m = Number(mask) & 0x7f
  return m & -m
}

// The Settings tab's editable copy of a Branch record.
export function toBranchDraft(b) {
  const branch = b || {}
  const workers = branch.copyWorkers
  return {
    id: branch.id,
    name: text(branch.name),
    description: text(branch.description),
    sourcePath: text(branch.sourcePath),
    destType: text(branch.destType) || 'local',
    destPath: text(branch.destRoot) || text(branch.destPath),
    destActual: text(branch.destPath),
    projectName: text(branch.projectName),
    sftpHost: text(branch.sftpHost),
    sftpPort: typeof branch.sftpPort === 'number' ? branch.sftpPort : 22,
    sftpUser: text(branch.sftpUser),
    sftpPassword: '',
    sftpAuth: signIn(branch.sftpAuth),
    sftpKeyPath: text(branch.sftpKeyPath),
    sftpPassphrase: '',
    s3Endpoint: text(branch.s3Endpoint),
    s3Region: text(branch.s3Region),
    s3Bucket: text(branch.s3Bucket),
    s3AccessKeyId: text(branch.s3AccessKeyId),
    s3SecretKey: '',
    s3VirtualHost: !!branch.s3VirtualHost,
    s3AllowHttp: !!branch.s3AllowHttp,
    scheduleEnabled: !!branch.scheduleEnabled,
    scheduleIntervalMinutes:
      typeof branch.scheduleIntervalMinutes === 'number' ? branch.scheduleIntervalMinutes : 60,
    scheduleKind: SCHEDULE_KINDS.includes(branch.scheduleKind) ? branch.scheduleKind : 'interval',
    scheduleTime: clockText(branch.scheduleTime),
    scheduleWeekdays:
      Number.isInteger(branch.scheduleWeekdays) && (branch.scheduleWeekdays & 0x7f) !== 0
        ? branch.scheduleWeekdays & 0x7f
        : DEFAULT_WEEKDAYS,
    warnAfterDays:
      Number.isInteger(branch.warnAfterDays) && branch.warnAfterDays >= 0 ? branch.warnAfterDays : DEFAULT_WARN_DAYS,
    excludePatterns: Array.isArray(branch.excludePatterns) ? branch.excludePatterns.join('\n') : '',
    throttleBytesPerSec:
      typeof branch.throttleBytesPerSec === 'number' ? branch.throttleBytesPerSec : 0,
    verifyChecksum: !!branch.verifyChecksum,
    keepLinks: branch.keepLinks !== false,
    compareContent: !!branch.compareContent,
    copyWorkers:
      Number.isInteger(workers) && workers >= 1 && workers <= 5 ? workers : 3,
    keepHistory: !!branch.keepHistory,
    historyPeriod: HISTORY_PERIODS.includes(branch.historyPeriod) ? branch.historyPeriod : 'daily',
    guardPercent: wholeOr(branch.guardPercent, 10),
    guardMinFiles: wholeOr(branch.guardMinFiles, 50),
    thinHours: wholeOr(branch.thinHours, 24),
    thinDays: wholeOr(branch.thinDays, 30),
    thinWeeks: wholeOr(branch.thinWeeks, 26),
    thinMonths: wholeOr(branch.thinMonths, 24),
    keepFreeGb: wholeOr(branch.keepFreeGb, 0),
  }
}

// How often a job that keeps history freezes a version by itself.
export const HISTORY_PERIODS = ['run', 'hourly', 'daily', 'weekly']

// A whole number of 0 or more as stored or typed; `fallback` otherwise.
export function wholeOr(value, fallback) {
  const n = typeof value === 'number' ? value : Number(String(value ?? '').trim() || NaN)
  if (!Number.isFinite(n) || n < 0) return fallback
  return Math.trunc(n)
}

// A number typed into a field; `fallback` when empty, zero or not a number.
export function numberOr(value, fallback) {
  const n = typeof value === 'number' ? value : Number(String(value ?? '').trim() || NaN)
  if (!Number.isFinite(n) || n === 0) return fallback
  return Math.trunc(n)
}

// Exclude patterns text: one pattern per line, trimmed, empty lines dropped.
export function splitPatterns(textValue) {
  return text(textValue)
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '')
}

// Days before the warning as typed: a whole number of 0 (never) or more;
// empty or not a number gives the default.
function warnDays(value) {
  const n = typeof value === 'number' ? value : Number(String(value ?? '').trim() || NaN)
  if (!Number.isFinite(n) || n < 0) return DEFAULT_WARN_DAYS
  return Math.trunc(n)
}

// The BranchUpdate sent by Save: every draft field, normalised.
export function toBranchUpdate(d) {
  return {
    id: d.id,
    name: text(d.name),
    description: text(d.description),
    sourcePath: text(d.sourcePath),
    destType: text(d.destType) || 'local',
    destPath: text(d.destPath),
    destActual: text(d.destActual),
    projectName: text(d.projectName),
    sftpHost: text(d.sftpHost),
    sftpPort: numberOr(d.sftpPort, 22),
    sftpUser: text(d.sftpUser),
    sftpPassword: text(d.sftpPassword),
    sftpAuth: signIn(d.sftpAuth),
    sftpKeyPath: text(d.sftpKeyPath).trim(),
    sftpPassphrase: text(d.sftpPassphrase),
    s3Endpoint: text(d.s3Endpoint).trim(),
    s3Region: text(d.s3Region).trim(),
    s3Bucket: text(d.s3Bucket).trim(),
    s3AccessKeyId: text(d.s3AccessKeyId).trim(),
    s3SecretKey: text(d.s3SecretKey),
    s3VirtualHost: !!d.s3VirtualHost,
    s3AllowHttp: !!d.s3AllowHttp,
    scheduleEnabled: !!d.scheduleEnabled,
    scheduleIntervalMinutes: numberOr(d.scheduleIntervalMinutes, 60),
    scheduleKind: SCHEDULE_KINDS.includes(d.scheduleKind) ? d.scheduleKind : 'interval',
    scheduleTime: clockMinutes(d.scheduleTime),
    scheduleWeekdays: d.scheduleKind === 'weekly' ? firstDay(d.scheduleWeekdays) : Number(d.scheduleWeekdays) & 0x7f,
    warnAfterDays: warnDays(d.warnAfterDays),
    excludePatterns: splitPatterns(d.excludePatterns),
    throttleBytesPerSec: numberOr(d.throttleBytesPerSec, 0),
    verifyChecksum: !!d.verifyChecksum,
    keepLinks: d.keepLinks !== false,
    compareContent: !!d.compareContent,
    copyWorkers: Math.min(5, Math.max(1, numberOr(d.copyWorkers, 3))),
    keepHistory: !!d.keepHistory,
    historyPeriod: HISTORY_PERIODS.includes(d.historyPeriod) ? d.historyPeriod : 'daily',
    guardPercent: Math.min(100, wholeOr(d.guardPercent, 10)),
    guardMinFiles: wholeOr(d.guardMinFiles, 50),
    thinHours: wholeOr(d.thinHours, 24),
    thinDays: wholeOr(d.thinDays, 30),
    thinWeeks: wholeOr(d.thinWeeks, 26),
    thinMonths: wholeOr(d.thinMonths, 24),
    keepFreeGb: wholeOr(d.keepFreeGb, 0),
  }
}

// The label of a version in the list and the detail header.
export function versionLabel(b, t, lang = 'he') {
  if (!b) return ''
  // A version made by itself is named by its time, in the page's language.
  if (b.status === 'frozen' && b.automatic && b.frozenAt) return formatMinute(b.frozenAt, lang)
  if (b.status === 'frozen') return b.name || t('Frozen version')
  return b.projectName || b.name || t('Current')
}

// Destination shown on the dashboard: "sftp://user@host/path" for a server,
// the actual folder for a local version ("—" when empty).
export function destinationText(b) {
  if (!b) return '—'
  if (b.destType === 'sftp') {
    let s = 'sftp://'
    if (b.sftpUser) s += `${b.sftpUser}@`
    s += b.sftpHost || ''
    // A port other than SSH's own is part of the address.
    const port = Number(b.sftpPort)
    if (Number.isInteger(port) && port > 0 && port !== 22) s += `:${port}`
    if (b.destPath) s += `/${String(b.destPath).replace(/^\/+/, '')}`
    return s
  }
  if (b.destType === 's3') return `s3://${b.s3Bucket || ''}/${String(b.destPath || '').replace(/^\/+/, '')}`
  return b.destPath || '—'
}

// Tooltip of the dashboard's destination.
export function destinationTitle(b) {
  if (!b) return ''
  if (b.destType === 'sftp') return `${b.sftpHost || ''}:${b.destPath || ''}`
  if (b.destType === 's3') return `${b.s3Endpoint || ''} ${b.s3Bucket || ''}/${b.destPath || ''}`
  return b.destPath || ''
}

// Folder name that a fork named `name` will get.
export function forkFolderPreview(name) {
  const trimmed = text(name).trim()
  return `${trimmed || '…'}${FORK_SUFFIX}`
}

// The branch of a job that a selection prefers: the active one, else the first.
export function preferredBranch(job) {
  const branches = (job && job.branches) || []
  return branches.find((b) => b.status === 'active') || branches[0] || null
}

function sameValue(a, b) {
  return a === b || (a !== a && b !== b)
}

// Brings a draft up to date with a newly read branch without losing what the
// user typed. `base` is the draft as it was made from the branch (before any
// edit), `draft` the draft now, `incoming` toBranchDraft of the new branch.
// Fields the user has not changed take the new value; fields the user has
// changed keep it. `conflicts` names the changed fields whose stored value
// changed too (to a value other than the user's), so the page can say so.
export function mergeDraft(base, draft, incoming) {
  const next = { ...draft }
  const conflicts = []
  for (const key of Object.keys(incoming)) {
    const edited = !sameValue(draft[key], base[key])
    if (!edited) {
      next[key] = incoming[key]
    } else if (!sameValue(incoming[key], base[key]) && !sameValue(incoming[key], draft[key])) {
      conflicts.push(key)
    }
  }
  return { draft: next, conflicts }
}

// Whether the user has changed any field of `draft` since `base`.
export function draftEdited(base, draft) {
  if (!base || !draft) return false
  return Object.keys(base).some((key) => !sameValue(draft[key], base[key]))
}

// Where a version's files go: its actual folder (versions under one root
// each have their own project folder), else the root.
function destinationKey(b) {
  const folder = text(b.destPath) || text(b.destRoot)
  const path = folder.replace(/\/+$/, '')
  if (b.destType === 'sftp') return `sftp://${text(b.sftpUser)}@${text(b.sftpHost).toLowerCase()}:${b.sftpPort || 22}/${path}`
  return path
}

// Active versions whose name or destination repeats another job's (as after
// importing one's own export). Returns a map from branch id to the list of
// reasons, "name" and/or "dest"; versions without a destination are never
// counted as the same destination.
export function duplicateMarks(jobs) {
  const active = []
  for (const job of jobs || []) for (const b of job.branches || []) if (b.status !== 'frozen') active.push(b)
  const byName = new Map()
  const byDest = new Map()
  const count = (map, key) => map.set(key, (map.get(key) || 0) + 1)
  for (const b of active) {
    const name = (b.projectName || b.name || '').trim().toLowerCase()
    if (name) count(byName, name)
    const dest = destinationKey(b)
    if (dest) count(byDest, dest)
  }
  const marks = new Map()
  for (const b of active) {
    const reasons = []
    const name = (b.projectName || b.name || '').trim().toLowerCase()
    if (name && byName.get(name) > 1) reasons.push('name')
    const dest = destinationKey(b)
    if (dest && byDest.get(dest) > 1) reasons.push('dest')
    if (reasons.length > 0) marks.set(b.id, reasons)
  }
  return marks
}

// The newest run that ended in success, or null. `runs` is newest first.
export function lastSuccessfulRun(runs) {
  return (runs || []).find((r) => r && r.status === 'success' && isBackupRun(r)) || null
}

// The newest backup run of `runs` (newest first) that has ended: a run in
// progress has no counts yet, and a restore or a check is not a backup.
export function latestEndedBackup(runs) {
  return (runs || []).find((r) => r && r.status !== 'running' && isBackupRun(r)) || null
}

// A run of kind "backup" (runs recorded before kinds were kept have none).
function isBackupRun(r) {
  return !r.kind || r.kind === 'backup'
}

// The newest restore of `runs` that has ended, or null.
export function latestEndedRestore(runs) {
  return (runs || []).find((r) => r && r.status !== 'running' && r.kind === 'restore') || null
}

// When the scheduler will next start this version, as a Date, or null when
// it is not scheduled. `schedule` is the backend's state of the version
// (GetScheduleStates): its next run is the one the scheduler goes by, for
// schedules by the clock too. Without it an interval schedule is worked out
// here: the scheduler looks every 30 seconds and starts a version one
// interval after its last run (at once when it never ran). A time already
// past means now.
export function nextScheduledRun(branch, now = Date.now(), schedule = null) {
  if (!branch || branch.status === 'frozen' || !branch.scheduleEnabled) return null
  if (schedule && schedule.branchId === branch.id) {
    const at = schedule.nextRunAt ? new Date(schedule.nextRunAt).getTime() : NaN
    return Number.isNaN(at) ? null : new Date(Math.max(at, now))
  }
  if (SCHEDULE_KINDS.includes(branch.scheduleKind) && branch.scheduleKind !== 'interval') return null
  const minutes = Number(branch.scheduleIntervalMinutes)
  if (!(minutes > 0)) return null
  const last = branch.lastRunAt ? new Date(branch.lastRunAt).getTime() : NaN
  const due = Number.isNaN(last) ? now : last + minutes * 60000
  return new Date(Math.max(due, now))
}

// What the list and the dashboard say about a version's schedule, from its
// backend state: { kind, text } with kind "drive" (a due run waits for the
// drive), "server" (it waits for the server), "away" (the drive is not
// connected, nothing waits), "overdue" (no backup succeeded for its warning
// days), or null when there is nothing to say. Waits come first.
export function scheduleNotice(branch, schedule, t) {
  if (!branch || !schedule || branch.status === 'frozen') return null
  const fill = (id, values) => Object.entries(values).reduce((s, [k, v]) => s.replace(`{${k}}`, v), t(id))
  if (schedule.waiting === 'drive') return { kind: 'drive', text: fill('schedule.waiting_drive', { drive: schedule.waitingFor || '' }) }
  if (schedule.waiting === 'server') return { kind: 'server', text: fill('schedule.waiting_server', { server: schedule.waitingFor || '' }) }
  if (schedule.overdue) {
    return { kind: 'overdue', text: fill('schedule.overdue', { days: String(branch.warnAfterDays ?? DEFAULT_WARN_DAYS) }) }
  }
  if (schedule.waitingFor) return { kind: 'away', text: fill('schedule.drive_away', { drive: schedule.waitingFor }) }
  return null
}

// The state a list entry shows: "running", "failed", "partial", "never"
// (never ran) or "" (nothing to point out).
export function branchMark(branch, running) {
  if (running) return 'running'
  if (!branch) return ''
  if (branch.lastStatus === 'failed' || branch.lastStatus === 'partial') return branch.lastStatus
  if (branch.status !== 'frozen' && !branch.lastRunAt && !branch.lastStatus) return 'never'
  return ''
}
