// Accessibility scan: axe-core over every screen of the interface in both
// languages and both themes, against a real quillstow-web. Any violation of
// any rule axe runs by default fails the test; the message lists each one
// with the screen it was found on.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createRequire } from 'node:module'
import { startServer } from './lib/server.mjs'
import { launchBrowser } from './lib/browser.mjs'
import { api, makeJob, waitRunEnd } from './lib/page.mjs'
import { SCREENS, MORE_SCREENS } from './lib/screens.mjs'

const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8')
const LOOKS = [
  ['he', 'dark'],
  ['he', 'light'],
  ['en', 'dark'],
  ['en', 'light'],
]

let server
let browser
let page
let work

const byId = (id) => page.locator(`[data-testid="${id}"]`)

// The violations axe finds on the page as it is now, one line per rule and
// screen with the first few elements it names.
async function scan(where) {
  await page.evaluate(() => document.fonts.ready)
  const found = await page.evaluate(async (source) => {
    if (!window.axe) (0, eval)(source)
    const r = await window.axe.run(document, { resultTypes: ['violations'] })
    return r.violations.map((v) => ({ id: v.id, nodes: v.nodes.map((n) => n.target.join(' ')) }))
  }, AXE)
  return found.map((v) => ({ where, id: v.id, line: `${where}: ${v.id} (${v.nodes.length}) ${v.nodes.slice(0, 3).join(' | ')}` }))
}

// Two jobs, the first of which has run once; made when first asked for.
let jobs = null
function jobsThatRan() {
  jobs ||= (async () => {
    const id = await makeJob(page, 'Docs', { source: join(work, 'source'), dest: join(work, 'dest') })
    await makeJob(page, 'Photos', { source: join(work, 'source'), dest: join(work, 'dest') })
    await api(page, 'StartBackup', id, true)
    await waitRunEnd(page, id)
  })()
  return jobs
}

async function fresh() {
  await page.goto(`${server.origin}/`)
  await byId('detail-title').waitFor({ state: 'attached' })
  // Colours that fade in are scanned at their end state.
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' })
}

describe('Accessibility of every screen', { timeout: 600000 }, () => {
  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'qs-e2e-a11y-'))
    for (let i = 0; i < 12; i++) {
      mkdirSync(join(work, 'source', `folder-${i % 3}`), { recursive: true })
      writeFileSync(join(work, 'source', `folder-${i % 3}`, `file-${i}.txt`), 'x'.repeat(1000 + i))
    }
    mkdirSync(join(work, 'dest'))
    mkdirSync(join(work, 'target'))
    server = await startServer()
    browser = await launchBrowser()
    page = browser.page
  })

  after(async () => {
    if (browser) await browser.close()
    if (server) await server.stop()
    if (work) rmSync(work, { recursive: true, force: true })
  })

  it('finds no violation on any screen, in Hebrew and English, dark and light', async () => {
    await page.goto(server.url)
    const base = await api(page, 'GetSettings')
    const violations = []
    let scans = 0
    // The empty start, before any job exists.
    for (const [language, theme] of LOOKS) {
      await api(page, 'SaveSettings', { ...base, language, theme })
      await page.goto(`${server.origin}/`)
      await page.locator('.list-empty').waitFor()
      violations.push(...(await scan(`empty-${language}-${theme}`)))
      scans++
    }
    await jobsThatRan()
    const screens = { ...SCREENS, ...MORE_SCREENS }
    for (const [language, theme] of LOOKS) {
      await api(page, 'SaveSettings', { ...base, language, theme })
      for (const [name, reach] of Object.entries(screens)) {
        await fresh()
        await reach(page)
        violations.push(...(await scan(`${name}-${language}-${theme}`)))
        scans++
      }
      // A restore that ended, with its outcome in the dialog.
      await fresh()
      await MORE_SCREENS['restore-preview'](page)
      await byId('target-other').check()
      await byId('target-folder').fill(join(work, 'target'))
      await byId('restore-preview-button').click()
      await byId('restore-confirm').click()
      await byId('restore-result').waitFor({ timeout: 20000 })
      violations.push(...(await scan(`restore-done-${language}-${theme}`)))
      scans++
    }
    const byRule = {}
    for (const v of violations) byRule[v.id] = (byRule[v.id] || 0) + 1
    console.log(`# axe: ${scans} scans, ${violations.length} violations ${JSON.stringify(byRule)}`)
    assert.deepEqual(violations.map((v) => v.line), [])
  })

  it('groups the restore choices, names each control apart and keeps the focus in the dialog', async () => {
    if (!page.url().startsWith(server.origin)) await page.goto(server.url)
    await jobsThatRan()
    for (const language of ['he', 'en']) {
      const base = await api(page, 'GetSettings')
      await api(page, 'SaveSettings', { ...base, language })
      await fresh()
      await SCREENS.restore(page)
      // A folder's checkbox and its open button say different things.
      const row = page.locator('.restore-row').first()
      const checkName = await row.locator('[data-testid="restore-check"]').getAttribute('aria-label')
      const openName = (await row.locator('[data-testid="restore-open"]').getAttribute('aria-label')) || (await row.locator('[data-testid="restore-open"]').innerText())
      assert.notEqual(checkName.trim(), openName.trim(), language)
      assert.match(checkName, /folder-0/)
      assert.match(openName, /folder-0/)
      // Each set of choices is one group: the arrow keys move within it.
      for (const [first, second] of [
        ['target-source', 'target-other'],
        ['conflict-replace', 'conflict-keep'],
      ]) {
        await byId(first).check()
        await byId(first).focus()
        await page.keyboard.press('ArrowDown')
        assert.equal(await byId(second).isChecked(), true, `${language}: ${first} then ${second}`)
      }
      await byId('target-folder').fill(join(work, 'target'))
      await byId('conflict-keep').check()
      await byId('restore-check').first().check()
      // Whatever the restore draws while it runs is recorded as it appears.
      await page.evaluate(() => {
        window.qsBars = []
        new MutationObserver(() => {
          const bar = document.querySelector('[data-testid="restore-bar"]')
          if (bar && window.qsBars.length === 0) window.qsBars.push({ role: bar.getAttribute('role'), now: bar.getAttribute('aria-valuenow') })
        }).observe(document.body, { subtree: true, childList: true })
      })
      await byId('restore-preview-button').click()
      await byId('restore-confirm').click()
      await byId('restore-result').waitFor({ timeout: 20000 })
      assert.deepEqual((await page.evaluate(() => window.qsBars)).map((b) => b.role), ['progressbar'], language)
      const focus = await page.evaluate(() => {
        const el = document.activeElement
        return { inDialog: !!el && !!el.closest('[role="dialog"]'), id: el && el.dataset ? el.dataset.testid || '' : '' }
      })
      assert.equal(focus.inDialog, true, `${language}: focus after the restore is in the dialog (${focus.id})`)
      assert.notEqual(focus.id, '', language)
    }
  })
})
