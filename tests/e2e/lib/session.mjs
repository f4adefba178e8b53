// The start-up most browser tests share: a work folder with an empty "src"
// in it, a real quillstow-web, Chromium on its page (the empty job list
// shown), and the page's uncaught errors collected; close() undoes it all.
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { startServer } from './server.mjs'
import { launchBrowser } from './browser.mjs'

// Where the tests leave their screenshots.
export const ARTIFACTS = join(dirname(fileURLToPath(import.meta.url)), '..', 'artifacts')

// `stem` names the work folder (qs-e2e-<stem>-*); `prepare(work)` runs before
// the program starts (files, servers); the page's errors are pushed to
// `pageErrors`. `close(stop)` runs `stop(work)` (if given) after the browser
// and the program ended, then removes the work folder.
export async function openSession(stem, { prepare, pageErrors = [] } = {}) {
  mkdirSync(ARTIFACTS, { recursive: true })
  const work = mkdtempSync(join(tmpdir(), `qs-e2e-${stem}-`))
  const session = {
    work,
    server: null,
    browser: null,
    page: null,
    pageErrors,
    // Reloads the page and waits until it lists the version.
    async showBranch(id) {
      await session.page.reload()
      await session.page.locator(`.branch-entry[data-branch-id="${id}"]`).waitFor()
    },
    async close(stop) {
      if (session.browser) await session.browser.close()
      if (session.server) await session.server.stop()
      if (stop) stop(work)
      rmSync(work, { recursive: true, force: true })
    },
  }
  mkdirSync(join(work, 'src'))
  if (prepare) await prepare(work)
  session.server = await startServer()
  session.browser = await launchBrowser()
  session.page = session.browser.page
  session.page.on('pageerror', (err) => pageErrors.push(String(err)))
  await session.page.goto(session.server.url)
  await session.page.locator('.list-empty').waitFor()
  return session
}
