// Run-log rows: normalisation of backend entries and of raw JSON-lines text,
// classification, counts, filtering and search. Everything here works on
// plain arrays so that 100,000 rows stay cheap to filter.

function text(v) {
  return typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v)
}

function number(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}

// A row from a normalised LogEntry of the backend.
export function entryToRow(e) {
  const event = text(e && e.event)
  return {
    ts: text(e.ts),
    event,
    path: text(e.path),
    size: number(e.size),
    status: text(e.status),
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
export function fileCell(row) {
  if (row.path) {
    const p = row.path.replace(/\\/g, '/')
    return p.slice(p.lastIndexOf('/') + 1)
  }
  return row.message || row.event || '—'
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
  const base = row.error || (row.reason ? reasonLabel(row.reason, t) : '') || row.message || ''
  const kind = kindText(row, t)
  if (kind === '') return base
  return base === '' ? kind : `${kind} · ${base}`
}

// Badge text of a status.
export function statusText(status, t) {
  if (status === 'success') return t('Successful')
  if (status === 'failed') return t('Failed')
  if (status === 'info') return t('Info')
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
