// Formatters and progress arithmetic of the dashboard. Pure functions: they
// read plain values and never touch the page.

const KB = 1024
const MB = 1024 * 1024
const GB = 1024 * 1024 * 1024

// A number as given, or 0 when missing or not a finite number.
export function num(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}

// Byte count for the dashboard: "1023 B", "1.5 KB", "10 KB", "15 MB",
// "1.50 GB", "12.3 GB". Shows "0 B" for zero.
export function formatBytes(value) {
  const n = num(value)
  if (n < KB) return `${n} B`
  if (n < MB) return `${scaled(n / KB)} KB`
  if (n < GB) return `${scaled(n / MB)} MB`
  const v = n / GB
  return `${v >= 10 ? v.toFixed(1) : v.toFixed(2)} GB`
}

function scaled(v) {
  return v >= 10 ? String(Math.round(v)) : v.toFixed(1)
}

// Transfer rate such as "1.5 MB/s"; empty for a missing, zero or negative rate.
export function formatSpeed(rate) {
  const n = num(rate)
  if (n <= 0) return ''
  return `${formatBytes(n)}/s`
}

// Remaining time: seconds rounded up, "45s", "2m", "2m 5s"; empty when none.
export function formatEta(seconds) {
  const s = Math.ceil(num(seconds))
  if (!(s > 0)) return ''
  if (s < 60) return `${s}s`
  const m = Math.floor(s / 60)
  const r = s % 60
  return r === 0 ? `${m}m` : `${m}m ${r}s`
}

// Size in the log table: "—" for nothing, then B, KB and MB with one decimal,
// GB with two. Deliberately different from formatBytes.
export function formatLogSize(value) {
  const n = num(value)
  if (n <= 0) return '—'
  if (n < KB) return `${n} B`
  if (n < MB) return `${(n / KB).toFixed(1)} KB`
  if (n < GB) return `${(n / MB).toFixed(1)} MB`
  return `${(n / GB).toFixed(2)} GB`
}

// Overall percentage of a progress value, 0 to 100.
export function overallPercent(p) {
  if (!p) return 0
  let v = 0
  if (typeof p.percent === 'number' && p.percent > 0) v = p.percent
  else if (num(p.bytesTotal) !== 0) v = (num(p.bytesCopied) / num(p.bytesTotal)) * 100
  else if (num(p.total) !== 0) v = (num(p.done) / num(p.total)) * 100
  return Math.min(v, 100)
}

// Percentage of the oldest file in flight, 0 to 100; a deletion counts as done.
export function currentFilePercent(p) {
  if (!p) return 0
  let v = 0
  if (typeof p.filePercent === 'number' && p.filePercent > 0) v = p.filePercent
  else if (num(p.fileBytesTotal) !== 0) v = (num(p.fileBytesCopied) / num(p.fileBytesTotal)) * 100
  else if (p.action === 'delete') v = 100
  return Math.min(v, 100)
}

// Label of the run's phase, translated with `t`; empty without progress.
export function phaseLabel(p, t) {
  if (!p) return ''
  if (p.phase === 'scan') return t('Scanning')
  if (p.phase === 'plan') return t('Preparing')
  if (p.action === 'delete') return t('Deleting')
  if (p.action === 'copy') return t('Copying')
  return t('Running')
}

// "copied / total" of one file, or its percentage when its size is unknown.
export function fileAmount(copied, total, percent) {
  if (num(total) !== 0) return `${formatBytes(num(copied))} / ${formatBytes(num(total))}`
  return `${Math.round(num(percent))}%`
}

// A timestamp as local date and time in the platform's locale; the text
// itself when it is not a date, empty when empty.
export function formatDateTime(ts) {
  if (!ts) return ''
  const d = new Date(ts)
  return Number.isNaN(d.getTime()) ? String(ts) : d.toLocaleString()
}
