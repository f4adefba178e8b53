// Browser test of the way back: a new user browses a frozen version, selects
// a folder and a file, previews, restores into another folder and finds the
// files there with their times; the same again in Hebrew, right to left,
// with a file that already exists at the target kept beside the restored
// copy, opened this time from the version's own button in the backup list.
// The backup itself must stay byte for byte as it was. The dashboard's
// Preview shows the next backup's plan without running it.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, statSync, utimesSync, existsSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, dirname, relative } from 'node:path'
import { fileURLToPath } from 'node:url'
import { startServer } from './lib/server.mjs'
import { launchBrowser } from './lib/browser.mjs'
import { api as callInPage, eventually } from './lib/page.mjs'

const HERE = dirname(fileURLToPath(import.meta.url))
const ARTIFACTS = join(HERE, 'artifacts')
const STORED = new Date('2023-04-05T06:07:08Z') // the source files' time

let server
let browser
let page
let work
let src
const consoleErrors = []

const byTestId = (id) => page.locator(`[data-testid="${id}"]`)

// Commands from inside the page, with its session.
const api = (name, ...args) => callInPage(page, name, ...args)

// path -> content and time of every file below root.
function snapshot(root) {
  const out = {}
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name)
      if (e.isDirectory()) walk(p)
      else out[relative(root, p)] = `${readFileSync(p, 'base64')} @${statSync(p).mtimeMs}`
    }
  }
  walk(root)
  return out
}

// Opens the restore dialog of the version with this label, selects the
// folder "reports" and the file "notes.txt", restores into target with the
// conflict choice, and waits for the outcome. fromList: opened with the
// version's own button in the backup list while another version is shown.
async function restoreJourney({ label, target, conflict, texts, fromList = false }) {
  if (fromList) {
    await page.locator('.branch-entry[data-status="active"]').click()
    const row = page.locator('.branch-row', { has: page.locator('.branch-entry', { hasText: label }) })
    await row.hover()
    await page.screenshot({ path: join(ARTIFACTS, `${texts.shot}-list-restore.png`) })
    await row.locator('[data-testid="entry-restore"]').click()
  } else {
    await page.locator('.branch-entry', { hasText: label }).first().click()
    await byTestId('restore-button').click()
  }
  await byTestId('restore-list').waitFor()
  await page.locator('.restore-row[data-name="reports"]').waitFor()
  // Folders first, then files.
  const names = await page.locator('.restore-row').evaluateAll((rows) => rows.map((r) => r.dataset.name))
  assert.deepEqual(names, ['reports', 'notes.txt', 'todo.txt'])
  // Into the folder, the name filter, and back up.
  await page.locator('.restore-row[data-name="reports"] [data-testid="restore-open"]').click()
  await page.locator('.restore-row[data-name="q1.csv"]').waitFor()
  await byTestId('restore-filter').fill('Q2')
  await eventually(async () => assert.deepEqual(await page.locator('.restore-row').evaluateAll((r) => r.map((x) => x.dataset.name)), ['q2.csv']))
  await byTestId('restore-up').click()
  await page.locator('.restore-row[data-name="notes.txt"]').waitFor()
  await page.locator('.restore-row[data-name="reports"] [data-testid="restore-check"]').check()
  await page.locator('.restore-row[data-name="notes.txt"] [data-testid="restore-check"]').check()
  assert.match(await byTestId('restore-selected').innerText(), /2/)
  assert.equal(await byTestId('restore-confirm').isDisabled(), true, 'nothing runs before a preview')

  await byTestId('target-other').check()
  await byTestId('target-browse').click()
  await byTestId('shell-dialog-path').fill(target)
  await byTestId('shell-dialog-ok').click()
  await eventually(async () => assert.equal(await byTestId('target-folder').inputValue(), target))
  await byTestId(conflict).check()
  await byTestId('restore-preview-button').click()
  await byTestId('restore-preview').waitFor()
  const preview = await byTestId('restore-preview').innerText()
  assert.match(preview, texts.files)
  await page.screenshot({ path: join(ARTIFACTS, `${texts.shot}-restore-preview.png`) })
  assert.equal(existsSync(join(target, 'reports')), false, 'a preview writes nothing')

  await byTestId('restore-confirm').click()
  await byTestId('restore-result').waitFor({ timeout: 30000 })
  assert.match(await byTestId('restore-result').innerText(), texts.done)
  await page.screenshot({ path: join(ARTIFACTS, `${texts.shot}-restore-done.png`) })
  await byTestId('restore-close').click()
  await page.locator('.modal').waitFor({ state: 'detached' })
}

describe('Restore from a version', { timeout: 240000 }, () => {
  before(async () => {
    mkdirSync(ARTIFACTS, { recursive: true })
    work = mkdtempSync(join(tmpdir(), 'qs-e2e-restore-'))
    src = join(work, 'source')
    const files = { 'notes.txt': 'notes v1', 'todo.txt': 'todo', 'reports/q1.csv': 'a,b\n1,2\n', 'reports/q2.csv': 'c,d\n3,4\n' }
    for (const [rel, text] of Object.entries(files)) {
      mkdirSync(dirname(join(src, rel)), { recursive: true })
      writeFileSync(join(src, rel), text)
      utimesSync(join(src, rel), STORED, STORED)
    }
    server = await startServer()
    browser = await launchBrowser()
    page = browser.page
    page.on('console', (msg) => {
      if (msg.type() === 'error') consoleErrors.push(msg.text())
    })
    page.on('pageerror', (err) => consoleErrors.push(String(err)))
    await page.goto(server.url)
    await page.locator('.list-empty').waitFor()

    // A job with one backup, then a fork that freezes it as "spring".
    const job = await api('CreateJob', 'Docs')
    const id = job.branches[0].id
    const branch = await api('GetBranch', id)
    await api('UpdateBranch', { ...branch, sourcePath: src, destType: 'local', destPath: join(work, 'dest') })
    await api('StartBackup', id, true)
    await eventually(async () => assert.equal((await api('GetRuns', id))[0].status, 'success'))
    await api('ForkBranch', id, 'spring', '', 'נוכחי')
    // The source changes after the fork.
    writeFileSync(join(src, 'notes.txt'), 'notes v2, edited later')
    await api('SetLanguage', 'en')
    await page.reload()
    await page.locator('.branch-entry[data-status="frozen"]').waitFor()
  })

  after(async () => {
    if (browser) await browser.close()
    if (server) await server.stop()
    if (work) rmSync(work, { recursive: true, force: true })
  })

  it('previews the next backup from the dashboard without running it', async () => {
    // The job's earlier runs stay with its active version after a fork.
    const activeId = await page.locator('.branch-entry[data-status="active"]').getAttribute('data-branch-id')
    const before = (await api('GetRuns', activeId)).length
    await page.locator('.branch-entry[data-status="active"]').click()
    await byTestId('preview-button').click()
    await byTestId('backup-plan').waitFor()
    // The fork shares the files with the current folder, times and all: only
    // the file changed since the fork is planned.
    assert.match(await byTestId('plan-copy').innerText(), /^1$/)
    assert.equal(await byTestId('plan-delete').innerText(), '0')
    await page.screenshot({ path: join(ARTIFACTS, 'en-backup-preview.png') })
    await byTestId('plan-close').click()
    await page.locator('.modal').waitFor({ state: 'detached' })
    const runs = await api('GetRuns', activeId)
    assert.equal(runs.length, before, 'a preview runs nothing')
  })

  it('restores a folder and a file from the frozen version into another folder (English)', async () => {
    const dest = join(work, 'dest')
    const before = snapshot(dest)
    const target = join(work, 'restored-en')
    await restoreJourney({
      label: 'spring',
      target,
      conflict: 'conflict-replace',
      texts: { files: /Files to write: 3/, done: /Restore finished: 3 files/, shot: 'en' },
    })
    assert.equal(readFileSync(join(target, 'notes.txt'), 'utf8'), 'notes v1')
    assert.equal(readFileSync(join(target, 'reports/q2.csv'), 'utf8'), 'c,d\n3,4\n')
    assert.equal(statSync(join(target, 'reports/q1.csv')).mtime.toISOString(), STORED.toISOString())
    assert.equal(existsSync(join(target, 'todo.txt')), false)
    assert.deepEqual(snapshot(dest), before, 'the backup is unchanged')
    // The restore is in the version's history, with its own log.
    await page.locator('[data-tab="log"]').click()
    await eventually(async () => assert.match(await byTestId('run-select').innerText(), /Restore · /))
    await byTestId('log-table').waitFor()
  })

  it('does the same in Hebrew, right to left, keeping an existing file beside the restored one', async () => {
    await api('SetLanguage', 'he')
    await page.reload()
    await page.locator('.branch-entry[data-status="frozen"]').waitFor()
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl')
    const dest = join(work, 'dest')
    const before = snapshot(dest)
    const target = join(work, 'restored-he')
    mkdirSync(target)
    writeFileSync(join(target, 'notes.txt'), 'mine, do not touch')
    await restoreJourney({
      label: 'spring',
      target,
      conflict: 'conflict-keep',
      texts: { files: /קבצים לכתיבה: 3/, done: /השחזור הסתיים: 3/, shot: 'he' },
      fromList: true,
    })
    assert.equal(readFileSync(join(target, 'notes.txt'), 'utf8'), 'mine, do not touch')
    assert.equal(readFileSync(join(target, 'notes (restored).txt'), 'utf8'), 'notes v1')
    assert.equal(statSync(join(target, 'notes (restored).txt')).mtime.toISOString(), STORED.toISOString())
    assert.equal(readFileSync(join(target, 'reports/q1.csv'), 'utf8'), 'a,b\n1,2\n')
    assert.deepEqual(snapshot(dest), before, 'the backup is unchanged')
    assert.deepEqual(consoleErrors, [])
  })

  it('restores names as stored (a backslash, bytes that are not UTF-8) and asks again when the target changed since the preview', async () => {
    // "bad\xFF.txt": a name that is not valid UTF-8.
    const badName = Buffer.concat([Buffer.from('bad'), Buffer.from([0xff]), Buffer.from('.txt')])
    writeFileSync(Buffer.concat([Buffer.from(`${src}/`), badName]), 'not utf-8')
    writeFileSync(join(src, 'a\\b'), 'backslash file')
    mkdirSync(join(src, 'a'), { recursive: true })
    writeFileSync(join(src, 'a', 'b'), 'the other file')
    await api('SetLanguage', 'en')
    await page.reload()
    const active = page.locator('.branch-entry[data-status="active"]')
    const id = await active.getAttribute('data-branch-id')
    const runs = (await api('GetRuns', id)).length
    await api('StartBackup', id, true)
    await eventually(async () => {
      const all = await api('GetRuns', id)
      assert.equal(all.length, runs + 1)
      assert.equal(all[0].status, 'success')
    })
    await active.click()
    await byTestId('restore-button').click()
    await page.locator('.restore-row[data-name="a\\\\b"]').waitFor()
    const bad = page.locator('.restore-row[data-bytes]')
    assert.equal(await bad.count(), 1)
    assert.equal(await bad.getAttribute('data-name'), 'bad\uFFFD.txt')
    await page.locator('.restore-row[data-name="a\\\\b"] [data-testid="restore-check"]').check()
    await bad.locator('[data-testid="restore-check"]').check()
    const target = join(work, 'restored-names')
    await byTestId('target-other').check()
    await byTestId('target-folder').fill(target)
    await byTestId('conflict-replace').check()
    await byTestId('restore-preview-button').click()
    await byTestId('restore-preview').waitFor()
    assert.match(await byTestId('restore-preview').innerText(), /Files to write: 2/)
    assert.equal(await byTestId('restore-replaced').innerText(), '0')

    // A file appears at the target after the preview: the start stops and
    // the new preview is shown, to be confirmed again.
    mkdirSync(target, { recursive: true })
    writeFileSync(join(target, 'a\\b'), 'appeared after the preview')
    await byTestId('restore-confirm').click()
    await byTestId('restore-renewed').waitFor()
    assert.match(await byTestId('restore-renewed').innerText(), /changed since the preview/)
    assert.equal(await byTestId('restore-replaced').innerText(), '1')
    assert.equal(readFileSync(join(target, 'a\\b'), 'utf8'), 'appeared after the preview')
    await page.screenshot({ path: join(ARTIFACTS, 'en-restore-renewed.png') })

    await byTestId('restore-confirm').click()
    await byTestId('restore-result').waitFor({ timeout: 30000 })
    assert.match(await byTestId('restore-result').innerText(), /Restore finished: 2 files/)
    assert.equal(readFileSync(join(target, 'a\\b'), 'utf8'), 'backslash file')
    const names = readdirSync(target, { encoding: 'buffer' }).map((n) => n.toString('hex')).sort()
    assert.deepEqual(names, [Buffer.from('a\\b').toString('hex'), badName.toString('hex')].sort())
    assert.equal(readFileSync(Buffer.concat([Buffer.from(`${target}/`), badName]), 'utf8'), 'not utf-8')
    assert.equal(existsSync(join(target, 'a')), false, 'a/b is another file')
    await byTestId('restore-close').click()
    assert.deepEqual(consoleErrors, [])
  })
})
