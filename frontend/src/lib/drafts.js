// Editable copies of records and the rules that turn them back into the
// values the backend expects.

// Suffix of a fork folder; the same word the backend appends.
export const FORK_SUFFIX = '-הסתעפות'
// Name given to the active version that carries on after a fork.
export const CURRENT_NAME = 'נוכחי'

function text(v) {
  return typeof v === 'string' ? v : ''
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
  return b.destPath || '—'
}

// Tooltip of the dashboard's destination.
export function destinationTitle(b) {
  if (!b) return ''
  if (b.destType === 'sftp') return `${b.sftpHost || ''}:${b.destPath || ''}`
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
