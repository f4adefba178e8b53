import { describe, it, expect } from 'vitest'
import {
  formatBytes,
  formatSpeed,
  formatEta,
  formatLogSize,
  overallPercent,
  currentFilePercent,
  phaseLabel,
  fileAmount,
  formatTime,
  formatDate,
  formatDateTime,
  formatRelative,
  formatCount,
  splitRate,
  joinRate,
  pathSegments,
} from '../src/lib/format.js'

const GiB = 1024 ** 3
const MiB = 1024 ** 2

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [undefined, '0 B'],
    ['12', '0 B'],
    [NaN, '0 B'],
    [1023, '1023 B'],
    [512.5, '512.5 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10240, '10 KB'],
    [15.4 * MiB, '15 MB'],
    [9.96 * MiB, '10.0 MB'],
    [1.5 * GiB, '1.50 GB'],
    [12.34 * GiB, '12.3 GB'],
  ])('%s -> %s', (n, want) => {
    expect(formatBytes(n)).toBe(want)
  })
})

describe('formatSpeed', () => {
  it.each([
    [undefined, ''],
    [0, ''],
    [-5, ''],
    [1536, '1.5 KB/s'],
    [20 * MiB, '20 MB/s'],
  ])('%s -> %j', (n, want) => {
    expect(formatSpeed(n)).toBe(want)
  })
})

describe('formatEta', () => {
  it.each([
    [0, ''],
    [-3, ''],
    [undefined, ''],
    [0.2, '1s'],
    [59, '59s'],
    [59.1, '1m'],
    [61, '1m 1s'],
    [3600, '60m'],
    [125.5, '2m 6s'],
  ])('%s -> %j', (s, want) => {
    expect(formatEta(s)).toBe(want)
  })
})

describe('formatLogSize', () => {
  it.each([
    [0, '—'],
    [-1, '—'],
    [undefined, '—'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [1.5 * GiB, '1.50 GB'],
  ])('%s -> %s', (n, want) => {
    expect(formatLogSize(n)).toBe(want)
  })
})

describe('overallPercent', () => {
  it.each([
    ['no progress', null, 0],
    ['nothing set', {}, 0],
    ['percent wins', { percent: 42, bytesTotal: 100, bytesCopied: 10 }, 42],
    ['bytes when percent is 0', { percent: 0, bytesTotal: 200, bytesCopied: 50 }, 25],
    ['bytes copied missing', { bytesTotal: 200 }, 0],
    ['file count without bytes', { done: 3, total: 4 }, 75],
    ['capped', { percent: 130 }, 100],
    ['capped bytes', { bytesTotal: 10, bytesCopied: 20 }, 100],
  ])('%s', (_name, p, want) => {
    expect(overallPercent(p)).toBe(want)
  })
})

describe('currentFilePercent', () => {
  it.each([
    ['no progress', null, 0],
    ['filePercent', { filePercent: 33 }, 33],
    ['bytes', { fileBytesCopied: 1, fileBytesTotal: 4 }, 25],
    ['deletion is complete', { action: 'delete', fileBytesTotal: 0 }, 100],
    ['copy with nothing known', { action: 'copy' }, 0],
    ['capped', { filePercent: 250 }, 100],
  ])('%s', (_name, p, want) => {
    expect(currentFilePercent(p)).toBe(want)
  })
})

describe('phaseLabel', () => {
  const t = (id) => `<${id}>`
  it.each([
    [null, ''],
    [{ phase: 'scan' }, '<Scanning>'],
    [{ phase: 'plan', action: 'copy' }, '<Preparing>'],
    [{ phase: 'exec', action: 'delete' }, '<Deleting>'],
    [{ phase: 'exec', action: 'copy' }, '<Copying>'],
    [{ phase: 'exec' }, '<Running>'],
  ])('%j -> %s', (p, want) => {
    expect(phaseLabel(p, t)).toBe(want)
  })
})

describe('fileAmount', () => {
  it('shows bytes when the total is known, else the rounded percentage', () => {
    expect(fileAmount(512, 2048)).toBe('512 B / 2.0 KB')
    expect(fileAmount(undefined, 0, 49.6)).toBe('50%')
    expect(fileAmount(undefined, undefined, undefined)).toBe('0%')
  })
})

describe('dates, numbers and rates in the interface language', () => {
  const at = '2026-12-15T15:23:43Z'
  it.each([
    ['he', '15:23:43', '15.12.2026'],
    ['en', '15:23:43', '15/12/2026'],
  ])('%s: time and date follow the language, 24-hour clock', (lang, time, date) => {
    expect(formatTime(at, lang)).toBe(time)
    expect(formatDate(at, lang)).toBe(date)
    expect(formatDateTime(at, lang)).toContain(time)
    expect(formatTime('garbage', lang)).toBe('—')
  })

  it.each([
    ['en', -5 * 60000, '5 minutes ago'],
    ['en', 3 * 3600000, 'in 3 hours'],
    ['he', -5 * 60000, 'לפני 5 דקות'],
    ['en', -2 * 86400000, '2 days ago'],
  ])('%s relative time %d ms', (lang, delta, want) => {
    const now = Date.parse(at)
    expect(formatRelative(new Date(now + delta), lang, now)).toBe(want)
  })

  it('groups thousands', () => {
    expect(formatCount(1234567, 'en')).toBe('1,234,567')
    expect(formatCount(undefined, 'he')).toBe('0')
  })

  it.each([
    [0, { value: 0, unit: 'KB/s' }],
    [300 * 1024, { value: 300, unit: 'KB/s' }],
    [1536 * 1024, { value: 1.5, unit: 'MB/s' }],
    [20 * 1024 * 1024, { value: 20, unit: 'MB/s' }],
  ])('splits %d bytes/s into human units and back', (bytes, parts) => {
    expect(splitRate(bytes)).toEqual(parts)
    expect(joinRate(parts.value, parts.unit)).toBe(bytes)
  })

  it('refuses negative and unreadable rates', () => {
    expect(joinRate('-1', 'KB/s')).toBe(null)
    expect(joinRate('abc', 'MB/s')).toBe(null)
    expect(joinRate('', 'MB/s')).toBe(0)
  })

  it('cuts a path into names and separators', () => {
    expect(pathSegments('/tmp/dest1/מסמכים חשובים/נוכחי')).toEqual(['/', 'tmp', '/', 'dest1', '/', 'מסמכים חשובים', '/', 'נוכחי'])
    expect(pathSegments('')).toEqual([])
  })
})
