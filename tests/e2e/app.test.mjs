// Browser tests of the interface against a real quillstow-web with its own
// configuration folder. The steps share one server and one page and build on
// each other, in the order a new user would go: empty start, a job, a run,
// its log, a fork, the other language and theme, deletion.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, mkdirSync, writeFileSync, existsSync, rmSync, readFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { randomBytes } from 'node:crypto'
import { startServer } from './lib/server.mjs'
import { launchBrowser } from './lib/browser.mjs'
import { eventually } from './lib/page.mjs'

const HERE = dirname(fileURLToPath(import.meta.url))
const ARTIFACTS = join(HERE, 'artifacts')
const FILES = 30
const FILE_SIZE = 32 * 1024

let server
let browser
let page
let work
let srcDir
let destRoot
const consoleErrors = []

async function shot(name) {
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) })
}

function byTestId(id) {
  return page.locator(`[data-testid="${id}"]`)
}

async function textOf(id) {
  return (await byTestId(id).innerText()).trim()
}

async function waitText(id, expected, timeout = 15000) {
  await page.waitForFunction(
    ([sel, want]) => {
      const el = document.querySelector(sel)
      return !!el && el.innerText.trim().includes(want)
    },
    [`[data-testid="${id}"]`, expected],
    { timeout },
  )
}

async function rootAttrs() {
  return page.evaluate(() => ({
    lang: document.documentElement.lang,
    dir: document.documentElement.dir,
    light: document.documentElement.classList.contains('light'),
    classes: document.documentElement.className,
  }))
}

async function tabLabels() {
  return page.locator('.tab-bar button').allInnerTexts()
}

async function openGeneralSettings() {
  await byTestId('open-settings').click()
  await byTestId('gs-language').waitFor()
}

async function selectEntry(label) {
  await page.locator('.branch-entry', { hasText: label }).first().click()
  await page.waitForFunction((l) => {
    const el = document.querySelector('[data-testid="detail-title"]')
    return el && el.innerText.trim() === l
  }, label)
}

describe('Quillstow web interface', { timeout: 240000 }, () => {
  before(async () => {
    mkdirSync(ARTIFACTS, { recursive: true })
    work = mkdtempSync(join(tmpdir(), 'qs-e2e-data-'))
    srcDir = join(work, 'source')
    destRoot = join(work, 'dest')
    mkdirSync(destRoot)
    for (let i = 0; i < FILES; i++) {
      const sub = join(srcDir, `folder-${i % 3}`)
      mkdirSync(sub, { recursive: true })
      writeFileSync(join(sub, `file-${String(i).padStart(2, '0')}.bin`), randomBytes(FILE_SIZE))
    }
    server = await startServer()
    browser = await launchBrowser()
    page = browser.page
    page.on('console', (msg) => {
      if (msg.type() === 'error') consoleErrors.push(msg.text())
    })
    page.on('pageerror', (err) => consoleErrors.push(String(err)))
  })

  after(async () => {
    if (browser) await browser.close()
    if (server) await server.stop()
    if (work) rmSync(work, { recursive: true, force: true })
  })

  it('starts empty, in Hebrew and right to left', async () => {
    await page.goto(server.url)
    await page.locator('.list-empty').waitFor()
    const attrs = await rootAttrs()
    assert.equal(attrs.lang, 'he')
    assert.equal(attrs.dir, 'rtl')
    assert.equal(attrs.light, false)
    assert.match(attrs.classes, /\brtl\b/)
    assert.equal(await page.locator('.list-empty .title').innerText(), 'אין עדיין גיבויים')
    assert.match(await page.locator('.list-empty').innerText(), /צור את הגיבוי הראשון שלך כדי להתחיל\./)
    assert.match(await textOf('detail-empty'), /בחר גיבוי/)
    // The list sits on the right in Hebrew.
    const list = await page.locator('.backup-list').boundingBox()
    const panel = await page.locator('.detail-panel').boundingBox()
    assert.ok(list.x > panel.x, 'backup list is on the right')
    await shot('he-dark-empty')
  })

  it('creates a job from the keyboard and opens its settings', async () => {
    await byTestId('new-backup').click()
    await byTestId('new-backup-name').waitFor()
    assert.equal(await page.evaluate(() => document.activeElement.id), 'new-backup-name')
    assert.equal(await byTestId('new-backup-name').inputValue(), 'גיבוי חדש')
    await page.keyboard.type('Docs')
    await page.keyboard.press('Enter')
    await byTestId('settings-tab').waitFor()
    assert.equal(await page.locator('.modal').count(), 0)
    await waitText('status-line', 'את המקור והיעד מגדירים אחר כך בהגדרות')
    assert.equal(await page.locator('.branch-entry').count(), 1)
    assert.equal(await textOf('detail-title'), 'Docs')
  })

  it('saves source and a local destination and shows the actual folder', async () => {
    await byTestId('source-path').fill(srcDir)
    await byTestId('dest-path').fill(destRoot)
    // A bandwidth limit (300 KB/s) keeps the run long enough to watch its
    // progress.
    await page.locator('#br-throttle').fill('300')
    assert.equal(await byTestId('throttle-unit').inputValue(), 'KB/s')
    await shot('he-dark-settings')
    await byTestId('save-branch').click()
    await waitText('status-line', 'נשמר')
    await byTestId('dest-actual').waitFor()
    const actual = (await byTestId('dest-actual').locator('.mono').innerText()).trim()
    assert.ok(actual.startsWith(destRoot), actual)
    assert.ok(actual.endsWith('נוכחי'), actual)
    assert.ok(existsSync(actual), `current folder ${actual} exists`)
    assert.equal(await byTestId('dest-path').inputValue(), destRoot)
  })

  it('closes a dialog with Escape', async () => {
    await byTestId('delete-button').click()
    await page.locator('.modal').waitFor()
    await page.keyboard.press('Escape')
    await page.locator('.modal').waitFor({ state: 'detached' })
  })

  it('refuses an SFTP test with an empty host in place', async () => {
    await byTestId('dest-sftp').check()
    await byTestId('sftp-test').click()
    await waitText('sftp-test-result', 'קודם הזן שרת ומשתמש')
    assert.equal(await textOf('sftp-test-result'), '✗ קודם הזן שרת ומשתמש')
    assert.match(await byTestId('status-line').getAttribute('class'), /\berror\b/)
    // Selecting the version again drops the unsaved switch to SFTP.
    await page.locator('.branch-entry', { hasText: 'Docs' }).click()
    await eventually(async () => assert.equal(await byTestId('dest-local').isChecked(), true))
    assert.equal(await byTestId('sftp-test-result').count(), 0)
  })

  it('runs a real backup and follows it to the end', async () => {
    await page.locator('[data-tab="dashboard"]').click()
    await waitText('source-summary', String(FILES))
    assert.equal(await byTestId('no-runs').count(), 1)
    // In Hebrew every figure of the summary ends where its label ends.
    const offsets = await page.locator('.stats-grid > div').evaluateAll((cells) =>
      cells.map((cell) => {
        const edge = (el) => {
          const r = document.createRange()
          r.selectNodeContents(el)
          return r.getBoundingClientRect().right
        }
        return Math.round(Math.abs(edge(cell.children[0]) - edge(cell.children[1])))
      }),
    )
    assert.ok(offsets.length === 3 && offsets.every((o) => o <= 2), `label/value offsets ${offsets}`)
    // Record what the page draws and what the backend sends.
    await page.evaluate(() => {
      window.__drawn = []
      window.__progress = []
      const es = new EventSource('/api/events')
      window.__es = es
      es.onmessage = (m) => {
        for (const ev of JSON.parse(m.data)) if (ev.name === 'backup:progress') window.__progress.push(ev.data)
      }
      const seen = () => {
        const el = document.querySelector('[data-testid="overall-percent"]')
        if (el) {
          const v = el.innerText.trim()
          if (window.__drawn[window.__drawn.length - 1] !== v) window.__drawn.push(v)
        }
      }
      new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true })
    })
    await byTestId('run-button').click()
    await byTestId('transfer').waitFor({ timeout: 10000 })
    await page.waitForFunction(() => {
      const el = document.querySelector('[data-testid="overall-percent"]')
      return el && parseInt(el.innerText, 10) >= 30
    }, null, { timeout: 30000 }).catch(() => {})
    if (await byTestId('transfer').count()) await shot('he-dark-transfer')
    await waitText('latest-copied', String(FILES), 60000)
    await byTestId('transfer').waitFor({ state: 'detached' })
    assert.equal(await textOf('overview-status'), 'הצליח')
    assert.equal(await byTestId('run-button').innerText(), 'התחל גיבוי')
    const drawn = await page.evaluate(() => window.__drawn.map((s) => parseInt(s, 10)))
    const progress = await page.evaluate(() => {
      window.__es.close()
      return window.__progress
    })
    assert.ok(drawn.length >= 2, `drawn percentages: ${drawn}`)
    for (let i = 1; i < drawn.length; i++) assert.ok(drawn[i] >= drawn[i - 1], `non-decreasing: ${drawn}`)
    assert.ok(progress.length > 0)
    assert.equal(Math.round(progress[progress.length - 1].percent), 100)
    console.log(`# drawn overall percentages: ${drawn.join(' ')}`)
    await shot('he-dark-dashboard')
  })

  it('shows the run in the Log tab with filters and search', async () => {
    // The tab bar follows the arrow keys, mirrored in Hebrew: left is next.
    await page.locator('[data-tab="dashboard"]').focus()
    await page.keyboard.press('ArrowLeft')
    assert.equal(await page.evaluate(() => document.activeElement.dataset.tab), 'log')
    assert.equal(await page.locator('[data-tab="log"]').getAttribute('aria-selected'), 'true')
    await byTestId('log-table').waitFor()
    const all = page.locator('[data-filter="all"]')
    assert.match(await all.innerText(), new RegExp(`\\b${FILES + 2}\\b|\\b${FILES + 1}\\b|\\b${FILES}\\b`))
    assert.match(await page.locator('[data-filter="success"]').innerText(), new RegExp(`\\b${FILES}\\b`))
    await page.locator('[data-filter="failed"]').click()
    await page.locator('.no-rows').waitFor()
    await page.locator('[data-filter="success"]').click()
    await waitText('log-shown', String(FILES))
    await page.locator('[data-filter="all"]').click()
    await byTestId('log-search').fill('  FILE-07 ')
    await page.waitForFunction(() => document.querySelector('[data-testid="log-shown"]').innerText.trim().startsWith('1 '))
    assert.equal(await page.locator('[data-testid="log-row"]').count(), 1)
    assert.match(await page.locator('[data-testid="log-row"]').innerText(), /file-07\.bin/)
    await byTestId('log-search').fill('')
    await shot('he-dark-log')
  })

  it('forks the local job and shows the frozen version', async () => {
    await page.locator('[data-tab="dashboard"]').click()
    await byTestId('fork-button').click()
    await byTestId('fork-name').waitFor()
    // The proposal is the job's name with the day, never the job's own name.
    assert.match(await byTestId('fork-name').inputValue(), /^Docs \d{4}-\d{2}-\d{2}$/)
    assert.match(await textOf('fork-preview'), /Docs \d{4}-\d{2}-\d{2}-הסתעפות/)
    await byTestId('fork-name').fill('   ')
    assert.match(await textOf('fork-preview'), /…-הסתעפות/)
    assert.equal(await byTestId('confirm-fork').isDisabled(), true)
    await byTestId('fork-name').fill('  before change ')
    assert.match(await textOf('fork-preview'), /before change-הסתעפות/)
    await shot('he-dark-fork-dialog')
    await byTestId('confirm-fork').click()
    await page.locator('.modal').waitFor({ state: 'detached', timeout: 30000 })
    const frozen = page.locator('.branch-entry[data-status="frozen"]')
    await frozen.waitFor()
    assert.equal(await page.locator('.job-group').count(), 1)
    assert.equal(await page.locator('.branch-entry').count(), 2)
    // The returned, active version is selected; the frozen one sits under it.
    assert.equal(await page.locator('.branch-entry.selected').getAttribute('data-status'), 'active')
    const label = (await frozen.innerText()).trim()
    assert.ok(label.endsWith('-הסתעפות'), label)
    await frozen.click()
    await eventually(async () => assert.match(await page.locator('.detail-header .marker').innerText(), /גרסה מוקפאת/))
    assert.equal(await textOf('detail-title'), label)
    assert.equal(await byTestId('run-button').count(), 0)
    assert.equal(await byTestId('fork-button').count(), 0)
    assert.match(await textOf('path-dest'), /-הסתעפות/)
    // The version shares its files with the current backup (hard links on
    // the test disk): the list says so, and that it holds nothing alone.
    await eventually(async () => assert.equal(await byTestId('share-method').innerText(), 'גרסאות חולקות קבצים שלא השתנו: קישורים קשיחים'))
    await eventually(async () => assert.match(await byTestId('version-fact').innerText(), /^תופסת לבדה \u2066?0 B\u2069?$/))
    await shot('he-dark-frozen')
  })

  it('switches to English at once, labels and direction', async () => {
    await selectEntry('Docs')
    await openGeneralSettings()
    await byTestId('gs-language').selectOption('en')
    await byTestId('gs-save').click()
    await page.locator('.modal').waitFor({ state: 'detached' })
    const attrs = await rootAttrs()
    assert.equal(attrs.lang, 'en')
    assert.equal(attrs.dir, 'ltr')
    assert.deepEqual(await tabLabels(), ['Dashboard', 'Log', 'Settings'])
    assert.equal(await textOf('status-line'), 'Saved')
    assert.equal(await byTestId('run-button').innerText(), 'Start Backup')
    const list = await page.locator('.backup-list').boundingBox()
    const panel = await page.locator('.detail-panel').boundingBox()
    assert.ok(list.x < panel.x, 'backup list is on the left')
    await shot('en-dark-dashboard')
    // The job's runs stay with its active version after a fork (its history
    // goes on); the frozen version shows the runs up to its freeze.
    await page.locator('[data-tab="log"]').click()
    await byTestId('log-table').waitFor()
    await page.locator('.branch-entry[data-status="frozen"]').click()
    await byTestId('log-table').waitFor()
    assert.match(await page.locator('[data-filter="success"]').innerText(), /^Successful transfers \d+$/)
    await shot('en-dark-log')
  })

  it('previews the theme and keeps it on Cancel', async () => {
    await openGeneralSettings()
    await byTestId('gs-theme').selectOption('light')
    assert.equal((await rootAttrs()).light, true)
    await byTestId('gs-cancel').click()
    await page.locator('.modal').waitFor({ state: 'detached' })
    assert.equal((await rootAttrs()).light, true)
    await openGeneralSettings()
    assert.equal(await byTestId('gs-theme').inputValue(), 'light')
    await page.keyboard.press('Escape')
    await page.locator('.modal').waitFor({ state: 'detached' })
    await shot('en-light-log')
    await selectEntry('Docs')
    await page.locator('[data-tab="dashboard"]').click()
    await shot('en-light-dashboard')
    await page.locator('[data-tab="settings"]').click()
    await shot('en-light-settings')
  })

  it('shows Hebrew in the light theme', async () => {
    await openGeneralSettings()
    await byTestId('gs-language').selectOption('he')
    await byTestId('gs-save').click()
    await page.locator('.modal').waitFor({ state: 'detached' })
    const attrs = await rootAttrs()
    assert.equal(attrs.dir, 'rtl')
    assert.equal(attrs.light, true)
    assert.equal(await textOf('status-line'), 'נשמר')
    await page.locator('[data-tab="dashboard"]').click()
    await shot('he-light-dashboard')
    await page.locator('.branch-entry[data-status="frozen"]').click()
    await page.locator('[data-tab="log"]').click()
    await byTestId('log-table').waitFor()
    await shot('he-light-log')
    await selectEntry('Docs')
  })

  it('opens the help guide from the help menu', async () => {
    await byTestId('help-button').click()
    await page.locator('.help-menu button', { hasText: 'מדריך למשתמש' }).click()
    await page.locator('.help-page').waitFor()
    assert.equal(await page.locator('.help-section').count(), 8)
    await shot('he-light-help')
    await page.locator('.help-page .help-foot .btn-primary').click()
    await page.locator('.modal').waitFor({ state: 'detached' })
  })

  it('deletes a frozen version and then a job', async () => {
    await page.locator('.branch-entry[data-status="frozen"]').click()
    await eventually(async () => assert.match(await page.locator('.detail-header .marker').innerText(), /גרסה מוקפאת/))
    await byTestId('delete-button').click()
    assert.equal(await byTestId('delete-files').isChecked(), false)
    await byTestId('confirm-delete').click()
    await page.locator('.branch-entry[data-status="frozen"]').waitFor({ state: 'detached' })
    assert.equal(await page.locator('.branch-entry.selected').getAttribute('data-status'), 'active')

    await byTestId('new-backup').click()
    await byTestId('new-backup-name').fill('Temp')
    await byTestId('create-job').click()
    await page.waitForFunction(() => document.querySelectorAll('.job-group').length === 2)
    await waitText('detail-title', 'Temp')
    await byTestId('delete-button').click()
    assert.match(await page.locator('.modal').innerText(), /למחוק את כרטיס הגיבוי\?/)
    await byTestId('confirm-delete').click()
    await byTestId('detail-empty').waitFor()
    assert.equal(await page.locator('.job-group').count(), 1)
    assert.equal(await page.locator('.branch-entry', { hasText: 'Temp' }).count(), 0)
  })

  it('stays usable at the minimum window size', async () => {
    await page.setViewportSize({ width: 960, height: 600 })
    await selectEntry('Docs')
    await page.locator('[data-tab="dashboard"]').click()
    const size = await page.evaluate(() => ({
      sw: document.documentElement.scrollWidth,
      sh: document.documentElement.scrollHeight,
    }))
    assert.ok(size.sw <= 960 && size.sh <= 600, JSON.stringify(size))
    for (const id of ['open-settings', 'run-button', 'fork-button', 'delete-button', 'new-backup']) {
      const box = await byTestId(id).boundingBox()
      assert.ok(box && box.x >= 0 && box.x + box.width <= 960 && box.y + box.height <= 600, `${id} visible`)
    }
    await shot('he-light-960x600')
    await page.setViewportSize({ width: 1280, height: 800 })
  })

  it('answers the file dialogs with a prompt inside the page', async () => {
    // Export: the save dialog offers the default name as a whole path in the
    // user's Documents or home folder; the answer is a path.
    const exported = join(work, 'exported-config.json')
    await page.locator('.app-header button', { hasText: 'ייצוא' }).click()
    await byTestId('shell-dialog-path').waitFor()
    assert.ok(
      [join(process.env.HOME, 'Documents', 'backup-config.json'), join(process.env.HOME, 'backup-config.json')].includes(
        await byTestId('shell-dialog-path').inputValue(),
      ),
    )
    await byTestId('shell-dialog-path').fill(exported)
    await page.keyboard.press('Enter')
    await page.locator('.modal').waitFor({ state: 'detached' })
    await eventually(() => assert.ok(existsSync(exported), 'configuration written'))

    // Browse on the Settings tab: the folder typed lands in the draft only.
    await page.locator('[data-tab="settings"]').click()
    await page.locator('.field-row', { has: byTestId('source-path') }).locator('button').click()
    await byTestId('shell-dialog-path').fill(destRoot)
    await byTestId('shell-dialog-ok').click()
    await eventually(async () => assert.equal(await byTestId('source-path').inputValue(), destRoot))

    // Escape cancels: the draft keeps its value.
    await page.locator('.field-row', { has: byTestId('source-path') }).locator('button').click()
    await byTestId('shell-dialog-path').waitFor()
    await page.keyboard.press('Escape')
    await page.locator('.modal').waitFor({ state: 'detached' })
    assert.equal(await byTestId('source-path').inputValue(), destRoot)
    await selectEntry('Docs')
  })

  it('logged no errors in the page', () => {
    assert.deepEqual(consoleErrors, [])
  })
})

// The maker's feed is played by a small HTTP server on 127.0.0.1 that
// quillstow-web is pointed at; its pictures and landing pages live there too.
// The page's clock is Playwright's, so a refresh delay of a minute passes at
// once.
describe('Announcement strip, update notice and help menu', { timeout: 120000 }, () => {
  const png = readFileSync(join(HERE, '../../frontend/public/appicon.png'))
  const landings = []
  let feedServer
  let base
  let feed
  let feedStatus = 200
  let srv
  let br
  let pg
  const errors = []

  const ad = (name, title, image = `img/${name}.png`) => ({ 'תמונה': image, 'קישור': `${base}/landing/${name}`, 'כותרת': title })

  async function shotHere(name) {
    await pg.screenshot({ path: join(ARTIFACTS, `${name}.png`) })
  }

  async function bannerTitle() {
    const img = pg.locator('[data-testid="ad-banner"] img')
    return (await img.count()) ? img.getAttribute('alt') : null
  }

  async function nextRefresh() {
    const before = landings.filter((l) => l === 'feed').length
    await pg.clock.fastForward(60000)
    await eventually(() => assert.ok(landings.filter((l) => l === 'feed').length > before, 'feed fetched again'))
  }

  async function openMenuEntry(text) {
    await pg.locator('[data-testid="help-button"]').click()
    await pg.locator('.help-menu [role="menuitem"]', { hasText: text }).click()
  }

  before(async () => {
    feedServer = createServer((req, res) => {
      const u = new URL(req.url, 'http://127.0.0.1')
      if (u.pathname === '/feed.json') {
        landings.push('feed')
        res.writeHead(feedStatus, { 'Content-Type': 'application/json' })
        res.end(JSON.stringify(feed))
      } else if (u.pathname.startsWith('/img/') && u.pathname !== '/img/broken.png') {
        res.writeHead(200, { 'Content-Type': 'image/png' })
        res.end(png)
      } else if (u.pathname.startsWith('/landing/')) {
        landings.push(u.pathname)
        res.writeHead(200, { 'Content-Type': 'text/html' })
        res.end('<!doctype html><title>landing</title>')
      } else {
        res.writeHead(404)
        res.end()
      }
    })
    await new Promise((r) => feedServer.listen(0, '127.0.0.1', r))
    base = `http://127.0.0.1:${feedServer.address().port}`
    feed = {
      'מרווח_דקות': 1,
      'פרסומות': [ad('a', 'Alpha'), { 'כותרת': 'no picture' }, ad('b', 'Beta'), ad('c', 'Gamma', 'img/broken.png')],
      'עדכון': { 'יש_חדש': true, 'גרסה_אחרונה': '9.9.9', 'הודעה': '', 'קישור': `${base}/landing/download` },
    }
    srv = await startServer({ args: [`--feed-url=${base}/feed.json`] })
    br = await launchBrowser()
    pg = br.page
    pg.on('pageerror', (err) => errors.push(String(err)))
    await pg.clock.install()
    await pg.goto(srv.url)
  })

  after(async () => {
    if (br) await br.close()
    if (srv) await srv.stop()
    if (feedServer) await new Promise((r) => feedServer.close(r))
  })

  it('shows the first picture and the update toast with its fallbacks', async () => {
    await pg.locator('[data-testid="ad-banner"]').waitFor()
    assert.equal(await bannerTitle(), 'Alpha')
    const button = pg.locator('.ad-banner.clickable button')
    assert.equal(await button.getAttribute('aria-label'), 'Alpha')
    const toast = pg.locator('[data-testid="update-toast"]')
    await toast.waitFor()
    assert.equal(await toast.getAttribute('role'), 'status')
    const text = await toast.innerText()
    assert.match(text, /גרסה חדשה זמינה/)
    assert.match(text, /\(9\.9\.9\)/)
    // The strip sits at the bottom, under the main area.
    const strip = await pg.locator('.ad-strip').boundingBox()
    const main = await pg.locator('.app-main').boundingBox()
    assert.ok(strip.y >= main.y + main.height - 1, 'strip under the main area')
    assert.ok(strip.y + strip.height <= 800 + 1, 'strip inside the window')
    await shotHere('he-dark-strip')
  })

  it('keeps the update notice and the banner to one line each in a small window', async () => {
    await pg.setViewportSize({ width: 900, height: 600 })
    const toast = pg.locator('[data-testid="update-toast"]')
    await toast.waitFor()
    const lines = await toast.locator('.toast-line').evaluate((el) => {
      const spans = [...el.children].map((c) => c.getBoundingClientRect())
      return { tops: new Set(spans.map((r) => Math.round(r.top))).size, height: el.getBoundingClientRect().height }
    })
    assert.equal(lines.tops, 1, 'title, message and version on one line')
    assert.ok(lines.height <= 24, `notice line ${lines.height}px high`)
    const banner = await pg.locator('[data-testid="ad-banner"]').boundingBox()
    assert.ok(banner.height <= 48, `banner ${banner.height}px high`)
    await shotHere('he-dark-strip-900x600')
    await pg.setViewportSize({ width: 1280, height: 800 })
  })

  it('opens the banner link with Enter and the download with Space', async () => {
    await pg.locator('.ad-banner button').focus()
    const [landing] = await Promise.all([br.context.waitForEvent('page'), pg.keyboard.press('Enter')])
    await eventually(() => assert.ok(landings.includes('/landing/a'), landings.join(' ')))
    await landing.close()
    await pg.locator('[data-testid="update-toast"] .btn-primary').focus()
    const [download] = await Promise.all([br.context.waitForEvent('page'), pg.keyboard.press(' ')])
    await eventually(() => assert.ok(landings.includes('/landing/download'), landings.join(' ')))
    await download.close()
  })

  it('keeps a dismissed toast away, rotates on each refresh and hides a broken picture', async () => {
    await pg.locator('[data-testid="update-toast"] [aria-label="סגירה"]').click()
    await pg.locator('[data-testid="update-toast"]').waitFor({ state: 'detached' })
    await nextRefresh()
    await eventually(async () => assert.equal(await bannerTitle(), 'Beta'))
    assert.equal(await pg.locator('[data-testid="update-toast"]').count(), 0)
    await nextRefresh()
    await pg.locator('[data-testid="ad-banner"]').waitFor({ state: 'detached' })
    await nextRefresh()
    await eventually(async () => assert.equal(await bannerTitle(), 'Alpha'))
  })

  it('checks for updates with each of the three outcomes', async () => {
    await openMenuEntry('בדיקת עדכונים')
    const modal = pg.locator('.modal')
    await eventually(async () => assert.match(await modal.innerText(), /9\.9\.9/))
    assert.match(await modal.innerText(), /גרסה חדשה זמינה/)
    assert.match(await modal.innerText(), /להורדה/)
    await shotHere('he-dark-update')
    await modal.locator('[aria-label="סגירה"]').click()
    await modal.waitFor({ state: 'detached' })

    feed['עדכון'] = { 'יש_חדש': false, 'גרסה_אחרונה': '9.9.9' }
    await openMenuEntry('בדיקת עדכונים')
    await eventually(async () => assert.match(await modal.innerText(), /הגרסה שלך מעודכנת/))
    assert.match(await modal.innerText(), /9\.9\.9/)
    await pg.mouse.click(5, 400)
    await modal.waitFor({ state: 'detached' })

    feedStatus = 500
    await openMenuEntry('בדיקת עדכונים')
    await eventually(async () => assert.match(await modal.innerText(), /לא ניתן לבדוק עדכונים כרגע/))
    await pg.keyboard.press('Escape')
    await modal.waitFor({ state: 'detached' })
    // A failed refresh keeps the picture on show.
    await nextRefresh()
    await pg.locator('[data-testid="ad-banner"]').waitFor()
    feedStatus = 200
  })

  it('walks the help menu by keyboard to the License and About dialogs', async () => {
    await pg.locator('[data-testid="help-button"]').focus()
    await pg.keyboard.press('Enter')
    await pg.locator('.help-menu').waitFor()
    const focused = () => pg.evaluate(() => document.activeElement.textContent.trim())
    assert.equal(await focused(), 'אודות')
    await pg.keyboard.press('ArrowDown')
    await pg.keyboard.press('ArrowDown')
    assert.equal(await focused(), 'רישיון')
    await pg.keyboard.press('Enter')
    const modal = pg.locator('.modal')
    await modal.waitFor()
    assert.equal(await modal.locator('h2').innerText(), 'רישיון')
    assert.equal(await modal.locator('.shabbat-notice .label').innerText(), 'בקשה חשובה')
    assert.equal(await modal.locator('.shabbat-notice .text').innerText(), 'נא לא להשתמש בתוכנה זו בשבת וימים טובים. תודה.')
    assert.equal(await modal.locator('p').count(), 6)
    await shotHere('he-dark-license')
    await modal.locator('.modal-actions .btn-primary', { hasText: 'סגירה' }).click()
    await modal.waitFor({ state: 'detached' })
    assert.equal(await pg.evaluate(() => document.activeElement.dataset.testid), 'help-button')

    await pg.keyboard.press('Enter')
    await pg.keyboard.press('Escape')
    await pg.locator('.help-menu').waitFor({ state: 'detached' })
    assert.equal(await pg.evaluate(() => document.activeElement.dataset.testid), 'help-button')

    await openMenuEntry('אודות')
    await modal.waitFor()
    const about = await modal.innerText()
    assert.match(about, /Quillstow/)
    assert.match(about, /quillstow\.example\.org/)
    assert.equal(await modal.locator('.about-list li').count(), 4)
    const box = await modal.boundingBox()
    for (const b of await modal.locator('.modal-actions button').all()) {
      const r = await b.boundingBox()
      assert.ok(r.x >= box.x && r.x + r.width <= box.x + box.width, 'About buttons inside the box')
    }
    await shotHere('he-dark-about')
    await pg.mouse.click(5, 400)
    await modal.waitFor({ state: 'detached' })
  })

  it('logged no errors in the page', () => {
    assert.deepEqual(errors, [])
  })
})
