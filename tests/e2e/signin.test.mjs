// Browser test of the SFTP sign-in choice in the job editor: a key file
// picked through the file dialog, with a passphrase, is saved, survives a
// reload, and only the chosen way's fields are shown, in the right-to-left
// page as well.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { startServer } from './lib/server.mjs'
import { launchBrowser } from './lib/browser.mjs'
import { api, eventually } from './lib/page.mjs'

const HERE = dirname(fileURLToPath(import.meta.url))
const ARTIFACTS = join(HERE, 'artifacts')

describe('Signing in to an SFTP server', { timeout: 180000 }, () => {
  let server
  let browser
  let page
  let work
  let branchId
  const pageErrors = []

  const byTestId = (id) => page.locator(`[data-testid="${id}"]`)
  async function openEditor() {
    await page.locator(`.branch-entry[data-branch-id="${branchId}"]`).click()
    await page.locator(`[data-tab="settings"]`).click()
    await byTestId('dest-sftp').waitFor()
  }
  // Which of the sign-in fields the editor shows.
  async function shown() {
    const out = {}
    for (const id of ['sftp-password', 'sftp-key-path', 'sftp-key-browse', 'sftp-passphrase', 'sftp-agent-hint']) {
      out[id] = await byTestId(id).isVisible()
    }
    return out
  }

  before(async () => {
    mkdirSync(ARTIFACTS, { recursive: true })
    work = mkdtempSync(join(tmpdir(), 'qs-e2e-signin-'))
    mkdirSync(join(work, 'src'))
    mkdirSync(join(work, '.ssh'))
    writeFileSync(join(work, '.ssh', 'id_ed25519'), 'a key file the dialog picks\n')
    server = await startServer()
    browser = await launchBrowser()
    page = browser.page
    page.on('pageerror', (err) => pageErrors.push(String(err)))
    await page.goto(server.url)
    await page.locator('.list-empty').waitFor()
    const job = await api(page, 'CreateJob', 'Server')
    branchId = job.branches.find((b) => b.status === 'active').id
    await page.reload()
    await page.locator(`.branch-entry[data-branch-id="${branchId}"]`).waitFor()
  })

  after(async () => {
    if (browser) await browser.close()
    if (server) await server.stop()
    if (work) rmSync(work, { recursive: true, force: true })
  })

  it('shows only the fields of the chosen way', async () => {
    await openEditor()
    await byTestId('dest-sftp').check()
    assert.equal(await byTestId('sftp-auth-password').isChecked(), true)
    const cases = [
      ['sftp-auth-key', { 'sftp-password': false, 'sftp-key-path': true, 'sftp-key-browse': true, 'sftp-passphrase': true, 'sftp-agent-hint': false }],
      ['sftp-auth-agent', { 'sftp-password': false, 'sftp-key-path': false, 'sftp-key-browse': false, 'sftp-passphrase': false, 'sftp-agent-hint': true }],
      ['sftp-auth-password', { 'sftp-password': true, 'sftp-key-path': false, 'sftp-key-browse': false, 'sftp-passphrase': false, 'sftp-agent-hint': false }],
    ]
    for (const [radio, want] of cases) {
      await byTestId(radio).check()
      assert.deepEqual(await shown(), want, radio)
    }
    // Right to left: the first way (password) is drawn right of the last.
    assert.equal(await page.locator('html').getAttribute('dir'), 'rtl')
    const first = await byTestId('sftp-auth-password').boundingBox()
    const last = await byTestId('sftp-auth-agent').boundingBox()
    assert.ok(first.x > last.x, `password at ${first.x}, agent at ${last.x}`)
  })

  it('keeps a key file picked with the dialog and its passphrase after a reload, never showing the passphrase', async () => {
    const keyPath = join(work, '.ssh', 'id_ed25519')
    await byTestId('sftp-host').fill('127.0.0.1')
    await byTestId('sftp-user').fill('backup')
    await byTestId('sftp-auth-key').check()
    await byTestId('sftp-key-browse').click()
    await byTestId('shell-dialog-path').waitFor()
    await byTestId('shell-dialog-path').fill(keyPath)
    await byTestId('shell-dialog-ok').click()
    await page.locator('.modal').waitFor({ state: 'detached' })
    // The dialog's answer reaches the field once the command returns.
    await eventually(async () => assert.equal(await byTestId('sftp-key-path').inputValue(), keyPath))
    await byTestId('sftp-passphrase').fill('pass phrase of the key')
    await page.screenshot({ path: join(ARTIFACTS, 'he-signin-key.png') })
    await byTestId('save-branch').click()
    await eventually(async () => {
      const stored = await api(page, 'GetBranch', branchId)
      assert.equal(stored.sftpAuth, 'key')
      assert.equal(stored.sftpKeyPath, keyPath)
      assert.equal(stored.sftpHasPassphrase, true)
      assert.equal(JSON.stringify(stored).includes('pass phrase'), false)
    })

    await page.reload()
    await page.locator(`.branch-entry[data-branch-id="${branchId}"]`).waitFor()
    await openEditor()
    assert.equal(await byTestId('dest-sftp').isChecked(), true)
    assert.equal(await byTestId('sftp-auth-key').isChecked(), true)
    assert.equal(await byTestId('sftp-key-path').inputValue(), keyPath)
    assert.equal(await byTestId('sftp-passphrase').inputValue(), '')
    assert.equal(await byTestId('sftp-password').count(), 0)

    // The agent is kept the same way.
    await byTestId('sftp-auth-agent').check()
    await byTestId('save-branch').click()
    await eventually(async () => assert.equal((await api(page, 'GetBranch', branchId)).sftpAuth, 'agent'))
    await page.reload()
    await page.locator(`.branch-entry[data-branch-id="${branchId}"]`).waitFor()
    await openEditor()
    assert.equal(await byTestId('sftp-auth-agent').isChecked(), true)
    assert.equal(await byTestId('sftp-agent-hint').isVisible(), true)
    assert.deepEqual(pageErrors, [])
  })
})
