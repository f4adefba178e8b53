// Debian's Chromium, headless, with a fresh profile and no background
// traffic: the only address it talks to is the local quillstow-web.
import { chromium } from 'playwright-core'
import { mkdtempSync, rmSync, readFileSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

export async function launchBrowser({ width = 1280, height = 800 } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'qs-e2e-profile-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QS_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width, height },
    locale: 'en-GB',
    timezoneId: 'UTC',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // Pages served by the QS_E2E_DIST route carry no address, so Chromium
      // would count them as public and refuse pictures from 127.0.0.1.
      ...(process.env.QS_E2E_DIST ? ['--disable-features=LocalNetworkAccessChecks'] : []),
    ],
  })
  // Nothing may leave this machine: any request for another host (a link in
  // a feed, the maker's web address) is refused inside the browser.
  await context.route(
    (url) => (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== '127.0.0.1',
    (route) => route.abort('blockedbyclient'),
  )
  const page = context.pages()[0] || (await context.newPage())
  if (process.env.QS_E2E_DIST) await serveInterfaceFrom(context, process.env.QS_E2E_DIST)
  return {
    context,
    page,
    async close() {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

// Developer convenience: with QS_E2E_DIST set to a freshly built
// frontend/dist, the page, script, style sheet and icons come from there
// instead of from the files embedded in the program, so an interface change
// can be tried without rebuilding the program. Commands and events still go
// to the real server.
async function serveInterfaceFrom(context, dist) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' }
  await context.route(/^http:\/\/127\.0\.0\.1:\d+\/(?!api\/)/, async (route) => {
    const url = new URL(route.request().url())
    const file = join(dist, url.pathname === '/' ? 'index.html' : url.pathname)
    if (!existsSync(file)) return route.continue()
    // The first page load still has to reach the server for its cookie.
    if (url.pathname === '/' && url.searchParams.has('token')) {
      const res = await route.fetch()
      return route.fulfill({ response: res, body: readFileSync(file, 'utf8') })
    }
    const ext = file.slice(file.lastIndexOf('.'))
    return route.fulfill({ status: 200, contentType: types[ext] || 'application/octet-stream', body: readFileSync(file) })
  })
}
