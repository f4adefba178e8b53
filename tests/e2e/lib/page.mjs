// Small helpers shared by the browser tests: commands called from inside
// the page (with its session), waiting, and measurements of what is drawn.

// Calls a backend command with the page's own session; rejects with the
// command's error text.
export async function api(page, name, ...args) {
  const out = await page.evaluate(
    async ([n, a]) => {
      const r = await fetch(`/api/call/${n}`, {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(a),
      })
      const b = await r.json()
      return b
    },
    [name, args],
  )
  if (out && out.error !== undefined && out.error !== null) throw new Error(String(out.error))
  return out ? out.result : undefined
}

// Creates a job and gives its active version a local source and
// destination; returns that version's id.
export async function makeJob(page, name, { source, dest, throttle = 0, workers = 3 }) {
  const job = await api(page, 'CreateJob', name)
  const branch = job.branches.find((b) => b.status === 'active')
  await api(page, 'UpdateBranch', {
    id: branch.id,
    name,
    description: '',
    sourcePath: source,
    destType: 'local',
    destPath: dest,
    sftpHost: '',
    sftpPort: 22,
    sftpUser: '',
    sftpPassword: '',
    scheduleEnabled: false,
    scheduleIntervalMinutes: 60,
    excludePatterns: [],
    throttleBytesPerSec: throttle,
    verifyChecksum: false,
    copyWorkers: workers,
  })
  return branch.id
}

// Retries `check` until it stops throwing.
export async function eventually(check, timeout = 20000) {
  const end = Date.now() + timeout
  for (;;) {
    try {
      return await check()
    } catch (err) {
      if (Date.now() > end) throw err
      await new Promise((r) => setTimeout(r, 100))
    }
  }
}

// Waits until a backup of `branchId` has ended (as the backend says).
export async function waitRunEnd(page, branchId, timeout = 60000) {
  await eventually(async () => {
    if (await api(page, 'IsBackupRunning', branchId)) throw new Error('still running')
  }, timeout)
}

// The horizontal position of each of `parts` inside the element's text as
// drawn: the left edge of the first occurrence of each part, in order.
export async function drawnOrder(locator, parts) {
  return locator.evaluate((el, names) => {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
    const nodes = []
    let all = ''
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      nodes.push({ n, at: all.length })
      all += n.textContent
    }
    let from = 0
    return names.map((name) => {
      const i = all.indexOf(name, from)
      if (i < 0) return null
      from = i + name.length
      const node = [...nodes].reverse().find((x) => x.at <= i)
      const r = document.createRange()
      r.setStart(node.n, i - node.at)
      r.setEnd(node.n, Math.min(node.n.textContent.length, i - node.at + 1))
      return r.getBoundingClientRect().left
    })
  }, parts)
}

// Every visible text of the page whose contrast with what is drawn behind it
// is under 4.5:1 (3:1 for large text). Disabled controls and text on
// pictures are not counted, as the contrast rules allow.
export async function lowContrast(page) {
  return page.evaluate(() => {
    const parse = (c) => {
      const m = c.match(/rgba?\(([^)]+)\)/)
      if (!m) return null
      const v = m[1].split(/[ ,/]+/).filter(Boolean).map(Number)
      return { r: v[0], g: v[1], b: v[2], a: v.length > 3 ? v[3] : 1 }
    }
    const over = (top, under) => ({
      r: top.r * top.a + under.r * (1 - top.a),
      g: top.g * top.a + under.g * (1 - top.a),
      b: top.b * top.a + under.b * (1 - top.a),
      a: 1,
    })
    const lum = (c) => {
      const f = (x) => {
        const s = x / 255
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
      }
      return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b)
    }
    const background = (el) => {
      const layers = []
      for (let e = el; e; e = e.parentElement) {
        const cs = getComputedStyle(e)
        if (cs.backgroundImage !== 'none' && e !== el) return null
        const c = parse(cs.backgroundColor)
        if (c && c.a > 0) {
          layers.push(c)
          if (c.a >= 1) break
        }
      }
      let base = { r: 255, g: 255, b: 255, a: 1 }
      for (const c of layers.reverse()) base = over(c, base)
      return base
    }
    const opacity = (el) => {
      let o = 1
      for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity)
      return o
    }
    const out = []
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
    const seen = new Set()
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement
      if (!el || seen.has(el) || !n.textContent.trim()) continue
      seen.add(el)
      if (el.closest('[disabled], [aria-hidden="true"], .sr-only, option')) continue
      const rect = el.getBoundingClientRect()
      if (rect.width === 0 || rect.height === 0 || rect.bottom < 0 || rect.top > innerHeight) continue
      const cs = getComputedStyle(el)
      if (cs.visibility === 'hidden') continue
      const bg = background(el)
      if (!bg) continue
      const fg0 = parse(cs.color)
      const fg = over({ ...fg0, a: fg0.a * opacity(el) }, bg)
      const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a)
      const ratio = (hi + 0.05) / (lo + 0.05)
      const size = parseFloat(cs.fontSize)
      const large = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700)
      if (ratio < (large ? 3 : 4.5)) out.push(`${ratio.toFixed(2)} "${n.textContent.trim().slice(0, 40)}" (${el.className || el.tagName})`)
    }
    return out
  })
}
