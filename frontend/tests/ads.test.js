import { describe, it, expect } from 'vitest'
import { feedIntervalMs, refreshDelay, showableItems, isClickable, updateNotice, updateCheckResult } from '../src/lib/ads.js'
import { DOWNLOAD_PAGE } from '../src/lib/maker.js'

const t = (id) => `<${id}>`

describe('refresh timing', () => {
  it.each([
    [30, 840000],
    [0, 300000],
    [undefined, 300000],
    ['7', 300000],
    [1, 60000],
    [14, 840000],
    [-3, 60000],
  ])('interval %j minutes gives a delay of %i ms', (m, want) => {
    expect(refreshDelay(feedIntervalMs({ intervalMinutes: m }))).toBe(want)
  })
})

describe('items and notices', () => {
  it('keeps only items with a picture; blank links are not clickable', () => {
    const items = showableItems({ items: [{ image: 'a.png', link: ' ' }, { image: '' }, { link: 'x' }, { image: 'b.png', link: ' https://x ' }] })
    expect(items.map((i) => i.image)).toEqual(['a.png', 'b.png'])
    expect(items.map(isClickable)).toEqual([false, true])
    expect(showableItems(null)).toEqual([])
  })

  it('builds the notice with fallbacks', () => {
    expect(updateNotice({ update: { hasUpdate: false, message: 'x' } }, t)).toBe(null)
    expect(updateNotice({ update: { hasUpdate: true, message: '  ', url: '', latestVersion: ' 2.0 ' } }, t)).toEqual({
      message: '<update.available>', url: DOWNLOAD_PAGE, latest: '2.0',
    })
    expect(updateNotice({ update: { hasUpdate: true, message: ' New! ', url: ' https://d ' } }, t)).toEqual({
      message: 'New!', url: 'https://d', latest: '',
    })
  })

  it('update check results', () => {
    expect(updateCheckResult({ update: { hasUpdate: true, latestVersion: '3' } }, t)).toEqual({
      kind: 'new', message: '<update.available>', url: DOWNLOAD_PAGE, latest: '3',
    })
    expect(updateCheckResult({ update: { hasUpdate: false, latestVersion: ' 1.2 ' } }, t)).toEqual({ kind: 'ok', latest: '1.2' })
    expect(updateCheckResult({}, t)).toEqual({ kind: 'ok', latest: '' })
  })
})
