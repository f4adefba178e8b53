// @vitest-environment happy-dom
// With no feed address the backend answers FetchAds with enabled false: the
// strip shows nothing and never asks again, and the help menu offers no
// update check. With a feed the menu keeps it.
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { createApp, nextTick } from 'vue'
import AnnouncementStrip from '../src/components/AnnouncementStrip.vue'
import HelpMenu from '../src/components/HelpMenu.vue'
import { STORE_KEY, createMainStore } from '../src/store/index.js'
import { translate, installDictionary } from '../src/lib/i18n.js'
import { feedEnabled } from '../src/lib/feedState.js'

const OFF = { intervalMinutes: 5, items: [], update: { hasUpdate: true, latestVersion: '9.9.9', message: 'new', url: 'https://x.test' }, enabled: false }
const ON = { intervalMinutes: 1, items: [{ image: 'https://img.test/a.png', link: '', title: 'a' }], update: { hasUpdate: false }, enabled: true }

let mounted = []
let calls

function mount(component, reply) {
  const host = document.createElement('div')
  document.body.appendChild(host)
  // The page's real store over a scripted backend.
  const store = createMainStore({
    on: () => () => {},
    call: vi.fn(async (name) => {
      calls.push(name)
      return name === 'FetchAds' ? reply : undefined
    }),
  })
  const app = createApp(component, { t: translate }).provide(STORE_KEY, store)
  app.mount(host)
  mounted.push([app, host])
  return host
}

async function settle() {
  for (let i = 0; i < 10; i++) await Promise.resolve()
  await nextTick()
}

async function menuTexts(host) {
  host.querySelector('button').click()
  await nextTick()
  return [...host.querySelectorAll('[role="menuitem"]')].map((b) => b.textContent.trim())
}

beforeEach(() => {
  vi.useFakeTimers()
  installDictionary('en')
  feedEnabled.value = null
  calls = []
})

afterEach(() => {
  for (const [app, host] of mounted) {
    app.unmount()
    host.remove()
  }
  mounted = []
  vi.useRealTimers()
  installDictionary('he')
})

describe('feed address not set', () => {
  it('shows no strip or toast, asks once, and hides the update check', async () => {
    const strip = mount(AnnouncementStrip, OFF)
    await settle()
    expect(strip.querySelector('[data-testid="ad-banner"]')).toBeNull()
    expect(strip.querySelector('[data-testid="update-toast"]')).toBeNull()
    await vi.advanceTimersByTimeAsync(3600000)
    expect(calls.filter((c) => c === 'FetchAds')).toHaveLength(1)
    const menu = mount(HelpMenu, OFF)
    expect(await menuTexts(menu)).not.toContain('Check for updates')
  })
})

describe('feed address set', () => {
  it('keeps the update check in the menu', async () => {
    mount(AnnouncementStrip, ON)
    await settle()
    const menu = mount(HelpMenu, ON)
    expect(await menuTexts(menu)).toContain('Check for updates')
  })
})
