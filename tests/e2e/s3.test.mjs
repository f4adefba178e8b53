// Browser test of the object-storage destination in the job editor, against
// a throw-away Ceph S3 gateway (tools/s3-test-server.sh): the fields are
// filled, an http endpoint is saved only once the warning is accepted, the
// connection test answers, a backup runs, and the secret key never comes
// back to the page.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { startServer } from './lib/server.mjs'
import { launchBrowser } from './lib/browser.mjs'
import { api, eventually } from './lib/page.mjs'

const HERE = dirname(fileURLToPath(import.meta.url))
const ROOT = join(HERE, '..', '..')
const ARTIFACTS = join(HERE, 'artifacts')
const SCRIPT = join(ROOT, 'tools', 's3-test-server.sh')
const HAVE_CEPH = existsSync('/usr/bin/radosgw')

describe('An object-storage destination', { timeout: 240000, skip: HAVE_CEPH ? false : 'the Ceph packages are missing' }, () => {
  let server
  let browser
  let page
  let work
  let gw
  let branchId
  const pageErrors = []
  const byTestId = (id) => page.locator(`[data-testid="${id}"]`)

  before(async () => {
    mkdirSync(ARTIFACTS, { recursive: true })
    work = mkdtempSync(join(tmpdir(), 'qs-e2e-s3-'))
    mkdirSync(join(work, 'src'))
    writeFileSync(join(work, 'src', 'a.txt'), 'alpha')
    const out = execFileSync(SCRIPT, ['start', join(work, 'gw')], { encoding: 'utf8' })
    gw = Object.fromEntries(out.trim().split('\n').map((l) => l.split('=')))
    // The bucket is made here with rclone, as a user makes one at the provider.
    const conf = join(work, 'rclone.conf')
    writeFileSync(conf, `[gw]\ntype = s3\nprovider = Ceph\nendpoint = ${gw.QS_S3_ENDPOINT}\naccess_key_id = ${gw.QS_S3_ACCESS_KEY}\nsecret_access_key = ${gw.QS_S3_SECRET_KEY}\n`)
    const env = { ...process.env }
    delete env.AWS_CA_BUNDLE
    execFileSync('rclone', ['--config', conf, 'mkdir', 'gw:qs-e2e'], { env })
    server = await startServer()
    browser = await launchBrowser()
    page = browser.page
    page.on('pageerror', (err) => pageErrors.push(String(err)))
    await page.goto(server.url)
    await page.locator('.list-empty').waitFor()
    const job = await api(page, 'CreateJob', 'Objects')
    branchId = job.branches.find((b) => b.status === 'active').id
    await page.reload()
    await page.locator(`.branch-entry[data-branch-id="${branchId}"]`).waitFor()
  })

  after(async () => {
    if (browser) await browser.close()
    if (server) await server.stop()
    if (work) {
      try {
        execFileSync(SCRIPT, ['stop', join(work, 'gw')])
      } catch {
        // already gone
      }
      rmSync(work, { recursive: true, force: true })
    }
  })

  it('saves the settings after the http warning, tests the connection and runs, never showing the secret', async () => {
    await page.locator(`.branch-entry[data-branch-id="${branchId}"]`).click()
    await page.locator(`[data-tab="settings"]`).click()
    await byTestId('dest-s3').check()
    await page.locator('#br-source').fill(join(work, 'src'))
    await byTestId('s3-endpoint').fill(gw.QS_S3_ENDPOINT)
    await byTestId('s3-bucket').fill('qs-e2e')
    await byTestId('s3-prefix').fill('backups')
    await byTestId('s3-access-key').fill(gw.QS_S3_ACCESS_KEY)
    await byTestId('s3-secret-key').fill(gw.QS_S3_SECRET_KEY)
    assert.equal(await byTestId('s3-http-warning').isVisible(), true)
    await page.screenshot({ path: join(ARTIFACTS, 'he-s3-settings.png') })

    // Not saved while the unencrypted endpoint is not accepted.
    await byTestId('save-branch').click()
    await eventually(async () => assert.equal(await byTestId('save-notice').isVisible(), true))
    assert.equal((await api(page, 'GetBranch', branchId)).destType, 'local')

    await byTestId('s3-http-accept').check()
    await byTestId('s3-test').click()
    await eventually(async () => assert.match(await byTestId('s3-test-result').innerText(), /✓/))
    await byTestId('save-branch').click()
    await eventually(async () => {
      const stored = await api(page, 'GetBranch', branchId)
      assert.equal(stored.destType, 's3')
      assert.equal(stored.s3Bucket, 'qs-e2e')
      assert.equal(stored.s3HasSecret, true)
      assert.equal(stored.s3AllowHttp, true, 'the acceptance is kept with the job')
      assert.equal(stored.destPath, `backups/Objects/נוכחי`)
      assert.equal(JSON.stringify(stored).includes(gw.QS_S3_SECRET_KEY), false)
    })
    // The secret field stays empty after the save: it is write-only.
    await eventually(async () => assert.equal(await byTestId('s3-secret-key').inputValue(), ''))

    const run = await api(page, 'StartBackup', branchId, true)
    await eventually(async () => {
      const runs = await api(page, 'GetRuns', branchId)
      const mine = runs.find((r) => r.id === run.id)
      assert.equal(mine && mine.status, 'success')
    }, 60000)
    assert.deepEqual(pageErrors, [])
  })
})
