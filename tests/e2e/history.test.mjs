// Browser test of keeping history: a job that keeps none is offered to turn
// it on; its runs then keep an automatic version, named by its time and
// marked; after a version the job still shows its last backup and its runs;
// the thinning preview lists every version with the rule that keeps it, in
// Hebrew and in English.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { startServer } from './lib/server.mjs'
import { launchBrowser } from './lib/browser.mjs'
import { api, eventually, makeJob, waitRunEnd } from './lib/page.mjs'

const HERE = dirname(fileURLToPath(import.meta.url))
const ARTIFACTS = join(HERE, 'artifacts')

describe('Keeping history', { timeout: 180000 }, () => {
  let server
  let browser
  let page
  let work
  let branchId
  const pageErrors = []
  const byTestId = (id) => page.locator(`[data-testid="${id}"]`)

  async function openEditor(id) {
    await page.locator(`.branch-entry[data-branch-id="${id}"]`).click()
    await page.locator(`[data-tab="settings"]`).click()
    await byTestId('history-settings').waitFor()
  }
  async function runToEnd(id) {
    await api(page, 'StartBackup', id, false)
    await waitRunEnd(page, id)
  }
  // The job and its active version (whose id changes at a fork made by hand).
  async function activeOf() {
    const jobs = await api(page, 'ListJobs')
    for (const job of jobs) {
      const active = job.branches.find((b) => b.status === 'active')
      if (job.branches.some((b) => b.id === branchId)) return { job, active }
    }
    throw new Error('no job')
  }

  before(async () => {
    mkdirSync(ARTIFACTS, { recursive: true })
    work = mkdtempSync(join(tmpdir(), 'qs-e2e-history-'))
    mkdirSync(join(work, 'src'))
    for (let i = 0; i < 5; i++) writeFileSync(join(work, 'src', `f${i}.txt`), `file ${i}`)
    server = await startServer()
    browser = await launchBrowser()
    page = browser.page
    page.on('pageerror', (err) => pageErrors.push(String(err)))
    await page.goto(server.url)
    await page.locator('.list-empty').waitFor()
    branchId = await makeJob(page, 'Photos', { source: join(work, 'src'), dest: join(work, 'dst') })
    // A new job keeps history; one from before history existed keeps none.
    const stored = await api(page, 'GetBranch', branchId)
    assert.equal(stored.keepHistory, true, 'a new job keeps history')
    await api(page, 'UpdateBranch', { ...stored, destPath: join(work, 'dst'), keepHistory: false })
    await page.reload()
    await page.locator(`.branch-entry[data-branch-id="${branchId}"]`).waitFor()
  })

  after(async () => {
    if (browser) await browser.close()
    if (server) await server.stop()
    if (work) rmSync(work, { recursive: true, force: true })
  })

  it('offers to turn history on, keeps versions and the job its history (Hebrew)', async () => {
    await openEditor(branchId)
    await byTestId('history-offer').waitFor()
    assert.equal(await byTestId('keep-history').isChecked(), false)
    await byTestId('history-turn-on').click()
    assert.equal(await byTestId('keep-history').isChecked(), true)
    assert.equal(await byTestId('history-offer').count(), 0)
    assert.equal(await byTestId('history-period').inputValue(), 'daily')
    await byTestId('history-period').selectOption('run')
    await page.screenshot({ path: join(ARTIFACTS, 'he-history-settings.png') })
    await byTestId('save-branch').click()
    await eventually(async () => {
      const stored = await api(page, 'GetBranch', branchId)
      assert.equal(stored.keepHistory, true)
      assert.equal(stored.historyPeriod, 'run')
    })

    // The first run backs up; the next one, which changes a file, keeps the
    // state before it as an automatic version.
    await runToEnd(branchId)
    writeFileSync(join(work, 'src', 'f0.txt'), 'changed')
    await runToEnd(branchId)
    let { job, active } = await activeOf()
    const automatic = job.branches.filter((b) => b.status === 'frozen' && b.automatic)
    assert.equal(automatic.length, 1, JSON.stringify(job.branches))
    assert.equal(active.id, branchId, 'the active version keeps its id')
    const entry = page.locator(`.branch-entry[data-branch-id="${automatic[0].id}"]`)
    await entry.waitFor()
    await entry.locator('[data-testid="automatic-mark"]').waitFor()
    assert.equal(await entry.locator('[data-testid="automatic-mark"]').innerText(), 'אוטומטית')
    // Named by its time: day, month and year, hours and minutes.
    assert.match(await entry.locator('.ellipsis').innerText(), /\d{1,2}\.\d{1,2}\.\d{4},? \d{1,2}:\d{2}/)

    // A version made by hand leaves the job its last backup and its runs.
    const fork = await api(page, 'ForkBranch', branchId, 'spring', '', '')
    const newActive = fork.branch.id
    await page.reload()
    await page.locator(`.branch-entry[data-branch-id="${newActive}"]`).click()
    await page.locator(`[data-tab="dashboard"]`).click()
    await eventually(async () => {
      const text = await byTestId('last-success').innerText()
      assert.notEqual(text.trim(), 'עדיין אין')
      assert.notEqual(text.trim(), '')
    })
    const runs = await api(page, 'GetRuns', newActive)
    assert.equal(runs.length, 2)
    const listed = page.locator(`.branch-entry[data-branch-id="${newActive}"]`)
    assert.notEqual(await listed.getAttribute('data-mark'), 'never')
    await page.screenshot({ path: join(ARTIFACTS, 'he-history-after-fork.png') })

    // The preview names the rule that keeps each version.
    await openEditor(newActive)
    await byTestId('thin-preview').click()
    await byTestId('thin-row').first().waitFor()
    const rows = await byTestId('thin-row').evaluateAll((els) => els.map((e) => [e.dataset.rule, e.innerText]))
    assert.equal(rows.length, 2, JSON.stringify(rows))
    const rules = rows.map((r) => r[0]).sort()
    assert.deepEqual(rules, ['manual', 'newest'])
    assert.ok(rows.some((r) => r[1].includes('נוצרה ידנית')), JSON.stringify(rows))
    await page.screenshot({ path: join(ARTIFACTS, 'he-history-preview.png') })
  })

  it('shows the setting and the preview in English', async () => {
    await api(page, 'SetLanguage', 'en')
    await page.reload()
    const { active } = await activeOf()
    await page.locator(`.branch-entry[data-branch-id="${active.id}"]`).waitFor()
    await openEditor(active.id)
    assert.equal(await byTestId('keep-history').isChecked(), true)
    const periods = await byTestId('history-period').locator('option').allInnerTexts()
    assert.deepEqual(periods, ['at every backup that changes something', 'once an hour', 'once a day', 'once a week'])
    // Rules typed but not saved are previewed: with every rule off the newest
    // automatic version and the one made by hand are still kept.
    for (const f of ['thinHours', 'thinDays', 'thinWeeks', 'thinMonths']) await byTestId('rule-' + f).fill('0')
    await byTestId('thin-preview').click()
    await eventually(async () => {
      const texts = await byTestId('thin-row').allInnerTexts()
      assert.equal(texts.length, 2)
      assert.ok(texts.some((t) => t.includes('the newest automatic one')), JSON.stringify(texts))
      assert.ok(texts.some((t) => t.includes('made by hand')), JSON.stringify(texts))
    })
    const auto = page.locator('[data-testid="automatic-mark"]').first()
    assert.equal(await auto.innerText(), 'automatic')
    await page.screenshot({ path: join(ARTIFACTS, 'en-history-preview.png') })
    assert.deepEqual(pageErrors, [])
  })
})
