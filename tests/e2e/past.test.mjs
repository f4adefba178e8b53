// Browser test of finding a file's past: a job that keeps a version before
// every run that changes something; a file is changed, kept the same, then
// deleted at the source. From the restore browser (a folder, and a search
// over the whole version) the user sees every version that holds it, the
// versions with the same copy together, and restores the earliest copy
// into another folder; the state on a date opens the newest version at or
// before it; the comparison with the source lists the deleted file, to be
// restored from. In Hebrew and in English.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync, utimesSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { startServer } from './lib/server.mjs'
import { launchBrowser } from './lib/browser.mjs'
import { api, eventually, makeJob, waitRunEnd } from './lib/page.mjs'

const HERE = dirname(fileURLToPath(import.meta.url))
const ARTIFACTS = join(HERE, 'artifacts')

describe("A file's past", { timeout: 240000 }, () => {
  let server
  let browser
  let page
  let work
  let branchId
  let versions // frozen versions, newest first
  const pageErrors = []
  const byTestId = (id) => page.locator(`[data-testid="${id}"]`)

  function write(rel, text, seconds) {
    const p = join(work, 'src', rel)
    mkdirSync(dirname(p), { recursive: true })
    writeFileSync(p, text)
    utimesSync(p, seconds, seconds)
  }
  async function runToEnd() {
    await api(page, 'StartBackup', branchId, false)
    await waitRunEnd(page, branchId)
  }
  async function openRestoreOf(id) {
    const row = page.locator('.branch-row', { has: page.locator(`.branch-entry[data-branch-id="${id}"]`) })
    await row.locator('[data-testid="entry-restore"]').click()
    await byTestId('restore-list').waitFor()
  }
  async function restoreInto(target, done) {
    await byTestId('target-other').check()
    await byTestId('target-folder').fill(target)
    await byTestId('restore-preview-button').click()
    await byTestId('restore-preview').waitFor()
    await byTestId('restore-confirm').click()
    await byTestId('restore-result').waitFor({ timeout: 30000 })
    assert.match(await byTestId('restore-result').innerText(), done)
  }
  async function pastRows() {
    await byTestId('past-row').first().waitFor()
    return byTestId('past-row').evaluateAll((rows) =>
      rows.map((r) => ({
        present: r.dataset.present,
        differs: r.dataset.differs,
        same: !!r.querySelector('[data-testid="past-same"]'),
        state: r.querySelector('[data-testid="past-state"]').innerText,
        restorable: !!r.querySelector('[data-testid="past-restore"]'),
      })),
    )
  }

  before(async () => {
    mkdirSync(ARTIFACTS, { recursive: true })
    work = mkdtempSync(join(tmpdir(), 'qs-e2e-past-'))
    write('docs/report.txt', 'first draft', 1700000000)
    write('docs/other.txt', 'o', 1700000000)
    write('top.txt', 't', 1700000000)
    server = await startServer()
    browser = await launchBrowser()
    page = browser.page
    page.on('pageerror', (err) => pageErrors.push(String(err)))
    await page.goto(server.url)
    await page.locator('.list-empty').waitFor()
    branchId = await makeJob(page, 'Papers', { source: join(work, 'src'), dest: join(work, 'dst') })
    const stored = await api(page, 'GetBranch', branchId)
    assert.equal(stored.keepHistory, true, 'a new job keeps history')
    await api(page, 'UpdateBranch', { ...stored, destPath: join(work, 'dst'), historyPeriod: 'run' })
    // The report is changed once, kept the same while another file changes,
    // then deleted: three versions before the runs that changed something.
    await runToEnd()
    write('docs/report.txt', 'second draft, longer', 1700000100)
    await runToEnd()
    write('docs/other.txt', 'oo', 1700000200)
    await runToEnd()
    rmSync(join(work, 'src', 'docs/report.txt'))
    await runToEnd()
    const jobs = await api(page, 'ListJobs')
    versions = jobs[0].branches.filter((b) => b.status === 'frozen')
    assert.equal(versions.length, 3, JSON.stringify(jobs[0].branches))
    await page.reload()
    await page.locator(`.branch-entry[data-branch-id="${versions[0].id}"]`).waitFor()
  })

  after(async () => {
    if (browser) await browser.close()
    if (server) await server.stop()
    if (work) rmSync(work, { recursive: true, force: true })
    assert.deepEqual(pageErrors, [])
  })

  it('shows the versions of a file and restores the earliest copy (Hebrew)', async () => {
    await openRestoreOf(versions[0].id)
    await page.locator('.restore-row[data-name="docs"] [data-testid="restore-open"]').click()
    await page.locator('.restore-row[data-name="report.txt"]').waitFor()
    await page.locator('.restore-row[data-name="report.txt"] [data-testid="restore-past"]').click()
    await byTestId('file-past').waitFor()
    const rows = await pastRows()
    // The current backup no longer holds it; the two newest versions hold
    // the same copy; the oldest holds the first draft.
    assert.deepEqual(
      rows.map((r) => [r.present, r.differs, r.same]),
      [['no', 'yes', false], ['yes', 'yes', true], ['yes', 'no', false]],
    )
    assert.deepEqual(rows.map((r) => r.state), ['לא בגרסה הזו', 'שונה מהגרסה שלפניה', 'העותק המוקדם ביותר'])
    assert.deepEqual(rows.map((r) => r.restorable), [false, true, true])
    assert.match(await byTestId('past-row').nth(1).innerText(), /זהה בעוד 1/)
    await page.screenshot({ path: join(ARTIFACTS, 'he-file-past.png') })

    // Restore the earliest copy: the dialog goes over to that version with
    // the file selected.
    await byTestId('past-row').nth(2).locator('[data-testid="past-restore"]').click()
    await page.locator('.restore-row[data-name="report.txt"]').waitFor()
    assert.equal(await page.locator('.restore-row[data-name="report.txt"] [data-testid="restore-check"]').isChecked(), true)
    assert.match(await byTestId('restore-selected').innerText(), /1/)
    const target = join(work, 'back-he')
    mkdirSync(target)
    await restoreInto(target, /השחזור הסתיים: 1/)
    assert.equal(readFileSync(join(target, 'docs/report.txt'), 'utf8'), 'first draft')
    await byTestId('restore-close').click()
    await page.locator('.modal').waitFor({ state: 'detached' })
  })

  it('finds the file by a search, opens the state on a date and compares with the source (English)', async () => {
    await api(page, 'SetLanguage', 'en')
    await page.reload()
    await page.locator(`.branch-entry[data-branch-id="${versions[0].id}"]`).waitFor()
    await openRestoreOf(versions[0].id)
    // A search over the whole version, letter case aside.
    await byTestId('restore-search').fill('REPORT')
    await byTestId('restore-search-button').click()
    await byTestId('search-list').waitFor()
    await eventually(async () => assert.match(await byTestId('search-summary').innerText(), /^Found: 1/))
    const found = page.locator('[data-testid="search-list"] .restore-row[data-path="docs/report.txt"]')
    await found.waitFor()
    await found.locator('[data-testid="restore-past"]').click()
    const rows = await pastRows()
    assert.deepEqual(rows.map((r) => r.state), ['not in this version', 'differs from the version before', 'the earliest copy'])
    await page.screenshot({ path: join(ARTIFACTS, 'en-file-past.png') })
    await byTestId('past-close').click()
    await byTestId('restore-back').click()
    await byTestId('restore-list').waitFor()

    // The state on a day before any backup: no version; on today: the
    // current backup.
    await byTestId('restore-date').fill('2001-01-01')
    await byTestId('restore-date').dispatchEvent('change')
    await eventually(async () => assert.match(await byTestId('restore-error').innerText(), /No version from that date/))
    const today = new Date()
    const day = `${today.getFullYear()}-${String(today.getMonth() + 1).padStart(2, '0')}-${String(today.getDate()).padStart(2, '0')}`
    await byTestId('restore-date').fill(day)
    await byTestId('restore-date').dispatchEvent('change')
    await eventually(async () => assert.match(await page.locator('#restore-title').innerText(), /Papers/))

    // The oldest version against the source now: the report is gone from
    // the source, the other file changed; the report is restored from the list.
    await byTestId('restore-close').click()
    await page.locator('.modal').waitFor({ state: 'detached' })
    await openRestoreOf(versions[2].id)
    await byTestId('restore-compare').click()
    await byTestId('compare-list').waitFor()
    const kinds = await page
      .locator('[data-testid="compare-list"] .restore-row')
      .evaluateAll((rs) => rs.map((r) => `${r.dataset.kind} ${r.dataset.path}`))
    assert.deepEqual(kinds, ['removed docs/report.txt', 'changed docs/other.txt'])
    assert.match(await byTestId('compare-summary').innerText(), /Removed from the source since 1 · Changed since 1 · Added to the source since 0/)
    await page.screenshot({ path: join(ARTIFACTS, 'en-compare.png') })
    await page.locator('[data-testid="compare-list"] .restore-row[data-path="docs/report.txt"] [data-testid="compare-check"]').check()
    const target = join(work, 'back-en')
    mkdirSync(target)
    await restoreInto(target, /Restore finished: 1 files/)
    assert.equal(readFileSync(join(target, 'docs/report.txt'), 'utf8'), 'first draft')
  })
})
