import { startServer } from '/work/main/tests/e2e/lib/server.mjs'
import { launchBrowser } from '/work/main/tests/e2e/lib/browser.mjs'
const srv = await startServer({ args: ['--feed-url=http://127.0.0.1:18931/feed.json'] })
const br = await launchBrowser()
const pg = br.page
pg.on('console', m => console.log('console', m.type(), m.text()))
pg.on('requestfailed', r => console.log('failed', r.url(), r.failure()?.errorText))
if (process.argv[2] === 'clock') await pg.clock.install()
await pg.goto(srv.url)
await new Promise(r => setTimeout(r, 4000))
console.log(await pg.evaluate(() => document.querySelector('.ad-strip')?.outerHTML))
await br.close(); await srv.stop()
