// Measures the interface during a real backup of many small files and the
// log table afterwards. Not part of the test suite (it takes minutes and its
// figures depend on the machine); run it by hand:
//
//   QS_BUILD_DIR=/path/to/build node tests/e2e/bench-100k.mjs [files]
//
// It prints, for the run: how many progress events arrived, in how many
// batches, how often the page redrew the progress, the frame intervals and
// the longest main-thread stall; for the log: the time until the rows are on
// screen and the time of each filter and search until the next frame.
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startServer } from './lib/server.mjs'
import { launchBrowser } from './lib/browser.mjs'

const FILES = Number(process.argv[2] || 100000)
const PER_DIR = 500

function makeTree(root) {
  for (let i = 0; i < FILES; i++) {
    const dir = join(root, `d${String(Math.floor(i / PER_DIR)).padStart(4, '0')}`)
    if (i % PER_DIR === 0) mkdirSync(dir, { recursive: true })
    writeFileSync(join(dir, `f${String(i).padStart(6, '0')}.txt`), `file ${i}\n`.repeat(1 + (i % 7)))
  }
}

function pct(list, p) {
  if (list.length === 0) return 0
  const s = [...list].sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))]
}

// Reads the server's event stream with the access token and counts the
// progress events and the batches (data lines) until stop() is called.
function countEvents(server) {
  const token = new URL(server.url).searchParams.get('token')
  const ctl = new AbortController()
  const out = { events: 0, batches: 0, bytes: 0 }
  const needle = '"name":"backup:progress"'
  let connected
  const ready = new Promise((r) => {
    connected = r
  })
  ;(async () => {
    const res = await fetch(`${server.origin}/api/events`, {
      headers: { Authorization: `Bearer ${token}` },
      signal: ctl.signal,
    })
    connected()
    const decoder = new TextDecoder()
    let tail = ''
    for await (const chunk of res.body) {
      out.bytes += chunk.length
      const text = tail + decoder.decode(chunk, { stream: true })
      for (let i = text.indexOf('\ndata: '); i >= 0; i = text.indexOf('\ndata: ', i + 1)) out.batches++
      for (let i = text.indexOf(needle); i >= 0; i = text.indexOf(needle, i + 1)) out.events++
      tail = text.slice(-40)
      // Drop the tail's matches from the next count.
      for (let i = tail.indexOf(needle); i >= 0; i = tail.indexOf(needle, i + 1)) out.events--
      for (let i = tail.indexOf('\ndata: '); i >= 0; i = tail.indexOf('\ndata: ', i + 1)) out.batches--
    }
  })().catch(() => {})
  return {
    ready,
    stop() {
      ctl.abort()
      return out
    },
  }
}

const work = mkdtempSync(join(tmpdir(), 'qs-bench-'))
const src = join(work, 'src')
const dest = join(work, 'dest')
mkdirSync(dest)
let t = Date.now()
makeTree(src)
console.log(`tree of ${FILES} files made in ${Date.now() - t} ms`)

const server = await startServer()
const browser = await launchBrowser()
const page = browser.page
try {
  await page.goto(server.url)
  await page.locator('.list-empty').waitFor()
  await page.evaluate(
    async ([src, dest]) => {
      const call = async (name, ...args) => {
        const r = await fetch(`/api/call/${name}`, { method: 'POST', body: JSON.stringify(args) })
        const j = await r.json()
        if (j.error) throw new Error(j.error)
        return j.result
      }
      const job = await call('CreateJob', 'Bench')
      const jobs = await call('ListJobs')
      const b = jobs.find((j) => j.id === job.id).branches[0]
      await call('UpdateBranch', {
        ...b, destPath: dest, sourcePath: src, excludePatterns: [], copyWorkers: 5, sftpPassword: '',
      })
    },
    [src, dest],
  )
  await page.reload()
  await page.locator('[data-testid="run-button"]').waitFor()
  await page.locator('[data-tab="dashboard"]').click()

  await page.evaluate(() => {
    const m = { frames: [], draws: 0, longTasks: [], lags: [] }
    window.__m = m
    let last = performance.now()
    const loop = (now) => {
      m.frames.push(now - last)
      last = now
      if (!m.stop) requestAnimationFrame(loop)
    }
    requestAnimationFrame(loop)
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) m.longTasks.push(e.duration)
    }).observe({ type: 'longtask', buffered: false })
    const probe = () => {
      const t0 = performance.now()
      setTimeout(() => {
        m.lags.push(performance.now() - t0)
        if (!m.stop) setTimeout(probe, 100)
      }, 0)
    }
    probe()
    new MutationObserver(() => {
      m.draws++
    }).observe(document.body, { subtree: true, childList: true, characterData: true })
  })

  // Count what the server sends from here, outside the page, so that the
  // counting adds no work to the page being measured.
  const counter = countEvents(server)
  await counter.ready
  t = Date.now()
  await page.locator('[data-testid="run-button"]').click()
  await page.waitForFunction(
    // The count is drawn with thousands separators ("100,000").
    (n) => document.querySelector('[data-testid="latest-copied"]')?.innerText.replace(/\D/g, '') === String(n),
    FILES,
    { timeout: 30 * 60 * 1000, polling: 1000 },
  )
  const runMs = Date.now() - t
  const m = await page.evaluate(() => {
    const m = window.__m
    m.stop = true
    return m
  })
  const sent = counter.stop()
  const frames = m.frames.slice(1)
  console.log(
    JSON.stringify(
      {
        files: FILES,
        runSeconds: +(runMs / 1000).toFixed(1),
        progressEvents: sent.events,
        eventBatches: sent.batches,
        eventMegabytes: +(sent.bytes / 1e6).toFixed(1),
        domMutationsSeen: m.draws,
        frames: frames.length,
        frameMsP50: +pct(frames, 50).toFixed(1),
        frameMsP95: +pct(frames, 95).toFixed(1),
        frameMsMax: +Math.max(...frames).toFixed(1),
        longTasks: m.longTasks.length,
        longTaskMsMax: +(m.longTasks.length ? Math.max(...m.longTasks) : 0).toFixed(1),
        longTaskMsTotal: Math.round(m.longTasks.reduce((a, b) => a + b, 0)),
        timerLagMsP95: +pct(m.lags, 95).toFixed(1),
        timerLagMsMax: +Math.max(...m.lags).toFixed(1),
      },
      null,
      1,
    ),
  )

  t = Date.now()
  await page.locator('[data-tab="log"]').click()
  await page.locator('[data-testid="log-row"]').first().waitFor({ timeout: 900000 })
  console.log(`log tab: rows on screen after ${Date.now() - t} ms`)
  const measure = (action) =>
    page.evaluate(async (action) => {
      const t0 = performance.now()
      if (action.click) document.querySelector(action.click).click()
      if (action.search !== undefined) {
        const el = document.querySelector('[data-testid="log-search"]')
        el.value = action.search
        el.dispatchEvent(new Event('input'))
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
      return {
        ms: +(performance.now() - t0).toFixed(1),
        shown: document.querySelector('[data-testid="log-shown"]').innerText.trim(),
      }
    }, action)
  for (const a of [
    { click: '[data-filter="success"]' },
    { click: '[data-filter="failed"]' },
    { click: '[data-filter="messages"]' },
    { click: '[data-filter="all"]' },
    { search: 'f099999' },
    { search: 'D0150/' },
    { search: 'no such text' },
    { search: '' },
  ]) {
    console.log(`log ${JSON.stringify(a)}: ${JSON.stringify(await measure(a))}`)
  }
  const lastRow = await page.evaluate(async () => {
    const s = document.querySelector('[data-testid="log-scroll"]')
    s.scrollTop = s.scrollHeight
    await new Promise((r) => setTimeout(r, 200))
    const rows = [...document.querySelectorAll('[data-testid="log-row"]')]
    return rows[rows.length - 1].innerText.replace(/\s+/g, ' ')
  })
  console.log(`last row after scrolling to the end: ${lastRow}`)
} finally {
  await browser.close()
  await server.stop()
  rmSync(work, { recursive: true, force: true })
}
