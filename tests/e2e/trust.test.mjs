// Browser tests of what a careful user relies on: the page never shows
// another job's run, never drops what was typed, says plainly what failed in
// the user's language, and stays right after its event stream was cut. The
// page is loaded through a relay (lib/proxy.mjs) so that a test can cut the
// stream; commands reach the same real quillstow-web.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { randomBytes } from 'node:crypto'
import { startServer } from './lib/server.mjs'
import { launchBrowser } from './lib/browser.mjs'
import { startProxy } from './lib/proxy.mjs'
import { api, makeJob, eventually, waitRunEnd, drawnOrder, lowContrast } from './lib/page.mjs'

const HERE = dirname(fileURLToPath(import.meta.url))
const ARTIFACTS = join(HERE, 'artifacts')
const KB = 1024
const MB = 1024 * 1024

function tree(dir, count, size, prefix = 'file') {
  mkdirSync(dir, { recursive: true })
  for (let i = 0; i < count; i++) writeFileSync(join(dir, `${prefix}-${String(i).padStart(2, '0')}.bin`), randomBytes(size))
  return dir
}

describe('A page a careful person can trust', { timeout: 300000 }, () => {
  let server
  let proxy
  let browser
  let page
  let work
  const ids = {}
  const pageErrors = []

  const byTestId = (id) => page.locator(`[data-testid="${id}"]`)
  const textOf = async (id) => (await byTestId(id).first().innerText()).trim()
  const shot = (name) => page.screenshot({ path: join(ARTIFACTS, `${name}.png`) })
  async function select(id) {
    await page.locator(`.branch-entry[data-branch-id="${id}"]`).click()
    await page.waitForFunction((b) => document.querySelector('.branch-entry.selected')?.dataset.branchId === b, id)
  }
  async function tab(name) {
    await page.locator(`[data-tab="${name}"]`).click()
  }
  async function language(lang) {
    await byTestId('open-settings').click()
    await byTestId('gs-language').selectOption(lang)
    await byTestId('gs-save').click()
    await page.locator('.modal').waitFor({ state: 'detached' })
  }
  async function theme(kind) {
    await byTestId('open-settings').click()
    await byTestId('gs-theme').selectOption(kind)
    await byTestId('gs-save').click()
    await page.locator('.modal').waitFor({ state: 'detached' })
  }
  async function answerDialog(path) {
    await byTestId('shell-dialog-path').waitFor()
    await byTestId('shell-dialog-path').fill(path)
    await byTestId('shell-dialog-ok').click()
    await page.locator('.modal').waitFor({ state: 'detached' })
  }

  before(async () => {
    mkdirSync(ARTIFACTS, { recursive: true })
    work = mkdtempSync(join(tmpdir(), 'qs-e2e-trust-'))
    mkdirSync(join(work, 'dest'))
    mkdirSync(join(work, 'dest1'))
    writeFileSync(join(work, 'plain-file'), 'not a folder')
    server = await startServer()
    proxy = await startProxy(server.origin)
    browser = await launchBrowser()
    page = browser.page
    page.on('pageerror', (err) => pageErrors.push(String(err)))
    await page.goto(proxy.through(server.url))
    await page.locator('.list-empty').waitFor()
    // A slow job (12 × 64 KiB at 128 KiB/s, about six seconds), a fast one,
    // one of five 3 MiB files copied three at a time, and one whose name and
    // source are Hebrew.
    ids.slow = await makeJob(page, 'Slow', { source: tree(join(work, 'slow'), 12, 64 * KB, 'slow'), dest: join(work, 'dest'), throttle: 128 * KB })
    ids.fast = await makeJob(page, 'Fast', { source: tree(join(work, 'fast'), 3, 4 * KB, 'fastfile'), dest: join(work, 'dest') })
    ids.big = await makeJob(page, 'Big', { source: tree(join(work, 'big'), 5, 3 * MB, 'big'), dest: join(work, 'dest'), throttle: 2 * MB, workers: 3 })
    ids.he = await makeJob(page, 'מסמכים חשובים', { source: tree(join(work, 'מקור', 'תיקייה'), 2, 1 * KB, 'מסמך'), dest: join(work, 'dest1') })
    await page.reload()
    await page.locator('.branch-entry').nth(3).waitFor()
  })

  after(async () => {
    if (browser) await browser.close()
    if (proxy) await proxy.close()
    if (server) await server.stop()
    if (work) rmSync(work, { recursive: true, force: true })
  })

  it('marks versions that never ran and shows no schedule yet', async () => {
    await select(ids.slow)
    assert.equal(await page.locator(`.branch-entry[data-branch-id="${ids.slow}"]`).getAttribute('data-mark'), 'never')
    assert.equal(await textOf('last-success'), 'עדיין אין')
    assert.equal(await textOf('next-run'), 'לא מתוזמן')
    // Jobs under one destination folder, each in its own project folder,
    // are not repeats.
    assert.equal(await page.locator('[data-testid="duplicate-mark"]').count(), 0)
  })

  it('keeps each job its own run while another job runs and ends', async () => {
    await select(ids.slow)
    // Record every file the Slow panel ever shows in flight.
    await page.evaluate(() => {
      window.__shown = new Set()
      new MutationObserver(() => {
        for (const el of document.querySelectorAll('[data-testid="active-file"] .mono, [data-testid="current-file"] .mono')) window.__shown.add(el.textContent)
      }).observe(document.body, { subtree: true, childList: true, characterData: true })
    })
    await byTestId('run-button').click()
    await eventually(async () => assert.equal(await textOf('run-button'), 'ביטול'))
    // The focus stays on the run button as it turns into Cancel.
    assert.equal(await page.evaluate(() => document.activeElement.dataset.testid), 'run-button')
    await api(page, 'StartBackup', ids.fast, true)
    await waitRunEnd(page, ids.fast)
    await page.locator('[data-testid="run-notice"]', { hasText: 'Fast' }).waitFor()
    // Fast ended: Slow still runs, on screen too.
    await new Promise((r) => setTimeout(r, 500))
    assert.equal(await api(page, 'IsBackupRunning', ids.slow), true, 'the slow run is still going')
    assert.equal(await textOf('run-button'), 'ביטול')
    assert.equal(await textOf('overview-status'), 'רץ')
    assert.equal(await byTestId('transfer').count(), 1)
    assert.equal(await page.locator(`.branch-entry[data-branch-id="${ids.slow}"]`).getAttribute('data-mark'), 'running')
    await shot('he-dark-two-runs')
    const shown = await page.evaluate(() => [...window.__shown])
    assert.ok(!shown.some((p) => p.includes('fastfile')), `Slow showed Fast's files: ${shown}`)
    // Cancel: the user's own cancellation is said as such, in Hebrew.
    await byTestId('run-button').click()
    await eventually(async () => assert.equal(await textOf('overview-status'), 'בוטל'), 20000)
    assert.equal(await textOf('last-error'), 'בוטל על ידך')
    assert.equal(await textOf('run-button'), 'התחל גיבוי')
    assert.equal(await page.evaluate(() => document.activeElement.dataset.testid), 'run-button')
    await page.locator('[data-testid="run-notice"]', { hasText: 'הגיבוי בוטל' }).waitFor()
  })

  it('keeps unsaved edits when a run ends, and says when the stored job changed underneath', async () => {
    await select(ids.fast)
    await tab('settings')
    await page.locator('#br-desc').fill('typed, not saved')
    await api(page, 'StartBackup', ids.fast, true)
    await waitRunEnd(page, ids.fast)
    await eventually(async () => assert.equal(await page.locator(`.branch-entry[data-branch-id="${ids.fast}"]`).getAttribute('data-mark'), null))
    await new Promise((r) => setTimeout(r, 700))
    assert.equal(await page.locator('#br-desc').inputValue(), 'typed, not saved')
    // Another window changes the stored description; the next refresh tells
    // the user, who chooses the stored version.
    const stored = await api(page, 'GetBranch', ids.fast)
    await api(page, 'UpdateBranch', { ...stored, destPath: stored.destRoot, description: 'changed elsewhere', sftpPassword: '' })
    await api(page, 'StartBackup', ids.fast, true)
    await byTestId('draft-conflict').waitFor({ timeout: 20000 })
    assert.equal(await page.locator('#br-desc').inputValue(), 'typed, not saved')
    await shot('he-dark-draft-conflict')
    await byTestId('draft-load').click()
    assert.equal(await page.locator('#br-desc').inputValue(), 'changed elsewhere')
    assert.equal(await byTestId('draft-conflict').count(), 0)
  })

  it('shows each failure where the user acted, as an error, in Hebrew; a success fades', async () => {
    await select(ids.fast)
    await tab('settings')
    await byTestId('save-branch').click()
    await eventually(async () => assert.equal(await textOf('save-notice'), 'נשמר'))
    // A destination under a plain file cannot be made.
    await byTestId('dest-path').fill(join(work, 'plain-file'))
    await byTestId('save-branch').click()
    await eventually(async () => assert.match(await textOf('save-notice'), /^השמירה נכשלה: .*אינו תיקייה/))
    assert.equal(await byTestId('save-notice').getAttribute('role'), 'alert')
    assert.match(await byTestId('status-line').getAttribute('class'), /\berror\b/)
    assert.doesNotMatch(await textOf('status-line'), /נשמר/)
    await shot('he-dark-save-failed')
    await byTestId('dest-path').fill(join(work, 'dest'))
    await byTestId('save-branch').click()
    await eventually(async () => assert.equal(await textOf('save-notice'), 'נשמר'))
    await byTestId('save-notice').waitFor({ state: 'detached', timeout: 9000 })
    await byTestId('status-line').waitFor({ state: 'detached', timeout: 9000 })

    await page.locator('.app-header button', { hasText: 'ייצוא' }).click()
    await answerDialog(join(work, 'no-such-folder', 'config.json'))
    await eventually(async () => assert.match(await textOf('status-line'), /^✗ הייצוא נכשל: .*הקובץ או התיקייה אינם קיימים/))
    assert.equal(await byTestId('status-line').getAttribute('role'), 'alert')
    await page.locator('.app-header button', { hasText: 'ייבוא' }).click()
    await answerDialog(join(work, 'missing.json'))
    await eventually(async () => assert.match(await textOf('status-line'), /^✗ הייבוא נכשל: /))
  })

  it('counts the bytes of files in flight, keys each bar by its file and keeps the run on top', async () => {
    await select(ids.big)
    await tab('dashboard')
    await page.evaluate(() => {
      window.__samples = []
      window.__reused = []
      const owner = new WeakMap()
      new MutationObserver(() => {
        const card = document.querySelector('[data-testid="transfer"]')
        if (!card) return
        const files = [...card.querySelectorAll('.active-file')].map((el) => {
          const path = el.querySelector('.mono').textContent
          const was = owner.get(el)
          if (was && was !== path) window.__reused.push(`${was} -> ${path}`)
          owner.set(el, path)
          const bar = el.querySelector('.progress-fill-file')
          return parseFloat(bar.style.width)
        })
        const foot = card.querySelector('.transfer-foot').textContent
        const done = parseInt((foot.match(/(\d+)\/\d+/) || [])[1], 10)
        const overall = parseInt(card.querySelector('[data-testid="overall-percent"]').textContent, 10)
        window.__samples.push({ files, done, overall })
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true })
    })
    await byTestId('run-button').click()
    await byTestId('transfer').waitFor()
    // The transfer block sits above the overview while the run goes on.
    const transfer = await byTestId('transfer').boundingBox()
    const overview = await byTestId('overview-status').boundingBox()
    assert.ok(transfer.y < overview.y, 'transfer block on top')
    const bar = byTestId('overall-bar')
    assert.equal(await bar.getAttribute('role'), 'progressbar')
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="active-file"]').length >= 3, null, { timeout: 15000 })
    await shot('he-dark-big-run')
    assert.ok(Number(await bar.getAttribute('aria-valuenow')) >= 0)
    await waitRunEnd(page, ids.big, 60000)
    const samples = await page.evaluate(() => window.__samples)
    const early = samples.filter((s) => s.done === 0 && s.files.length >= 3 && s.files.every((f) => f >= 30))
    assert.ok(early.length > 0, 'saw three files a third done before any finished')
    for (const s of early) assert.ok(s.overall >= 15, `overall ${s.overall}% with files at ${s.files}`)
    assert.deepEqual(await page.evaluate(() => window.__reused), [])
  })

  it('reloads runs and running flags after the event stream was cut', async () => {
    await select(ids.fast)
    await tab('dashboard')
    const before = await textOf('latest-copied')
    proxy.settings.refuseEvents = true
    proxy.dropStreams()
    // While the page hears nothing, the backend runs Fast twice over a
    // changed source; a restarted server would not know the events.
    writeFileSync(join(work, 'fast', 'added.bin'), randomBytes(2048))
    await api(page, 'StartBackup', ids.fast, true)
    await waitRunEnd(page, ids.fast)
    // The run's last events are sent just after it stops running.
    await new Promise((r) => setTimeout(r, 1500))
    proxy.settings.forgetEventIds = true
    proxy.settings.refuseEvents = false
    await eventually(async () => assert.equal(await textOf('latest-copied'), '1'), 10000)
    assert.notEqual(before, '1')
    assert.equal(await textOf('overview-status'), 'הצליח')
    proxy.settings.forgetEventIds = false
  })

  it('reads Hebrew paths in file-system order and dates in the interface language', async () => {
    await api(page, 'StartBackup', ids.he, true)
    await waitRunEnd(page, ids.he)
    await select(ids.he)
    await tab('dashboard')
    await eventually(async () => assert.match(await textOf('last-run'), /^לפני|^עכשיו|^בעוד/))
    assert.match(await byTestId('last-run').getAttribute('title'), /^\d{1,2}\.\d{1,2}\.\d{4}/)
    for (const lang of ['he', 'en']) {
      if (lang === 'en') await language('en')
      const xs = await drawnOrder(byTestId('path-dest'), ['dest1', 'מסמכים חשובים', 'נוכחי'])
      assert.ok(xs[0] < xs[1] && xs[1] < xs[2], `${lang}: destination drawn in order ${xs}`)
      const src = await drawnOrder(byTestId('path-source'), ['מקור', 'תיקייה'])
      assert.ok(src[0] < src[1], `${lang}: source drawn in order ${src}`)
    }
    assert.match(await textOf('last-run'), /ago|now/)
    // Notices of ended runs follow the language too.
    const titles = await page.locator('[data-testid="run-notice"] strong').allInnerTexts()
    assert.ok(titles.length > 0 && titles.every((x) => /^Backup /.test(x)), `notice titles ${titles}`)
    assert.match(await textOf('overview-status'), /^Succeeded$/)
    await tab('log')
    await page.locator('[data-testid="log-time"]').first().waitFor()
    const cut = await page.locator('[data-testid="log-time"]').evaluateAll((cells) => cells.filter((c) => c.scrollWidth > c.clientWidth).length)
    assert.equal(cut, 0, 'log times drawn whole')
    assert.doesNotMatch(await page.locator('[data-testid="log-time"]').first().innerText(), /AM|PM/)
    await shot('en-dark-hebrew-paths-log')
    await language('he')
  })

  it('names what a delete removes and never ticks "also delete the files"', async () => {
    await select(ids.he)
    await byTestId('delete-button').click()
    assert.equal(await textOf('delete-name'), 'מסמכים חשובים')
    assert.match(await textOf('delete-folder'), /dest1\/מסמכים חשובים\/נוכחי$/)
    assert.match(await textOf('delete-files-stay'), /נשארים בדיסק/)
    await shot('he-dark-delete-job')
    await page.keyboard.press('Escape')
    await page.locator('.modal').waitFor({ state: 'detached' })
    await byTestId('fork-button').click()
    await byTestId('fork-name').fill('לפני שינוי')
    await byTestId('confirm-fork').click()
    await page.locator('.modal').waitFor({ state: 'detached', timeout: 30000 })
    // The job keeps history: its automatic version is listed beside this one.
    await page.locator('.branch-entry[data-status="frozen"]', { hasText: 'לפני שינוי' }).click()
    await eventually(async () => assert.match(await page.locator('.detail-header .marker').innerText(), /גרסה מוקפאת/))
    await byTestId('delete-button').click()
    assert.equal(await byTestId('delete-files').isChecked(), false)
    assert.match(await textOf('delete-name'), /לפני שינוי/)
    assert.match(await textOf('delete-folder'), /לפני שינוי-הסתעפות$/)
    await page.keyboard.press('Escape')
  })

  it('marks jobs repeated by importing their own export, until changed', async () => {
    const file = join(work, 'own-export.json')
    await page.locator('.app-header button', { hasText: 'ייצוא' }).click()
    await answerDialog(file)
    await page.locator('.app-header button', { hasText: 'ייבוא' }).click()
    await answerDialog(file)
    await eventually(async () => assert.ok((await page.locator('[data-testid="duplicate-mark"]').count()) >= 2))
    const marked = page.locator(`.branch-entry[data-duplicate]`)
    assert.match(await marked.first().innerText(), /אותו שם כמו לגיבוי אחר|אותו יעד כמו לגיבוי אחר/)
    await shot('he-dark-duplicates')
    // Removing the imported doubles clears the marks (and lets the jobs
    // that follow be saved again: a double's folder is refused).
    const mine = new Set(Object.values(ids))
    for (const job of await api(page, 'ListJobs')) {
      if (!job.branches.some((b) => mine.has(b.id))) await api(page, 'DeleteJob', job.id)
    }
    await page.reload()
    await eventually(async () => assert.equal(await page.locator('[data-testid="duplicate-mark"]').count(), 0))
  })

  it('takes the speed limit in KB/s or MB/s and refuses a negative number where typed', async () => {
    await select(ids.fast)
    await tab('settings')
    await byTestId('throttle-value').fill('-5')
    assert.equal(await textOf('throttle-error'), 'מספר שלילי אינו אפשרי כאן')
    await byTestId('throttle-unit').selectOption('MB/s')
    await byTestId('throttle-value').fill('1.5')
    assert.equal(await byTestId('throttle-error').count(), 0)
    await byTestId('save-branch').click()
    await eventually(async () => assert.equal((await api(page, 'GetBranch', ids.fast)).throttleBytesPerSec, 1.5 * MB))
    await page.reload()
    await select(ids.fast)
    await tab('settings')
    assert.equal(await byTestId('throttle-value').inputValue(), '1.5')
    assert.equal(await byTestId('throttle-unit').inputValue(), 'MB/s')
    await byTestId('help-button').click()
    await page.locator('.help-menu [role="menuitem"]', { hasText: 'אודות' }).click()
    assert.match(await textOf('about-version'), /^\d+\.\d+\.\d+/)
    await page.keyboard.press('Escape')
  })

  it('fits a small window in both languages and themes, with readable contrast', async () => {
    await page.setViewportSize({ width: 900, height: 600 })
    await select(ids.slow)
    for (const [lang, kind] of [['he', 'dark'], ['he', 'light'], ['en', 'light'], ['en', 'dark']]) {
      if ((await page.evaluate(() => document.documentElement.lang)) !== lang) await language(lang)
      await theme(kind)
      await tab('dashboard')
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
      assert.deepEqual(await lowContrast(page), [], `${lang} ${kind} dashboard`)
      await shot(`${lang}-${kind}-900x600-dashboard`)
      await tab('log')
      await page.locator('[data-testid="log-table"]').waitFor()
      assert.deepEqual(await lowContrast(page), [], `${lang} ${kind} log`)
      await tab('settings')
      assert.deepEqual(await lowContrast(page), [], `${lang} ${kind} settings`)
    }
    // The list folds away and gives the log its room; headings stay whole.
    await tab('log')
    const wide = (await page.locator('.detail-panel').boundingBox()).width
    await byTestId('list-toggle').click()
    assert.ok((await page.locator('.detail-panel').boundingBox()).width > wide + 150, 'list collapsed')
    const cutHeads = await page.locator('.log-grid th').evaluateAll((ths) => ths.filter((th) => th.scrollWidth > th.clientWidth + 1).map((th) => th.textContent))
    assert.deepEqual(cutHeads, [])
    await shot('en-dark-900x600-log-collapsed')
    await byTestId('list-toggle').click()
    await language('he')
    await page.setViewportSize({ width: 1280, height: 800 })
  })

  it('puts the focus in the new job\'s settings after Create', async () => {
    await byTestId('new-backup').click()
    await byTestId('new-backup-name').fill('Focus')
    await byTestId('create-job').click()
    await byTestId('settings-tab').waitFor()
    await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement.dataset.testid), 'source-path'))
  })

  it('logged no errors in the page', () => {
    assert.deepEqual(pageErrors, [])
  })
})
