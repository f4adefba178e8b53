// Browser tests of what a careful newcomer checks and stops trusting when it
// is wrong: paths with Hebrew folder names drawn in file-system order
// wherever a path is shown, a cancelled run told apart from a failed one, a
// restore told apart from a backup, an SFTP address with its port, and the
// log's words in the interface's language. Each check runs in Hebrew and in
// English.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, unlinkSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { randomBytes } from 'node:crypto'
import { startServer } from './lib/server.mjs'
import { launchBrowser } from './lib/browser.mjs'
import { api as callInPage, makeJob, eventually, waitRunEnd, drawnOrder } from './lib/page.mjs'

const HERE = dirname(fileURLToPath(import.meta.url))
const ARTIFACTS = join(HERE, 'artifacts')
const KB = 1024
const LANGUAGES = ['he', 'en']

describe('What a careful newcomer checks', { timeout: 300000 }, () => {
  let server
  let browser
  let page
  let work
  const ids = {}
  const pageErrors = []

  const byTestId = (id) => page.locator(`[data-testid="${id}"]`)
  const textOf = async (id) => (await byTestId(id).first().innerText()).trim()
  const api = (name, ...args) => callInPage(page, name, ...args)
  async function show(lang, id, tab = 'dashboard') {
    await api('SetLanguage', lang)
    await page.reload()
    await page.locator(`.branch-entry[data-branch-id="${id}"]`).click()
    await page.waitForFunction((b) => document.querySelector('.branch-entry.selected')?.dataset.branchId === b, id)
    await page.locator(`[data-tab="${tab}"]`).click()
  }
  function tree(dir, count, size, prefix) {
    mkdirSync(dir, { recursive: true })
    for (let i = 0; i < count; i++) writeFileSync(join(dir, `${prefix}-${String(i).padStart(2, '0')}.bin`), randomBytes(size))
    return dir
  }
  // The left edges of `parts` as drawn in the element, checked to grow.
  async function inOrder(locator, parts, what) {
    const xs = await drawnOrder(locator, parts)
    assert.ok(xs.every((x) => x !== null), `${what}: every part drawn (${xs})`)
    assert.ok(xs.every((x, i) => i === 0 || xs[i - 1] < x), `${what}: drawn left to right ${parts} at ${xs}`)
  }

  before(async () => {
    mkdirSync(ARTIFACTS, { recursive: true })
    work = mkdtempSync(join(tmpdir(), 'qs-e2e-newcomer-'))
    server = await startServer()
    browser = await launchBrowser()
    page = browser.page
    page.on('pageerror', (err) => pageErrors.push(String(err)))
    await page.goto(server.url)
    await page.locator('.list-empty').waitFor()
  })

  after(async () => {
    if (browser) await browser.close()
    if (server) await server.stop()
    if (work) rmSync(work, { recursive: true, force: true })
  })

  it('offers Create a backup in the empty list', async () => {
    for (const lang of LANGUAGES) {
      await api('SetLanguage', lang)
      await page.reload()
      await byTestId('empty-create').click()
      await byTestId('new-backup-name').waitFor()
      await page.keyboard.press('Escape')
      await page.locator('.modal').waitFor({ state: 'detached' })
    }
    // Hebrew folder names in the source, the destination and the target.
    ids.he = await makeJob(page, 'מסמכים', {
      source: dirname(tree(join(work, 'מקור', 'תיקייה'), 3, 2 * KB, 'מסמך')),
      dest: join(work, 'יעד', 'גיבויים'),
    })
    mkdirSync(join(work, 'יעד', 'גיבויים'), { recursive: true })
    // A slow job: 10 files of 64 KiB at 64 KiB/s, one at a time.
    ids.slow = await makeJob(page, 'Slow', { source: tree(join(work, 'slow'), 10, 64 * KB, 'slow'), dest: join(work, 'dest'), throttle: 64 * KB, workers: 1 })
    mkdirSync(join(work, 'dest'), { recursive: true })
    await page.reload()
    await page.locator('.branch-entry').nth(1).waitFor()
  })

  it('draws every path with Hebrew folders in file-system order', async () => {
    await api('StartBackup', ids.he, true)
    await waitRunEnd(page, ids.he)
    // One file is gone from the source, so the next backup deletes it.
    unlinkSync(join(work, 'מקור', 'תיקייה', 'מסמך-02.bin'))
    const target = join(work, 'שחזור', 'כאן')
    mkdirSync(join(target, 'תיקייה'), { recursive: true })
    writeFileSync(join(target, 'תיקייה', 'מסמך-00.bin'), 'different')
    for (const lang of LANGUAGES) {
      await show(lang, ids.he, 'settings')
      await inOrder(byTestId('dest-actual'), ['יעד', 'גיבויים', 'מסמכים', 'נוכחי'], `${lang}: actual folder`)
      await page.locator('[data-tab="dashboard"]').click()
      await byTestId('preview-button').click()
      await byTestId('plan-deletes').waitFor()
      await inOrder(byTestId('plan-deletes').locator('li').first(), ['תיקייה', 'מסמך-02'], `${lang}: planned deletion`)
      await byTestId('plan-close').click()
      await byTestId('restore-button').click()
      await page.locator('.restore-row[data-name="תיקייה"]').waitFor()
      await page.locator('.restore-row[data-name="תיקייה"] [data-testid="restore-check"]').check()
      await byTestId('target-other').check()
      await byTestId('target-folder').fill(target)
      await byTestId('restore-preview-button').click()
      await byTestId('restore-replaced-list').waitFor()
      await inOrder(byTestId('restore-target'), ['שחזור', 'כאן'], `${lang}: restore target`)
      await inOrder(byTestId('restore-replaced-list').locator('li').first(), ['תיקייה', 'מסמך-00'], `${lang}: replaced file`)
      await page.screenshot({ path: join(ARTIFACTS, `${lang}-hebrew-restore-preview.png`) })
      await byTestId('restore-close').click()
    }
  })

  it('keeps the last run in view while a run goes, and tells a cancel from a failure', async () => {
    await api('StartBackup', ids.slow, true)
    await waitRunEnd(page, ids.slow, 60000)
    await eventually(async () => assert.equal((await api('GetRuns', ids.slow))[0].status, 'success'))
    const first = (await api('GetRuns', ids.slow))[0]
    writeFileSync(join(work, 'slow', 'slow-00.bin'), randomBytes(64 * KB))
    for (let i = 10; i < 16; i++) writeFileSync(join(work, 'slow', `slow-${i}.bin`), randomBytes(64 * KB))
    await show('he', ids.slow)
    await byTestId('run-button').click()
    await byTestId('transfer').waitFor()
    await eventually(async () => assert.ok((await api('GetRuns', ids.slow))[0].status === 'running'))
    // While the run goes the latest run is the one that ended, not zeros.
    await eventually(async () => assert.equal(await textOf('latest-copied'), String(first.filesCopied)))
    await page.waitForTimeout(1500)
    await byTestId('run-button').click()
    await waitRunEnd(page, ids.slow)
    await eventually(async () => assert.equal((await api('GetRuns', ids.slow))[0].status, 'cancelled'))
    for (const lang of LANGUAGES) {
      await show(lang, ids.slow, 'log')
      await byTestId('log-row').first().waitFor()
      // Files in flight at the cancel are not failures.
      const failed = await page.locator('[data-filter="failed"] span').innerText()
      assert.equal(failed.trim(), '0', `${lang}: no failed transfers after a cancel`)
      await byTestId('log-cancelled').waitFor()
      // The counter counts runs and files, not messages.
      const counter = await textOf('log-counter')
      const files = await page.evaluate(() => [...document.querySelectorAll('[data-testid="log-row"]')].filter((r) => !r.querySelector('.ic-info')).length)
      const words = lang === 'he' ? /^הרצות: 2 · קבצים: (\d+)$/ : /^Runs: 2 · Files: (\d+)$/
      assert.match(counter, words, `${lang}: counter ${counter}`)
      assert.equal(Number(counter.match(words)[1]), files, `${lang}: counter counts files only`)
      // A local backup's paths are not remote.
      assert.equal(await textOf('log-path-title'), lang === 'he' ? 'נתיב' : 'Path')
      // The program's own message rows read in the interface's language.
      const messages = await page.locator('[data-testid="log-row"]:has(.ic-info) td:nth-child(2)').allInnerTexts()
      assert.ok(messages.length > 0)
      if (lang === 'he') for (const m of messages) assert.doesNotMatch(m, /[a-z]{3,}/, `Hebrew message row: ${m}`)
      else assert.ok(messages.some((m) => /^Plan: \d+ to copy, \d+ to delete$/.test(m)), `English plan row: ${messages}`)
      await page.screenshot({ path: join(ARTIFACTS, `${lang}-cancelled-log.png`) })
    }
  })

  it('shows a restore from a frozen version as a restore, not as its last backup', async () => {
    const before = await api('GetRuns', ids.he)
    const backup = before.find((r) => r.status === 'success')
    await api('ForkBranch', ids.he, 'אביב', '', 'נוכחי')
    const job = (await api('ListJobs')).find((j) => j.branches.some((b) => b.id === ids.he))
    const frozen = job.branches.find((b) => b.status === 'frozen')
    // The job carries on in its active version.
    ids.he = job.branches.find((b) => b.status === 'active').id
    await show('en', frozen.id)
    const lastSuccess = await byTestId('last-success').locator('time').getAttribute('datetime')
    const copied = await textOf('latest-copied')
    assert.equal(copied, String(backup.filesCopied))
    await api('StartRestore', { branchId: frozen.id, paths: ['תיקייה'], target: join(work, 'restored'), conflict: 'replace' })
    await eventually(async () => assert.equal((await api('GetRuns', frozen.id))[0].status, 'success'))
    for (const lang of LANGUAGES) {
      await show(lang, frozen.id)
      await byTestId('latest-restore').waitFor()
      assert.equal(await textOf('latest-copied'), copied, `${lang}: the latest backup's counts stay`)
      assert.equal(await byTestId('last-success').locator('time').getAttribute('datetime'), lastSuccess, `${lang}: the last backup stays`)
      assert.match(await textOf('latest-restore'), lang === 'he' ? /שוחזרו: 3/ : /Restored: 3/)
    }
  })

  it('says why a job without a source cannot start and offers none of its actions', async () => {
    const job = await api('CreateJob', 'Empty')
    const id = job.branches.find((b) => b.status === 'active').id
    for (const lang of LANGUAGES) {
      await show(lang, id)
      for (const button of ['run-button', 'preview-button', 'fork-button', 'restore-button']) {
        assert.equal(await byTestId(button).isDisabled(), true, `${lang}: ${button} waits for a source`)
        assert.equal(await byTestId(button).getAttribute('aria-describedby'), 'not-ready-reason')
      }
      assert.match(await textOf('not-ready'), lang === 'he' ? /תיקיית מקור/ : /source folder/)
    }
    await show('en', ids.he)
    assert.equal(await byTestId('not-ready').count(), 0)
    assert.equal(await byTestId('run-button').isDisabled(), false)
    // The fork dialog says what a frozen version is and proposes a name of its own.
    await byTestId('fork-button').click()
    await byTestId('fork-explain').waitFor()
    assert.notEqual(await byTestId('fork-name').inputValue(), 'מסמכים')
    await page.keyboard.press('Escape')
    await api('DeleteJob', job.id)
  })

  it('lays out the header and the log at 900x600 and at the window minimum 960x600', async () => {
    const branch = await api('GetBranch', ids.slow)
    await api('UpdateBranch', { ...branch, description: 'Weekly copy of the working folders before the review' })
    for (const [w, h] of [
      [900, 600],
      [960, 600],
    ]) {
      await page.setViewportSize({ width: w, height: h })
      for (const lang of LANGUAGES) {
        await show(lang, ids.slow)
        const what = `${lang} ${w}x${h}`
        const title = await byTestId('detail-title').evaluate((el) => ({ w: el.clientWidth, sw: el.scrollWidth }))
        assert.ok(title.w >= 30 && title.sw <= title.w + 1, `${what}: title drawn whole (${JSON.stringify(title)})`)
        const desc = await page.locator('.detail-header .description').first().evaluate((el) => el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight || '16'))
        assert.ok(desc <= 2.2, `${what}: description in at most two lines (${desc})`)
        const panel = await page.locator('.detail-panel').boundingBox()
        for (const box of await page.locator('.detail-header .actions button').evaluateAll((bs) => bs.map((b) => b.getBoundingClientRect().toJSON()))) {
          assert.ok(box.left >= panel.x + 8 && box.right <= panel.x + panel.width - 8, `${what}: header button clear of the edges`)
        }
        await page.locator('[data-tab="log"]').click()
        await byTestId('log-row').first().waitFor()
        const scroll = await byTestId('log-scroll').evaluate((el) => ({ w: el.clientWidth, sw: el.scrollWidth }))
        assert.ok(scroll.sw <= scroll.w + 1, `${what}: the log fits its panel (${JSON.stringify(scroll)})`)
        const cut = await page.locator('[data-testid="log-time"]').evaluateAll((cells) => cells.filter((c) => c.scrollWidth > c.clientWidth).length)
        assert.equal(cut, 0, `${what}: log times drawn whole`)
        await page.screenshot({ path: join(ARTIFACTS, `${lang}-${w}x${h}-log-narrow.png`) })
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 })
  })

  it('keeps the controls still when a notice comes, holds it while hovered and drops it with another job', async () => {
    await show('he', ids.he)
    const before = await byTestId('run-button').boundingBox()
    await api('StartBackup', ids.he, true)
    await byTestId('run-notice').waitFor()
    assert.deepEqual(await byTestId('run-button').boundingBox(), before, 'the notice moved Start')
    // Over the pointer the notice stays past its fading time (15 s).
    await byTestId('run-notice').hover()
    await page.waitForTimeout(16000)
    assert.equal(await byTestId('run-notice').count(), 1, 'a hovered notice stays')
    await page.mouse.move(0, 0)
    // Another job's page has no notice of this one's run.
    await page.locator(`.branch-entry[data-branch-id="${ids.slow}"]`).click()
    await eventually(async () => assert.equal(await byTestId('run-notice').count(), 0))
  })

  it('labels the SFTP fields, keeps the sign-in choice still and reads Hebrew ranges in order', async () => {
    for (const lang of LANGUAGES) {
      await show(lang, ids.slow, 'settings')
      await byTestId('dest-sftp').check()
      for (const id of ['sftp-host', 'sftp-port', 'sftp-user', 'sftp-password', 'sftp-path']) {
        const label = page.locator(`label[for="${id}"]`)
        assert.equal(await label.isVisible(), true, `${lang}: ${id} has a visible label`)
        assert.ok((await label.innerText()).trim().length > 0)
      }
      const key = await byTestId('sftp-auth-key').boundingBox()
      await byTestId('sftp-auth-key').check()
      assert.deepEqual(await byTestId('sftp-auth-key').boundingBox(), key, `${lang}: choosing Key file moves nothing above it`)
      assert.equal(await page.locator('label[for="sftp-key-path"]').isVisible(), true)
      const range = await drawnOrder(byTestId('workers-label'), ['1', '5'])
      assert.ok(range[0] < range[1], `${lang}: 1–5 reads from 1 (${range})`)
      const kinds = await drawnOrder(byTestId('sftp-key-hint'), ['Ed25519', 'ECDSA', 'RSA'])
      const wanted = lang === 'he' ? kinds[0] > kinds[1] && kinds[1] > kinds[2] : kinds[0] < kinds[1] && kinds[1] < kinds[2]
      assert.ok(wanted, `${lang}: key kinds in reading order (${kinds})`)
      await page.screenshot({ path: join(ARTIFACTS, `${lang}-sftp-fields.png`) })
    }
  })

  it('proposes a whole export path in the browser program, says where it went and that an import happened', async () => {
    const home = process.env.HOME
    for (const lang of LANGUAGES) {
      await show(lang, ids.slow)
      await page.locator('.app-header button', { hasText: lang === 'he' ? 'ייצוא' : 'Export' }).click()
      await byTestId('shell-dialog-path').waitFor()
      const proposed = await byTestId('shell-dialog-path').inputValue()
      assert.ok(proposed.startsWith(`${home}/`) && proposed.endsWith('/backup-config.json'), `${lang}: proposed ${proposed}`)
      const file = join(work, `export-${lang}.json`)
      await byTestId('shell-dialog-path').fill(file)
      await byTestId('shell-dialog-ok').click()
      await eventually(async () => assert.ok((await textOf('status-line')).includes(file), `${lang}: the status line names the file`))
      await page.locator('.app-header button', { hasText: lang === 'he' ? 'ייבוא' : 'Import' }).click()
      await byTestId('shell-dialog-path').fill(file)
      await byTestId('shell-dialog-ok').click()
      // The preview comes first; doubles are imported on purpose here.
      await byTestId('import-skip-existing').uncheck()
      await byTestId('import-confirm').click()
      await eventually(async () => assert.equal(await textOf('status-line'), lang === 'he' ? 'ההגדרות יובאו' : 'Settings imported'))
    }
    // The imported doubles go again.
    const mine = new Set(Object.values(ids))
    for (const job of await api('ListJobs')) {
      if (!job.branches.some((b) => mine.has(b.id))) await api('DeleteJob', job.id)
    }
  })

  it('shows the jobs an import would add before adding any, and skips those already here', async () => {
    const slow = (await api('ListJobs')).flatMap((j) => j.branches).find((b) => b.id === ids.slow)
    const jobCount = async () => (await api('ListJobs')).length
    for (const lang of LANGUAGES) {
      const fresh = `Photos-${lang}`
      const file = join(work, `import-${lang}.json`)
      writeFileSync(file, JSON.stringify({
        version: 1,
        jobs: [
          { branches: [{ projectName: slow.projectName, destRoot: slow.destRoot, sourcePath: slow.sourcePath }] },
          { branches: [{ projectName: fresh, destRoot: join(work, 'photos'), sourcePath: join(work, 'slow') }] },
        ],
      }))
      await show(lang, ids.slow)
      const before = await jobCount()
      const openPreview = async () => {
        await page.locator('.app-header button', { hasText: lang === 'he' ? 'ייבוא' : 'Import' }).click()
        await byTestId('shell-dialog-path').fill(file)
        await byTestId('shell-dialog-ok').click()
        await byTestId('import-jobs').waitFor()
      }
      await openPreview()
      const rows = byTestId('import-job')
      assert.equal(await rows.count(), 2)
      assert.equal(await rows.nth(0).getAttribute('data-name'), slow.projectName)
      assert.equal(await rows.nth(0).getAttribute('data-already-here'), 'true')
      assert.equal((await rows.nth(0).locator('[data-testid="import-job-mark"]').innerText()).trim(), lang === 'he' ? 'כבר קיים כאן' : 'Already here')
      assert.equal(await rows.nth(1).getAttribute('data-name'), fresh)
      assert.equal(await rows.nth(1).getAttribute('data-already-here'), 'false')
      assert.equal((await rows.nth(1).locator('[data-testid="import-job-mark"]').innerText()).trim(), lang === 'he' ? 'חדש' : 'New')
      assert.equal(await byTestId('import-skip-existing').isChecked(), true, `${lang}: skipping is proposed`)
      assert.ok((await textOf('import-count')).endsWith(' 1'), `${lang}: ${await textOf('import-count')}`)
      await byTestId('import-skip-existing').uncheck()
      assert.ok((await textOf('import-count')).endsWith(' 2'))
      await byTestId('import-skip-existing').check()
      await page.screenshot({ path: join(ARTIFACTS, `${lang}-import-preview.png`) })
      // A cancel adds nothing.
      await byTestId('import-cancel').click()
      await byTestId('import-jobs').waitFor({ state: 'detached' })
      assert.equal(await jobCount(), before)

      await openPreview()
      await byTestId('import-confirm').click()
      await eventually(async () => assert.equal(await textOf('status-line'), lang === 'he' ? 'ההגדרות יובאו' : 'Settings imported'))
      const jobs = await api('ListJobs')
      assert.equal(jobs.length, before + 1, `${lang}: only the new job is added`)
      const names = jobs.map((j) => j.branches.find((b) => b.status === 'active').projectName)
      assert.equal(names.filter((n) => n === slow.projectName).length, 1, `${lang}: the job already here is not doubled`)
      await page.locator('.branch-entry', { hasText: fresh }).first().waitFor()
      const added = jobs.find((j) => j.branches.some((b) => b.projectName === fresh))
      await api('DeleteJob', added.id)
    }
  })

  it("lets the browser program walk the folders from the field's value", async () => {
    const source = join(work, 'slow')
    for (const lang of LANGUAGES) {
      await show(lang, ids.slow, 'settings')
      await byTestId('dest-local').check()
      await byTestId('source-path').fill(source)
      await page.locator('.field-row', { has: byTestId('source-path') }).locator('button').click()
      await byTestId('shell-dialog-folders').waitFor()
      assert.equal(await byTestId('shell-dialog-path').inputValue(), source)
      assert.equal(await textOf('shell-dialog-listed'), source, `${lang}: starts at the field's folder`)
      await byTestId('shell-dialog-folders').locator('[data-name=".."]').click()
      await eventually(async () => assert.equal(await byTestId('shell-dialog-path').inputValue(), work))
      await byTestId('shell-dialog-folders').locator('[data-name="מקור"]').click()
      await eventually(async () => assert.equal(await byTestId('shell-dialog-path').inputValue(), join(work, 'מקור')))
      await byTestId('shell-dialog-folders').locator('[data-name="תיקייה"]').waitFor()
      await page.screenshot({ path: join(ARTIFACTS, `${lang}-folder-picker.png`) })
      await byTestId('shell-dialog-ok').click()
      await eventually(async () => assert.equal(await byTestId('source-path').inputValue(), join(work, 'מקור')))
    }
  })

  it('logged no errors in the page', () => {
    assert.deepEqual(pageErrors, [])
  })
})
