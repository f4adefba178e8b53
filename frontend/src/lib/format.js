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

// The locale that dates and numbers follow: the interface's language, never
// the system's.
export function localeOf(lang) {
  return lang === 'en' ? 'en-GB' : 'he-IL'
}

const formatters = new Map()
function formatter(kind, lang, make) {
  const key = `${kind}:${lang}`
  let f = formatters.get(key)
  if (!f) {
    f = make(localeOf(lang))
    formatters.set(key, f)
  }
  return f
}

function toDate(ts) {
  if (!ts) return null
  const d = ts instanceof Date ? ts : new Date(ts)
  return Number.isNaN(d.getTime()) ? null : d
}

// A timestamp as local date and time in the interface's language; the text
// itself when it is not a date, empty when empty.
export function formatDateTime(ts, lang = 'he') {
  if (!ts) return ''
  const d = toDate(ts)
  if (!d) return String(ts)
  return formatter('datetime', lang, (loc) =>
    new Intl.DateTimeFormat(loc, { dateStyle: 'short', timeStyle: 'medium', hourCycle: 'h23' }),
  ).format(d)
}

// Date and time to the minute ("31.12.2026, 14:00", "1.1.2027, 09:05"): the
// name of a version made by itself; hours always have two digits, so names
// of one day line up. The text itself when it is not a date.
export function formatMinute(ts, lang = 'he') {
  const d = toDate(ts)
  if (!d) return String(ts || '')
  return formatter('minute', lang, (loc) =>
    new Intl.DateTimeFormat(loc, {
      day: 'numeric',
      month: 'numeric',
      year: 'numeric',
      hour: '2-digit',
      minute: '2-digit',
      hourCycle: 'h23',
    }),
  ).format(d)
}

// Time of day ("15:23:43") and date of a timestamp in the interface's
// language; "—" when it is not a date.
export function formatTime(ts, lang = 'he') {
  const d = toDate(ts)
  if (!d) return '—'
  return formatter('time', lang, (loc) =>
    new Intl.DateTimeFormat(loc, { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' }),
  ).format(d)
}

export function formatDate(ts, lang = 'he') {
  const d = toDate(ts)
  if (!d) return '—'
  return formatter('date', lang, (loc) => new Intl.DateTimeFormat(loc, { dateStyle: 'short' })).format(d)
}

const RELATIVE_STEPS = [
  ['second', 60],
  ['minute', 60],
  ['hour', 24],
  ['day', 30],
  ['month', 12],
  ['year', Infinity],
]

// "5 minutes ago" / "in 3 hours" in the interface's language; empty when
// `ts` is not a date. `now` is the reference time in ms.
export function formatRelative(ts, lang = 'he', now = Date.now()) {
  const d = toDate(ts)
  if (!d) return ''
  let v = (d.getTime() - now) / 1000
  let unit = 'second'
  for (const [name, size] of RELATIVE_STEPS) {
    unit = name
    if (Math.abs(v) < size) break
    v /= size
  }
  const f = formatter('relative', lang, (loc) => new Intl.RelativeTimeFormat(loc, { numeric: 'auto' }))
  return f.format(Math.round(v), unit)
}

// A whole number with the language's thousands separators; 0 when missing.
export function formatCount(n, lang = 'he') {
  return formatter('count', lang, (loc) => new Intl.NumberFormat(loc, { maximumFractionDigits: 0 })).format(num(n))
}

// Units of a transfer limit as the user types it.
export const RATE_UNITS = [
  { id: 'KB/s', bytes: KB },
  { id: 'MB/s', bytes: MB },
]

// A limit in bytes per second split into a value and a unit: MB/s from one
// megabyte up, KB/s below (and for 0), with at most three decimals.
export function splitRate(bytesPerSec) {
  const n = Math.max(0, Math.round(num(bytesPerSec)))
  if (n >= MB) return { value: round3(n / MB), unit: 'MB/s' }
  return { value: round3(n / KB), unit: 'KB/s' }
}

function round3(v) {
  return Math.round(v * 1000) / 1000
}

// Bytes per second of a typed value in a unit; null when the value is not a
// number or is negative.
export function joinRate(value, unit) {
  const text = String(value ?? '').trim()
  const v = text === '' ? 0 : Number(text)
  if (!Number.isFinite(v) || v < 0) return null
  const u = RATE_UNITS.find((r) => r.id === unit) || RATE_UNITS[1]
  return Math.round(v * u.bytes)
}

// A path cut into its segments and separators, so that each name can be
// isolated from its neighbours: a path with Hebrew folder names then still
// reads left to right in the order the file system has it.
export function pathSegments(path) {
  const s = typeof path === 'string' ? path : ''
  if (s === '') return []
  return s.split(/(\/+)/).filter((part) => part !== '')
}
