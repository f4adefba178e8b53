import { describe, it, expect } from 'vitest'
import { versionTime, versionAt, listEntries, fromLocalInput, GROUP_FROM, PAGE } from '../src/lib/past.js'

const active = { id: 'a', status: 'active', lastRunAt: '2026-12-31T12:00:00Z' }
function frozen(id, at, extra = {}) {
  return { id, status: 'frozen', frozenAt: at, createdAt: '2020-01-01T00:00:00Z', ...extra }
}

describe('the state on a date', () => {
  const branches = [
    active,
    frozen('v3', '2026-12-20T10:00:00Z'),
    frozen('v2', '2026-12-10T10:00:00Z'),
    frozen('old', null, { createdAt: '2026-11-01T00:00:00Z' }),
    frozen('cut', '2026-12-15T00:00:00Z', { deleteState: 'incomplete' }),
  ]
  it('is the newest whole version at or before it', () => {
    const cases = [
      ['2026-10-01T00:00:00Z', null],
      ['2026-11-01T00:00:00Z', 'old'],
      ['2026-12-10T09:59:59Z', 'old'],
      ['2026-12-10T10:00:00Z', 'v2'],
      ['2026-12-16T00:00:00Z', 'v2'], // the version cut short is no version
      ['2026-12-31T11:00:00Z', 'v3'],
      ['2027-01-05T00:00:00Z', 'a'],
    ]
    for (const [at, want] of cases) {
      const got = versionAt(branches, new Date(at))
      expect(got ? got.id : null, at).toBe(want)
    }
    expect(versionAt(branches, new Date('nonsense'))).toBe(null)
    expect(versionTime({ status: 'active' })).toBe(null)
  })
  it('reads a day as its end and a time to its minute, in local time', () => {
    const day = fromLocalInput('2026-12-10')
    expect([day.getFullYear(), day.getMonth(), day.getDate(), day.getHours(), day.getMinutes()]).toEqual([2026, 11, 10, 23, 59])
    const minute = fromLocalInput('2026-12-10T08:30')
    expect([minute.getHours(), minute.getMinutes(), minute.getSeconds()]).toEqual([8, 30, 59])
    expect(fromLocalInput('')).toBe(null)
    expect(fromLocalInput('10.12.2026')).toBe(null)
  })
})

describe('the backup list by month', () => {
  // Versions in three months, newest first as the store lists them.
  function many(n) {
    const out = []
    for (let i = 0; i < n; i++) {
      const day = new Date(Date.UTC(2026, 11, 31, 12) - i * 86400000 * 2)
      out.push(frozen(`v${i}`, day.toISOString()))
    }
    return out
  }
  it('lists a few versions as they are, the newest frozen first', () => {
    const list = listEntries([active, ...many(GROUP_FROM - 1)])
    expect(list.every((e) => e.kind === 'version')).toBe(true)
    expect(list.map((e) => e.branch.id).slice(0, 3)).toEqual(['a', 'v0', 'v1'])
    // A version made by hand keeps its old creation time but was frozen last.
    const byHand = frozen('hand', '2027-01-01T10:00:00Z', { createdAt: '2026-01-01T00:00:00Z' })
    const mixed = listEntries([active, frozen('auto', '2027-01-01T09:00:00Z'), byHand])
    expect(mixed.map((e) => e.branch.id)).toEqual(['a', 'hand', 'auto'])
  })
  it('groups many by month, only the newest month open, and draws a page at a time', () => {
    const branches = [active, ...many(200)]
    const list = listEntries(branches)
    const heads = list.filter((e) => e.kind === 'month')
    expect(heads[0]).toMatchObject({ key: '2026-12', count: 16, open: true })
    expect(heads[1]).toMatchObject({ key: '2026-11', count: 15, open: false })
    expect(heads.reduce((n, h) => n + h.count, 0)).toBe(200)
    // Only the active version and the open month's versions are drawn.
    expect(list.filter((e) => e.kind === 'version').length).toBe(1 + 16)
    // A month opened by the user, with more than a page.
    const big = [active, ...Array.from({ length: 80 }, (_, i) => frozen(`d${i}`, new Date(Date.UTC(2026, 11, 31) - i * 3600000).toISOString()))]
    let open = listEntries(big)
    expect(open.filter((e) => e.kind === 'version').length).toBe(1 + PAGE)
    expect(open.find((e) => e.kind === 'more')).toMatchObject({ key: '2026-12', left: 80 - PAGE })
    open = listEntries(big, { shown: { '2026-12': PAGE * 3 } })
    expect(open.find((e) => e.kind === 'more')).toBe(undefined)
    // Closed by the user; another opened.
    const closed = listEntries(branches, { open: { '2026-12': false, '2026-10': true } })
    expect(closed.filter((e) => e.kind === 'month' && e.open).map((e) => e.key)).toEqual(['2026-10'])
  })
  it('opens the month and the page of the selected version', () => {
    const branches = [active, ...many(200)]
    const deep = listEntries(branches, { selectedId: 'v120' })
    const versions = deep.filter((e) => e.kind === 'version').map((e) => e.branch.id)
    expect(versions).toContain('v120')
  })
})
