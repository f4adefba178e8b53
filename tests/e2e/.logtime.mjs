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
await page.locator('[data-testid="run-button"]').click()
await page.waitForFunction((n) => document.querySelector('[data-testid="latest-copied"]')?.innerText.trim() === String(n), N, { timeout: 600000, polling: 500 })
let t = Date.now()
const direct = await page.evaluate(async (id) => { performance.clearResourceTimings(); const t0 = performance.now(); const r = await fetch('/api/call/GetBranchLogBundle?x=1', { method: 'POST', body: JSON.stringify([id, '']) }); const t1 = performance.now(); const txt = await r.text(); const t2 = performance.now(); JSON.parse(txt); const e = performance.getEntriesByType('resource').filter((x) => x.name.includes('GetBranchLogBundle'))[0]; const rel = (v) => Math.round(v - t0); return { headers: t1 - t0, body: t2 - t1, parse: performance.now() - t2, size: txt.length, timing: e && { fetchStart: rel(e.fetchStart), connectStart: rel(e.connectStart), connectEnd: rel(e.connectEnd), requestStart: rel(e.requestStart), responseStart: rel(e.responseStart), responseEnd: rel(e.responseEnd) } } }, br.id)
console.log('direct', JSON.stringify(direct))
for (let k = 0; k < 3; k++) {
  await page.waitForTimeout(3000)
  const again = await page.evaluate(async (id) => { const t0 = performance.now(); const r = await fetch('/api/call/GetBranchLogBundle', { method: 'POST', body: JSON.stringify([id, '']) }); await r.text(); return performance.now() - t0 }, br.id)
  console.log('again after 3s', Math.round(again))
}
t = Date.now()
await page.locator('[data-tab="log"]').click()
await page.locator('[data-testid="log-row"]').first().waitFor({ timeout: 600000 })
console.log('log tab', Date.now() - t)
await b.close(); await server.stop()
