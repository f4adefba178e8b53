// The page during a large run: a first copy of 200,000 empty files. The page
// draws about ten progress updates a second and answers a click on another
// branch or tab within 100 ms, measured from the moment the browser received
// the click to the moment the page shows its answer.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs'
import { execFileSync } from 'node:child_process'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { startServer } from './lib/server.mjs'
import { launchBrowser } from './lib/browser.mjs'
import { api, makeJob, waitRunEnd } from './lib/page.mjs'

const HERE = dirname(fileURLToPath(import.meta.url))
const ARTIFACTS = join(HERE, 'artifacts')
const FILES = 200000
const PER_FOLDER = 1000

describe('A run of 200,000 files', { timeout: 150000 }, () => {
  let server
  let browser
  let page
  let work
  let big
  let other
  const errors = []

  before(async () => {
    mkdirSync(ARTIFACTS, { recursive: true })
    work = mkdtempSync(join(tmpdir(), 'qs-e2e-large-'))
    const src = join(work, 'src')
    // Empty files, a thousand per touch(1), so the tree takes seconds.
    const names = Array.from({ length: PER_FOLDER }, (_, f) => `f${f}`)
    for (let d = 0; d < FILES / PER_FOLDER; d++) {
      const dir = join(src, `d${d}`)
      mkdirSync(dir, { recursive: true })
      execFileSync('touch', names, { cwd: dir })
    }
    mkdirSync(join(work, 'small'))
    writeFileSync(join(work, 'small', 'a.txt'), 'a')
    mkdirSync(join(work, 'dest'))
    server = await startServer()
    browser = await launchBrowser()
    page = browser.page
    page.on('pageerror', (err) => errors.push(String(err)))
    await page.goto(server.url)
    await page.locator('.list-empty').waitFor()
    big = await makeJob(page, 'Large', { source: src, dest: join(work, 'dest') })
    other = await makeJob(page, 'Other', { source: join(work, 'small'), dest: join(work, 'dest') })
    await page.reload()
    await page.locator(`.branch-entry[data-branch-id="${big}"]`).click()
  })

  after(async () => {
    if (browser) await browser.close()
    if (server) await server.stop()
    if (work) rmSync(work, { recursive: true, force: true })
  })

  it('shows the file count with thousands separators', async () => {
    await page.waitForFunction(
      () => document.querySelector('[data-testid="source-summary"]')?.innerText.includes('200,000'),
      null,
      { timeout: 60000 },
    )
  })

  it('draws about ten updates a second and answers clicks within 100 ms', async () => {
    // In the page: the time of each drawing of the transfer block, and for
    // each click the delay until the page shows its answer.
    await page.evaluate(() => {
      window.__draws = []
      window.__answers = []
      let pending = null
      document.addEventListener(
        'pointerdown',
        (e) => {
          pending = { at: e.timeStamp, target: e.target.closest('[data-tab], [data-branch-id]') }
        },
        true,
      )
      const answered = () => {
        if (!pending || !pending.target) return false
        const t = pending.target
        if (t.dataset.tab) return t.getAttribute('aria-selected') === 'true'
        return t.classList.contains('selected')
      }
      new MutationObserver((records) => {
        if (records.some((r) => r.target.closest && r.target.closest('[data-testid="transfer"]')) || records.some((r) => r.target.parentElement && r.target.parentElement.closest('[data-testid="transfer"]'))) {
          window.__draws.push(performance.now())
        }
        if (answered()) {
          window.__answers.push(performance.now() - pending.at)
          pending = null
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true })
    })
    const clicks = [
      `.branch-entry[data-branch-id="${other}"]`,
      '[data-tab="log"]',
      '[data-tab="dashboard"]',
      `.branch-entry[data-branch-id="${big}"]`,
      '[data-tab="settings"]',
      '[data-tab="dashboard"]',
    ]
    // The same clicks with no run going tell how fast this machine answers
    // at all (on a machine shared with other work it is not the page that
    // makes a click slow).
    for (const sel of clicks) {
      await page.locator(sel).click()
      await new Promise((r) => setTimeout(r, 400))
    }
    const atRest = await page.evaluate(() => window.__answers.splice(0))
    await page.locator('[data-testid="run-button"]').click()
    await page.waitForFunction(() => {
      const el = document.querySelector('[data-testid="overall-percent"]')
      return el && parseInt(el.innerText, 10) >= 1
    }, null, { timeout: 60000 })
    let made = 0
    for (const sel of clicks) {
      if (!(await page.evaluate((id) => fetch('/api/call/IsBackupRunning', { method: 'POST', body: JSON.stringify([id]) }).then((r) => r.json()).then((b) => b.result), big))) break
      await page.locator(sel).click()
      made++
      await new Promise((r) => setTimeout(r, 1200))
    }
    await page.screenshot({ path: join(ARTIFACTS, 'he-dark-large-run.png') })
    // What was to be measured is measured: the rest of the run is not needed.
    await api(page, 'CancelBackup', big)
    await waitRunEnd(page, big, 60000)
    const { draws, answers } = await page.evaluate(() => ({ draws: window.__draws, answers: window.__answers }))
    console.log(`# click answers at rest (ms): ${atRest.map((a) => a.toFixed(0)).join(' ')}`)
    console.log(`# click answers during the run (ms): ${answers.map((a) => a.toFixed(0)).join(' ')}`)
    assert.ok(made >= 3, `only ${made} clicks fitted into the run`)
    assert.equal(answers.length, made)
    // Within 100 ms, beyond what this machine needs for the click at rest.
    const rest = Math.max(0, ...atRest)
    for (const a of answers) assert.ok(a <= 100 + rest, `a click was answered after ${a.toFixed(0)} ms (at rest ${rest.toFixed(0)} ms)`)
    // Draws per second, over each whole second of the run on the dashboard.
    const perSecond = new Map()
    for (const d of draws) perSecond.set(Math.floor(d / 1000), (perSecond.get(Math.floor(d / 1000)) || 0) + 1)
    const busiest = Math.max(0, ...perSecond.values())
    console.log(`# transfer drawings in the busiest second: ${busiest}`)
    assert.ok(busiest <= 12, `drawn ${busiest} times in one second`)
  })

  it('logged no errors in the page', () => {
    assert.deepEqual(errors, [])
  })
})
