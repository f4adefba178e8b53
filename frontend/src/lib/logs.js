// Run-log rows: normalisation of backend entries and of raw JSON-lines text,
// classification, counts, filtering and search. Everything here works on
// plain arrays so that 100,000 rows stay cheap to filter.

function text(v) {
  return typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v)
}

function number(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}

// A transfer that failed only because the run was cancelled while the file
// was in flight is not a failure of that file: it reads "cancelled".
const CANCELLED = /\bcontext canceled\b/

function settledStatus(status, error) {
  return status === 'failed' && CANCELLED.test(error) ? 'cancelled' : status
}

// A row from a normalised LogEntry of the backend.
export function entryToRow(e) {
  const event = text(e && e.event)
  return {
    ts: text(e.ts),
    event,
    path: text(e.path),
    size: number(e.size),
    status: settledStatus(text(e.status), text(e.error)),
    action: text(e.action) || event,
    error: text(e.error),
    message: text(e.message),
    reason: text(e.reason),
    durationMs: number(e.durationMs),
    kind: text(e.kind),
    target: text(e.target),
  }
}

// Rows from the raw text of a run log (one JSON object per line). Lines that
// are empty or not JSON objects are skipped.
export function parseLogText(raw) {
  const rows = []
  if (typeof raw !== 'string' || raw === '') return rows
  for (const line0 of raw.split('\n')) {
    const line = line0.replace(/\r$/, '').trim()
    if (line === '') continue
    let o
    try {
      o = JSON.parse(line)
    } catch {
      continue
    }
    if (!o || typeof o !== 'object' || Array.isArray(o)) continue
    const event = text(o.event)
    let status = text(o.status)
    if (status === '') {
      if (event === 'copy' || event === 'delete') status = 'success'
      else if (event === 'skip' || event === 'skip_delete') status = 'failed'
      else status = 'info'
    }
    let action = text(o.action) || event
    if (event === 'skip') action = 'copy'
    else if (event === 'skip_delete') action = 'delete'
    let size = number(o.size)
    if (size === 0) size = number(o.bytes)
    status = settledStatus(status, text(o.error))
    rows.push({
      ts: text(o.ts),
      event,
      path: text(o.path),
      size,
      status,
      action,
      error: text(o.error),
      message: text(o.message),
      reason: text(o.reason),
      durationMs: number(o.durationMs),
      kind: text(o.kind),
      target: text(o.target),
    })
  }
  return rows
}

// Whether a row is a file transfer (copy or delete, including skipped ones;
// a link stored and a folder created count too).
export function isTransfer(row) {
  const a = row.action || row.event
  return a === 'copy' || a === 'delete' || a === 'mkdir' || row.event === 'skip' || row.event === 'skip_delete'
}

// Counts over all rows: successes, failures, messages and transferred bytes.
export function logCounts(rows) {
  let success = 0
  let failed = 0
  let messages = 0
  let bytes = 0
  for (const r of rows) {
    if (!isTransfer(r)) messages++
    else if (r.status === 'failed') failed++
    else if (r.status === 'success') {
      success++
      bytes += r.size
    }
  }
  return { all: rows.length, success, failed, messages, bytes }
}

// How many transfers were stopped by a cancel (neither done nor failed).
export function cancelledCount(rows) {
  let n = 0
  for (const r of rows) if (r.status === 'cancelled' && isTransfer(r)) n++
  return n
}

// How many rows are files (copies and deletions, whatever their outcome).
export function fileCount(rows) {
  let n = 0
  for (const r of rows) if (isTransfer(r)) n++
  return n
}

// The lower-case text that search looks at: path, message, error and event.
export function searchText(row) {
  return `${row.path} ${row.message} ${row.error} ${row.event}`.toLowerCase()
}

// Whether a row passes the filter "all", "success", "failed" or "messages".
export function passesFilter(row, filter) {
  switch (filter) {
    case 'success':
      return isTransfer(row) && row.status === 'success'
    case 'failed':
      return isTransfer(row) && row.status === 'failed'
    case 'messages':
      return !isTransfer(row)
    default:
      return true
  }
}

// Rows that pass the filter and the search, in log order. `index`, when
// given, holds searchText() of each row, computed once per log.
export function filterRows(rows, filter, search, index) {
  const needle = text(search).trim().toLowerCase()
  const out = []
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i]
    if (!passesFilter(r, filter)) continue
    if (needle !== '') {
      const hay = index ? index[i] : searchText(r)
      if (!hay.includes(needle)) continue
    }
    out.push(r)
  }
  return out
}

// The last part of a path ("\" counts as "/"), else message, event or "—".
// With `t` the message is read in the interface's language.
export function fileCell(row, t) {
  if (row.path) {
    const p = row.path.replace(/\\/g, '/')
    return p.slice(p.lastIndexOf('/') + 1)
  }
  return (t ? messageText(row, t) : row.message) || row.event || '—'
}

// A message row in the interface's language: the plan of a backup or a
// restore and the end of a run are written by the program in fixed English
// forms, read back here; any other message shows as it was written.
export function messageText(row, t) {
  const m = row.message || ''
  let g = m.match(/^plan: (\d+) copy, (\d+) delete$/)
  if (g) return t('log.plan').replace('{copy}', g[1]).replace('{delete}', g[2])
  g = m.match(/^restore: (\d+) files, (\d+) replaced$/)
  if (g) return t('log.restore_plan').replace('{files}', g[1]).replace('{replaced}', g[2])
  if (row.event === 'finish' && (m === '' || /^[a-z]+$/.test(m))) return `${t('log.finished')}: ${runStatusText(m || row.status, t)}`
  // The versions kept before a run (the version's name is its folder's).
  g = m.match(/^version (.+) kept before the run$/)
  if (g) return t('log.version_kept').replace('{name}', g[1])
  g = m.match(/^many files were deleted or changed at the source \((\d+) of (\d+)\); the earlier state is kept as version (.+)$/)
  if (g) return t('log.mass_change').replace('{changed}', g[1]).replace('{total}', g[2]).replace('{name}', g[3])
  return m
}

// Label id of a planning reason, or the reason itself.
export function reasonLabel(reason, t) {
  if (reason === 'missing') return t('New file')
  if (reason === 'size_or_mtime') return t('Changed')
  if (reason === 'not_in_source') return t('Removed from source')
  if (reason === 'target_changed') return t('Link target changed')
  if (reason === 'type_changed') return t('Kind changed')
  if (reason === 'special file') return t('Special file, not copied')
  if (reason === 'temporary-file name') return t('Temporary-file name, not copied')
  return reason
}

// What kind of entry a row is about, as a word: "Link → target", "Folder",
// or "" for a file.
export function kindText(row, t) {
  if (row.kind === 'link') return `${t('Link')} → ${row.target}`
  if (row.kind === 'folder') return t('Folder')
  return ''
}

// The Details cell: error, else reason label, else message; a link or a
// folder says so first.
export function detailsCell(row, t) {
  const base = row.error || (row.reason ? reasonLabel(row.reason, t) : '') || messageText(row, t) || ''
  const kind = kindText(row, t)
  if (kind === '') return base
  return base === '' ? kind : `${kind} · ${base}`
}

// Badge text of a status.
export function statusText(status, t) {
  if (status === 'success') return t('Successful')
  if (status === 'failed') return t('Failed')
  if (status === 'info') return t('Info')
  if (status === 'cancelled') return t('status.cancelled')
  return status || '—'
}

// A run's status ("success", "failed", "partial", "cancelled", "running",
// "interrupted") as a word of the interface's language; an unknown status
// as it is.
export function runStatusText(status, t) {
  const id = `status.${status}`
  const text = t(id)
  return text === id ? status || '—' : text
}

// Icon kind of a row: "link", "folder", "up" (copy or skip), "trash"
// (delete) or "info".
export function iconKind(row) {
  if (row.kind === 'link') return 'link'
  if (row.kind === 'folder') return 'folder'
  if (row.action === 'copy' || row.event === 'skip') return 'up'
  if (row.action === 'delete' || row.event === 'skip_delete') return 'trash'
  return 'info'
}
