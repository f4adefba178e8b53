import { launchBrowser } from './lib/browser.mjs'
const b = await launchBrowser()
const page = b.page
await page.goto('http://127.0.0.1:5399/')
await page.waitForTimeout(300)
await page.click('[data-testid=new-backup]')
await page.keyboard.press('Enter')
await page.waitForTimeout(300)
await page.click('[data-tab=dashboard]')
await page.click('[data-testid=run-button]')
await page.waitForTimeout(4800)
let t0 = Date.now()
await page.click('[data-tab=log]')
await page.waitForSelector('[data-testid=log-row]', { timeout: 30000 })
console.log('log load ms', Date.now() - t0)
async function measure(action) {
  return page.evaluate(async (action) => {
    const t = performance.now()
    if (action.click) document.querySelector(action.click).click()
    if (action.search !== undefined) { const el = document.querySelector('[data-testid=log-search]'); el.value = action.search; el.dispatchEvent(new Event('input')) }
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
    return { ms: performance.now() - t, shown: document.querySelector('[data-testid=log-shown]').innerText }
  }, action)
}
for (const a of [{ click: '[data-filter=failed]' }, { click: '[data-filter=success]' }, { click: '[data-filter=messages]' }, { click: '[data-filter=all]' }, { search: 'file-9999' }, { search: 'FOLDER-3/' }, { search: '' }]) console.log(JSON.stringify(a), JSON.stringify(await measure(a)))
// scroll to bottom
const last = await page.evaluate(async () => { const s = document.querySelector('[data-testid=log-scroll]'); s.scrollTop = s.scrollHeight; await new Promise((r) => setTimeout(r, 100)); const rows = [...document.querySelectorAll('[data-testid=log-row]')]; return rows[rows.length - 1].innerText })
console.log('last row', last)
await page.screenshot({ path: '/tmp/fe/s7-log100k.png' })
await b.close()
