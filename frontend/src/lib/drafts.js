// Editable copies of records and the rules that turn them back into the
// values the backend expects.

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
    scheduleEnabled: !!branch.scheduleEnabled,
    scheduleIntervalMinutes:
      typeof branch.scheduleIntervalMinutes === 'number' ? branch.scheduleIntervalMinutes : 60,
    excludePatterns: Array.isArray(branch.excludePatterns) ? branch.excludePatterns.join('\n') : '',
    throttleBytesPerSec:
      typeof branch.throttleBytesPerSec === 'number' ? branch.throttleBytesPerSec : 0,
    verifyChecksum: !!branch.verifyChecksum,
    copyWorkers:
      Number.isInteger(workers) && workers >= 1 && workers <= 5 ? workers : 3,
  }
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
    scheduleEnabled: !!d.scheduleEnabled,
    scheduleIntervalMinutes: numberOr(d.scheduleIntervalMinutes, 60),
    excludePatterns: splitPatterns(d.excludePatterns),
    throttleBytesPerSec: numberOr(d.throttleBytesPerSec, 0),
    verifyChecksum: !!d.verifyChecksum,
    copyWorkers: Math.min(5, Math.max(1, numberOr(d.copyWorkers, 3))),
  }
}

// The label of a version in the list and the detail header.
export function versionLabel(b, t) {
  if (!b) return ''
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
  return (runs || []).find((r) => r && r.status === 'success') || null
}

// When the scheduler will next start this version, as a Date, or null when
// it is not scheduled. The scheduler looks every 30 seconds and starts a
// version one interval after its last run (at once when it never ran).
export function nextScheduledRun(branch, now = Date.now()) {
  if (!branch || branch.status === 'frozen' || !branch.scheduleEnabled) return null
  const minutes = Number(branch.scheduleIntervalMinutes)
  if (!(minutes > 0)) return null
  const last = branch.lastRunAt ? new Date(branch.lastRunAt).getTime() : NaN
  const due = Number.isNaN(last) ? now : last + minutes * 60000
  return new Date(Math.max(due, now))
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
