// Browser test of checking a backup: the version's "Check backup" button
// starts a check run, which reports that every file matches; after a byte
// of the backup is flipped (its size and time kept) the next check says
// which kind of problem it found; the compare-content setting is saved; a
// restore dialog shows a link as a link. In Hebrew, then in English.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readdirSync, statSync, utimesSync, symlinkSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startServer } from './lib/server.mjs'
import { launchBrowser } from './lib/browser.mjs'
import { api, eventually, makeJob, waitRunEnd } from './lib/page.mjs'

describe('Checking a backup', { timeout: 180000 }, () => {
  let server
  let browser
  let page
  let work
  let branchId
  const pageErrors = []
  const byTestId = (id) => page.locator(`[data-testid="${id}"]`)

  // The folder the backup keeps its files in (the project's current folder).
  function currentFolder() {
    const project = join(work, 'dst', 'Photos')
    const name = readdirSync(project).find((n) => !n.endsWith('.sha256'))
    return join(project, name)
  }
  async function checkToEnd() {
    await byTestId('check-button').click()
    await eventually(async () => {
      assert.equal(await api(page, 'IsCheckRunning', branchId), false)
    })
  }

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'qs-e2e-check-'))
    mkdirSync(join(work, 'src'))
    for (let i = 0; i < 4; i++) writeFileSync(join(work, 'src', `f${i}.txt`), `file ${i}`)
    symlinkSync('f0.txt', join(work, 'src', 'to-f0'))
    server = await startServer()
    browser = await launchBrowser()
    page = browser.page
    page.on('pageerror', (err) => pageErrors.push(String(err)))
    await page.goto(server.url)
    await page.locator('.list-empty').waitFor()
    branchId = await makeJob(page, 'Photos', { source: join(work, 'src'), dest: join(work, 'dst') })
    await api(page, 'StartBackup', branchId, false)
    await waitRunEnd(page, branchId)
    await page.reload()
    await page.locator(`.branch-entry[data-branch-id="${branchId}"]`).click()
  })

  after(async () => {
    if (browser) await browser.close()
    if (server) await server.stop()
    if (work) rmSync(work, { recursive: true, force: true })
  })

  it('checks the backup and names what it found (Hebrew)', async () => {
    assert.equal((await byTestId('check-button').innerText()).trim(), 'בדיקת הגיבוי')
    await checkToEnd()
    await eventually(async () => {
      assert.equal((await byTestId('check-status').innerText()).trim(), 'בדיקה: כל הקבצים תואמים לסיכומי הביקורת שלהם')
    })
    const file = join(currentFolder(), 'f2.txt')
    const st = statSync(file)
    writeFileSync(file, 'fIle 2')
    utimesSync(file, st.atime, st.mtime)
    await checkToEnd()
    await eventually(async () => {
      assert.equal((await byTestId('check-status').innerText()).trim(), 'הבדיקה מצאה בעיות: 1 השתנו')
    })
    // The check is a run of its own in the log.
    const runs = await api(page, 'GetRuns', branchId)
    assert.deepEqual(
      runs.filter((r) => r.kind === 'check').map((r) => r.status),
      ['partial', 'success'],
    )
    writeFileSync(file, 'file 2')
    utimesSync(file, st.atime, st.mtime)
  })

  it('shows the button, the setting and a link in English', async () => {
    await api(page, 'SetLanguage', 'en')
    await page.reload()
    await page.locator(`.branch-entry[data-branch-id="${branchId}"]`).click()
    assert.equal((await byTestId('check-button').innerText()).trim(), 'Check backup')
    await checkToEnd()
    await eventually(async () => {
      assert.equal((await byTestId('check-status').innerText()).trim(), 'Check: every file matches its checksum')
    })
    await page.locator('[data-tab="settings"]').click()
    await byTestId('compare-content').check()
    await byTestId('save-branch').click()
    await eventually(async () => {
      assert.equal((await api(page, 'GetBranch', branchId)).compareContent, true)
    })
    await byTestId('restore-button').click()
    await byTestId('restore-link').first().waitFor()
    const kind = (await byTestId('restore-link-kind').first().innerText()).trim()
    assert.equal(kind, 'Link → f0.txt')
    assert.deepEqual(pageErrors, [])
  })
})
