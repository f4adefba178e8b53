import { mkdtempSync, mkdirSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startServer } from './lib/server.mjs'
import { launchBrowser } from './lib/browser.mjs'
const N = Number(process.argv[2] || 20000)
const work = mkdtempSync(join(tmpdir(), 'qs-prof-'))
const src = join(work, 'src'); const dest = join(work, 'dest'); mkdirSync(dest)
for (let i = 0; i < N; i++) { const d = join(src, `d${Math.floor(i / 500)}`); if (i % 500 === 0) mkdirSync(d, { recursive: true }); writeFileSync(join(d, `f${i}.txt`), `x${i}\n`) }
const server = await startServer(); const b = await launchBrowser(); const page = b.page
await page.goto(server.url); await page.locator('.list-empty').waitFor()
const call = (name, ...args) => page.evaluate(async ([name, args]) => { const r = await fetch(`/api/call/${name}`, { method: 'POST', body: JSON.stringify(args) }); const j = await r.json(); if (j.error) throw new Error(j.error); return j.result }, [name, args])
const job = await call('CreateJob', 'P'); const jobs = await call('ListJobs'); const br = jobs.find((j) => j.id === job.id).branches[0]
await call('UpdateBranch', { ...br, destPath: dest, sourcePath: src, excludePatterns: [], copyWorkers: 5, sftpPassword: '' })
await page.reload(); await page.locator('[data-testid="run-button"]').waitFor()
const cdp = await page.context().newCDPSession(page)
await cdp.send('Profiler.enable'); await cdp.send('Profiler.setSamplingInterval', { interval: 1000 })
const mode = process.argv[3] || 'run'
let t = Date.now()
if (mode === 'trace') {
  const events = []
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value))
  const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r))
  await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline,blink,loading,netlog', transferMode: 'ReportEvents' })
  await page.locator('[data-testid="run-button"]').click()
  await page.waitForFunction((n) => document.querySelector('[data-testid="latest-copied"]')?.innerText.trim() === String(n), N, { timeout: 600000, polling: 1000 })
  await cdp.send('Tracing.end'); await done
  const main = new Set(events.filter((e) => e.name === 'thread_name' && e.args.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`))
  const agg = new Map()
  for (const e of events) { if (e.ph !== 'X' || !main.has(`${e.pid}:${e.tid}`)) continue; agg.set(e.name, (agg.get(e.name) || 0) + (e.dur || 0)) }
  console.log([...agg].sort((a, b) => b[1] - a[1]).slice(0, 60).map(([k, v]) => `${(v / 1000).toFixed(0)}ms ${k}`).join('\n'))
  await b.close(); await server.stop(); process.exit(0)
}
if (mode === 'run') {
  await cdp.send('Profiler.start')
  await page.locator('[data-testid="run-button"]').click()
  await page.waitForFunction((n) => document.querySelector('[data-testid="latest-copied"]')?.innerText.trim() === String(n), N, { timeout: 600000, polling: 1000 })
} else {
  await call('StartBackup', br.id, true)
  while (await call('IsBackupRunning', br.id)) await new Promise((r) => setTimeout(r, 500))
  await page.reload(); await page.locator('[data-testid="run-button"]').waitFor()
  t = Date.now()
  await cdp.send('Profiler.start')
  await page.locator('[data-tab="log"]').click()
  await page.locator('[data-testid="log-row"]').first().waitFor({ timeout: 600000 })
}
console.log('elapsed', Date.now() - t)
const { profile } = await cdp.send('Profiler.stop')
const self = new Map(); const byId = new Map(profile.nodes.map((n) => [n.id, n]))
const dt = profile.timeDeltas; const counts = new Map()
profile.samples.forEach((id, i) => counts.set(id, (counts.get(id) || 0) + (dt[i] || 0)))
for (const [id, us] of counts) { const n = byId.get(id); const k = `${n.callFrame.functionName || '(anon)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}`; self.set(k, (self.get(k) || 0) + us) }
console.log([...self].sort((a, b) => b[1] - a[1]).slice(0, 60).map(([k, v]) => `${(v / 1000).toFixed(0)}ms ${k}`).join('\n'))
await b.close(); await server.stop()
