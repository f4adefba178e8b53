// Browser test of the SFTP sign-in choice in the job editor: a key file
// picked through the file dialog, with a passphrase, is saved, survives a
// reload, and only the chosen way's fields are shown, in the right-to-left
// page as well. Against the real test sshd: a new server's host key is
// shown with its fingerprint and accepted only on the user's click, and a
// changed key is shown with both fingerprints, after a warning.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs'
import { execFileSync } from 'node:child_process'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { geteuid } from 'node:process'
import { ARTIFACTS, openSession } from './lib/session.mjs'
import { api, eventually } from './lib/page.mjs'

const HERE = dirname(fileURLToPath(import.meta.url))
const SSHD = join(HERE, '..', '..', 'tools', 'sshd-test-server.sh')

// The fingerprint ssh-keygen prints for a public key file.
function keygenFingerprint(file) {
  return execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', file], { encoding: 'utf8' }).split(' ')[1]
}

describe('Signing in to an SFTP server', { timeout: 180000 }, () => {
  let session
  let server
  let page
  let work
  let branchId
  const pageErrors = []

  const byTestId = (id) => page.locator(`[data-testid="${id}"]`)
  async function language(lang) {
    await byTestId('open-settings').click()
    await byTestId('gs-language').selectOption(lang)
    await byTestId('gs-save').click()
    await page.locator('.modal').waitFor({ state: 'detached' })
  }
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
    session = await openSession('signin', {
      pageErrors,
      prepare: (dir) => {
        mkdirSync(join(dir, '.ssh'))
        writeFileSync(join(dir, '.ssh', 'id_ed25519'), 'a key file the dialog picks\n')
      },
    })
    ;({ server, page, work } = session)
    const job = await api(page, 'CreateJob', 'Server')
    branchId = job.branches.find((b) => b.status === 'active').id
    await session.showBranch(branchId)
  })

  after(async () => {
    if (session) await session.close()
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

  it('shows a new server\'s key and a changed one, and trusts a key only when the user accepts it', { skip: geteuid && geteuid() !== 0 ? 'the test sshd needs root' : false }, async () => {
    const state = join(work, 'sshd')
    const port = Number(execFileSync(SSHD, ['start', state], { encoding: 'utf8' }).trim())
    try {
      const fingerprint = keygenFingerprint(join(state, 'host_ed25519.pub'))
      const knownHosts = join(server.config, 'quillstow', 'known_hosts')
      await page.reload()
      await page.locator(`.branch-entry[data-branch-id="${branchId}"]`).waitFor()
      await openEditor()
      await byTestId('sftp-host').fill('127.0.0.1')
      await byTestId('sftp-port').fill(String(port))
      await byTestId('sftp-user').fill('qstest')
      await byTestId('sftp-auth-password').check()
      await byTestId('sftp-password').fill('qstest-pass')

      // First connection: the fingerprint as OpenSSH prints it; Cancel
      // trusts nothing.
      await byTestId('sftp-test').click()
      await byTestId('hostkey-fingerprint').waitFor()
      assert.equal(await byTestId('hostkey-fingerprint').innerText(), fingerprint)
      assert.equal(await byTestId('hostkey-server').innerText(), `127.0.0.1:${port}`)
      assert.equal(await byTestId('hostkey-type').innerText(), 'ssh-ed25519')
      assert.equal(await byTestId('hostkey-old').count(), 0)
      assert.match(await byTestId('hostkey-text').innerText(), /ההתחברות הראשונה/)
      await page.screenshot({ path: join(ARTIFACTS, 'he-hostkey-new.png') })
      await byTestId('hostkey-cancel').click()
      await eventually(async () => assert.match(await byTestId('sftp-test-result').innerText(), /^✗ .*אימות מפתח השרת נכשל: מפתח השרת עדיין לא אושר$/))
      assert.equal(existsSync(knownHosts), false, 'nothing recorded after Cancel')

      // Accepted, the test goes on and the key is recorded.
      await byTestId('sftp-test').click()
      await byTestId('hostkey-accept').click()
      await eventually(async () => assert.equal(await byTestId('sftp-test-result').innerText(), '✓ החיבור תקין'))
      assert.match(readFileSync(knownHosts, 'utf8'), new RegExp(`^\\[127\\.0\\.0\\.1\\]:${port} ssh-ed25519 `))
      // Known now: no question.
      await byTestId('sftp-test').click()
      await eventually(async () => assert.equal(await byTestId('sftp-test-result').innerText(), '✓ החיבור תקין'))
      assert.equal(await byTestId('hostkey-fingerprint').count(), 0)

      // The server's key changes (as if another server answered): a warning
      // with the old and the new fingerprint, and Accept only once ticked.
      const other = join(work, 'other-host-key')
      execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', other])
      const [type, key] = readFileSync(`${other}.pub`, 'utf8').split(' ')
      writeFileSync(knownHosts, `[127.0.0.1]:${port} ${type} ${key}\n`)
      await language('en')
      await byTestId('sftp-test').click()
      await byTestId('hostkey-warning').waitFor()
      assert.match(await byTestId('hostkey-warning').innerText(), /^Warning: the server shows another key/)
      assert.equal(await byTestId('hostkey-old').innerText(), keygenFingerprint(`${other}.pub`))
      assert.equal(await byTestId('hostkey-fingerprint').innerText(), fingerprint)
      assert.equal(await byTestId('hostkey-accept').isDisabled(), true)
      await page.screenshot({ path: join(ARTIFACTS, 'en-hostkey-changed.png') })
      await byTestId('hostkey-checked').check()
      await byTestId('hostkey-accept').click()
      await eventually(async () => assert.equal(await byTestId('sftp-test-result').innerText(), '✓ Connection OK'))
      const recorded = readFileSync(knownHosts, 'utf8')
      assert.equal(recorded.includes(key), false, 'the old key is replaced')
      assert.equal(recorded.trim().split('\n').length, 1)
      await language('he')
      assert.deepEqual(pageErrors, [])
    } finally {
      execFileSync(SSHD, ['stop', state])
    }
  })
})
