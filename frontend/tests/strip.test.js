// @vitest-environment happy-dom
// The announcement strip as a user sees it over time: refresh delays,
// rotation, picture failures, clicks and the update toast. The feed is a
// scripted FetchAds answer; the timer is Vitest's fake clock.
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { createApp, nextTick } from 'vue'
import AnnouncementStrip from '../src/components/AnnouncementStrip.vue'
import { STORE_KEY, createMainStore } from '../src/store/index.js'
import { translate, installDictionary } from '../src/lib/i18n.js'
import { DOWNLOAD_PAGE } from '../src/lib/maker.js'

const item = (name, extra = {}) => ({ image: `https://img.test/${name}.png`, link: `https://ads.test/${name}`, title: name, ...extra })

let app
let host
let replies
let calls

// `t` defaults to the plain dictionary; with 'store' the page's own
// translation, which redraws on a change of language.
function mountStrip(t = translate) {
  host = document.createElement('div')
  document.body.appendChild(host)
  // The page's real store over a scripted backend.
  const store = createMainStore({
    on: () => () => {},
    call: vi.fn(async (name, ...args) => {
      calls.push([name, ...args])
      if (name !== 'FetchAds') return undefined
      const next = replies.length > 1 ? replies.shift() : replies[0]
      if (next instanceof Error) throw next.message
      return next
    }),
  })
  app = createApp(AnnouncementStrip, { t: t === 'store' ? store.t : t }).provide(STORE_KEY, store)
  app.mount(host)
  return store
}

async function settle() {
  for (let i = 0; i < 10; i++) await Promise.resolve()
  await nextTick()
}

function shownTitle() {
  const img = host.querySelector('.ad-banner img')
  return img ? img.getAttribute('alt') : null
}

function fetchCount() {
  return calls.filter((c) => c[0] === 'FetchAds').length
}

beforeEach(() => {
  vi.useFakeTimers()
  installDictionary('en')
  replies = []
  calls = []
})

afterEach(() => {
  if (app) app.unmount()
  if (host) host.remove()
  app = null
  vi.useRealTimers()
  installDictionary('he')
})

describe('refresh delay', () => {
  it.each([
    [30, 840000],
    [0, 300000],
    [undefined, 300000],
    [1, 60000],
    [14, 840000],
    [7, 420000],
  ])('a feed interval of %s minutes refreshes after %i ms', async (minutes, delay) => {
    replies = [{ intervalMinutes: minutes, items: [item('a')] }]
    mountStrip()
    await settle()
    expect(fetchCount()).toBe(1)
    await vi.advanceTimersByTimeAsync(delay - 1)
    expect(fetchCount()).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(fetchCount()).toBe(2)
  })
})

describe('rotation', () => {
  it('shows three items in turn, one per refresh, then wraps', async () => {
    replies = [{ intervalMinutes: 1, items: [item('a'), { title: 'no picture' }, item('b'), item('c')] }]
    mountStrip()
    await settle()
    const seen = [shownTitle()]
    for (let i = 0; i < 3; i++) {
      await vi.advanceTimersByTimeAsync(60000)
      seen.push(shownTitle())
    }
    expect(seen).toEqual(['a', 'b', 'c', 'a'])
  })

  it('never rotates a single item and hides the strip without pictures', async () => {
    replies = [{ intervalMinutes: 1, items: [item('only')] }, { intervalMinutes: 1, items: [item('only')] }, { intervalMinutes: 1, items: [{ title: 'x' }] }]
    mountStrip()
    await settle()
    expect(shownTitle()).toBe('only')
    await vi.advanceTimersByTimeAsync(60000)
    expect(shownTitle()).toBe('only')
    await vi.advanceTimersByTimeAsync(60000)
    expect(host.querySelector('.ad-banner')).toBeNull()
  })

  it('keeps the shown picture when a later refresh fails, and stays hidden while nothing is held', async () => {
    replies = [new Error('offline')]
    mountStrip()
    await settle()
    expect(host.querySelector('.ad-banner')).toBeNull()
    replies = [{ intervalMinutes: 1, items: [item('a')] }, new Error('offline')]
    await vi.advanceTimersByTimeAsync(300000)
    expect(shownTitle()).toBe('a')
    await vi.advanceTimersByTimeAsync(60000)
    expect(fetchCount()).toBe(3)
    expect(shownTitle()).toBe('a')
  })

  it('hides a picture that fails to load until the next refresh', async () => {
    replies = [{ intervalMinutes: 1, items: [item('a')] }]
    mountStrip()
    await settle()
    host.querySelector('.ad-banner img').dispatchEvent(new Event('error'))
    await nextTick()
    expect(host.querySelector('.ad-banner')).toBeNull()
    await vi.advanceTimersByTimeAsync(60000)
    expect(shownTitle()).toBe('a')
  })

  it('stops refreshing when torn down', async () => {
    replies = [{ intervalMinutes: 1, items: [item('a')] }]
    mountStrip()
    await settle()
    app.unmount()
    app = null
    await vi.advanceTimersByTimeAsync(600000)
    expect(fetchCount()).toBe(1)
  })
})

describe('clicks', () => {
  it('opens the trimmed link of a clickable banner; a blank link gives a plain picture', async () => {
    replies = [{ intervalMinutes: 1, items: [item('a', { link: '  https://ads.test/a  ' }), item('b', { link: '   ', title: '' })] }]
    mountStrip()
    await settle()
    const button = host.querySelector('.ad-banner.clickable button')
    expect(button.getAttribute('aria-label')).toBe('a')
    expect(button.getAttribute('title')).toBe('a')
    button.click()
    await settle()
    expect(calls).toContainEqual(['OpenExternalURL', 'https://ads.test/a'])
    await vi.advanceTimersByTimeAsync(60000)
    expect(host.querySelector('.ad-banner.clickable')).toBeNull()
    expect(host.querySelector('.ad-banner button')).toBeNull()
    expect(host.querySelector('.ad-banner img')).not.toBeNull()
  })
})

describe('update toast', () => {
  it('falls back to the translated message and the download page, and stays closed once dismissed', async () => {
    const update = { hasUpdate: true, latestVersion: ' 2.0.0 ', message: '', url: '' }
    replies = [{ intervalMinutes: 1, items: [], update }]
    mountStrip()
    await settle()
    const toast = host.querySelector('.update-toast')
    expect(toast.getAttribute('role')).toBe('status')
    expect(toast.textContent).toContain('A new version is available')
    expect(toast.querySelector('.latest').textContent).toBe('(2.0.0)')
    toast.querySelector('.btn-primary').click()
    await settle()
    expect(calls).toContainEqual(['OpenExternalURL', DOWNLOAD_PAGE])
    const close = toast.querySelector('[aria-label="Close"]')
    close.click()
    await nextTick()
    expect(host.querySelector('.update-toast')).toBeNull()
    await vi.advanceTimersByTimeAsync(60000)
    expect(fetchCount()).toBe(2)
    expect(host.querySelector('.update-toast')).toBeNull()
  })

  it('shows the fallback text in the language applied after the reply came', async () => {
    replies = [{ intervalMinutes: 1, items: [], update: { hasUpdate: true, latestVersion: '2.0.0', message: '', url: '' } }]
    installDictionary('he')
    const store = mountStrip('store')
    await settle()
    expect(host.querySelector('.update-toast').textContent).toContain('גרסה חדשה זמינה')
    installDictionary('en')
    store.state.translationVersion++
    await nextTick()
    const text = host.querySelector('.update-toast').textContent
    expect(text).toContain('A new version is available')
    expect(text).not.toContain('גרסה חדשה זמינה')
  })

  it('keeps a notice when a later reply has no update', async () => {
    replies = [
      { intervalMinutes: 1, items: [], update: { hasUpdate: true, message: ' Get 2.0 ', url: 'https://dl.test/ ' } },
      { intervalMinutes: 1, items: [], update: { hasUpdate: false } },
    ]
    mountStrip()
    await settle()
    await vi.advanceTimersByTimeAsync(60000)
    const toast = host.querySelector('.update-toast')
    expect(toast.textContent).toContain('Get 2.0')
    toast.querySelector('.btn-primary').click()
    await settle()
    expect(calls).toContainEqual(['OpenExternalURL', 'https://dl.test/'])
  })
})
