// Screenshots of the interface's main screens, for checking that a change of
// the interface's code leaves every pixel where it was.
//
// Usage: node tools/ui-screenshots.mjs OUT_DIR DIST_A [DIST_B]
//   DIST_A, DIST_B: built frontend/dist folders (npm run build), served to
//   the page in place of the files embedded in quillstow-web.
// With one folder the shots land in OUT_DIR/a. With two, both interfaces run
// side by side against the same quillstow-web and the same data (so times
// and sizes shown are the same), each screen is shot with both, and every
// pair is compared with ImageMagick (`compare -metric AE`); differing pairs
// get a diff picture in OUT_DIR/diff and the exit status is 1.
//
// quillstow-web comes from $QS_BUILD_DIR (or $QS_WEB_BIN), Chromium from
// /usr/bin/chromium (or $QS_CHROMIUM); nothing leaves 127.0.0.1.
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, readFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join, resolve, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { spawnSync } from 'node:child_process'
import { startServer } from '../tests/e2e/lib/server.mjs'
import { launchBrowser } from '../tests/e2e/lib/browser.mjs'
import { api, makeJob, waitRunEnd } from '../tests/e2e/lib/page.mjs'
import { SCREENS, MORE_SCREENS } from '../tests/e2e/lib/screens.mjs'

const [outArg, distA, distB] = process.argv.slice(2)
// QS_SHOTS=dashboard,log shoots only the screens named.
if (!outArg || !distA) {
  console.error('usage: node tools/ui-screenshots.mjs OUT_DIR DIST_A [DIST_B]')
  process.exit(2)
}
const OUT = resolve(outArg)
const dists = [distA, distB].filter(Boolean).map((d) => resolve(d))
const SIDES = ['a', 'b'].slice(0, dists.length)
const SIZES = [
  [1280, 800],
  [900, 600],
]
const LOOKS = [
  ['he', 'dark'],
  ['he', 'light'],
  ['en', 'dark'],
  ['en', 'light'],
]

// A one-picture feed with an update notice, so the strip shows both.
const PNG = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../frontend/public/favicon.png'))
function startFeed() {
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname
    if (path === '/feed.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify(feed(server.address().port)))
    } else if (path === '/img/a.png') {
      res.writeHead(200, { 'Content-Type': 'image/png' })
      res.end(PNG)
    } else {
      res.writeHead(404)
      res.end()
    }
  })
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r(server)))
}
function feed(port) {
  const base = `http://127.0.0.1:${port}`
  return {
    'מרווח_דקות': 60,
    'פרסומות': [{ 'תמונה': `${base}/img/a.png`, 'קישור': `${base}/landing/a`, 'כותרת': 'Alpha' }],
    'עדכון': { 'יש_חדש': true, 'גרסה_אחרונה': '9.9.9', 'הודעה': '', 'קישור': `${base}/landing/download` },
  }
}

const byId = (page, id) => page.locator(`[data-testid="${id}"]`)
// Every screen of the comparison, and on request (QS_SHOTS) the ones reached
// by acting.
const ALL = { ...SCREENS, ...MORE_SCREENS }

const screens = process.env.QS_SHOTS ? process.env.QS_SHOTS.split(',') : Object.keys(SCREENS)

async function show(page, origin, screen) {
  await page.goto(`${origin}/`)
  await byId(page, 'detail-title').waitFor({ state: 'attached' })
  await byId(page, 'ad-banner').waitFor()
  await byId(page, 'update-toast').waitFor()
  await page.waitForFunction(() => [...document.images].every((i) => i.complete))
  await ALL[screen](page)
  // Hover and focus colours fade in; the shot wants their end state, not a
  // moment of the fade that depends on timing.
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' })
  await page.evaluate(() => document.fonts.ready)
  // No control stays under the pointer, and the hover colours it leaves
  // behind and the event stream's first answers settle before the shot.
  await page.mouse.move(0, 0)
  await page.waitForTimeout(700)
}

// The number of pixels that differ by more than 1% of a colour channel
// (headless Chromium draws some anti-aliased edges one step apart from one
// load to the next).
function compare(a, b, diff) {
  const r = spawnSync('compare', ['-metric', 'AE', '-fuzz', '1%', a, b, diff], { encoding: 'utf8' })
  return Number.parseFloat(r.stderr.trim()) || (r.status === 0 ? 0 : Number.NaN)
}

let stopping = false

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'qs-shots-'))
  const src = join(work, 'source')
  for (let i = 0; i < 12; i++) {
    mkdirSync(join(src, `folder-${i % 3}`), { recursive: true })
    writeFileSync(join(src, `folder-${i % 3}`, `file-${i}.txt`), 'x'.repeat(1000 + i))
  }
  mkdirSync(join(work, 'dest'))
  const feedServer = await startFeed()
  const server = await startServer({ args: [`--feed-url=http://127.0.0.1:${feedServer.address().port}/feed.json`] })
  const browsers = []
  let differing = 0
  // Ctrl-C or a kill still ends the server and the browsers this run started.
  const stop = () => {
    if (stopping) return
    stopping = true
    Promise.allSettled([...browsers.map((b) => b.close()), server.stop()]).then(() => process.exit(130))
  }
  process.once('SIGINT', stop)
  process.once('SIGTERM', stop)
  try {
    for (const dist of dists) {
      process.env.QS_E2E_DIST = dist
      browsers.push(await launchBrowser())
    }
    const pages = browsers.map((b) => b.page)
    await pages[0].goto(server.url)
    for (const p of pages.slice(1)) await p.goto(server.url)
    const id = await makeJob(pages[0], 'Docs', { source: src, dest: join(work, 'dest') })
    await makeJob(pages[0], 'Photos', { source: src, dest: join(work, 'dest') })
    await api(pages[0], 'StartBackup', id, true)
    await waitRunEnd(pages[0], id)
    // Both pages read the same fixed time, so "a minute ago" reads alike.
    const now = Date.now() + 60000
    for (const page of pages) await page.clock.setFixedTime(now)
    const base = await api(pages[0], 'GetSettings')
    for (const side of SIDES) mkdirSync(join(OUT, side), { recursive: true })
    mkdirSync(join(OUT, 'diff'), { recursive: true })
    for (const [language, theme] of LOOKS) {
      await api(pages[0], 'SaveSettings', { ...base, language, theme })
      for (const [w, h] of SIZES) {
        for (const page of pages) await page.setViewportSize({ width: w, height: h })
        for (const screen of screens) {
          const name = `${screen}-${language}-${theme}-${w}x${h}.png`
          // A pair that differs is shot again (twice at most): a difference
          // that goes away was one of Chromium's drawing races, not the code.
          let ae = 0
          for (let attempt = 0; attempt < 3; attempt++) {
            for (let i = 0; i < pages.length; i++) {
              await show(pages[i], server.origin, screen)
              await pages[i].screenshot({ path: join(OUT, SIDES[i], name), animations: 'disabled' })
            }
            if (pages.length < 2) break
            ae = compare(join(OUT, 'a', name), join(OUT, 'b', name), join(OUT, 'diff', name))
            if (ae === 0) break
          }
          if (pages.length === 2) {
            if (ae !== 0) differing++
            console.log(`${ae === 0 ? 'same' : 'DIFF'} ${name}${ae === 0 ? '' : ` (${ae} pixels)`}`)
          } else {
            console.log(`shot ${name}`)
          }
        }
      }
    }
  } finally {
    for (const b of browsers) await b.close()
    await server.stop()
    await new Promise((r) => feedServer.close(r))
    rmSync(work, { recursive: true, force: true })
  }
  if (dists.length === 2) console.log(differing === 0 ? 'all screens identical' : `${differing} screens differ`)
  process.exit(differing === 0 ? 0 : 1)
}

main().catch((err) => {
  if (stopping) return
  console.error(err)
  process.exit(2)
})
