// Live figures of a running backup, worked out from its progress events.
// Pure functions and a small class; nothing here touches the page.

import { num } from './format.js'

// Bytes that a progress value shows as done: the finished files' bytes plus
// what the files in flight have written so far (the engine counts a file's
// bytes only once it is finished, so four large files a quarter done would
// otherwise read as nothing done). Never above the total.
export function bytesDone(p) {
  if (!p) return 0
  let done = num(p.bytesCopied)
  if (Array.isArray(p.activeFiles)) {
    for (const f of p.activeFiles) done += Math.max(0, num(f && f.fileBytesCopied))
  }
  const total = num(p.bytesTotal)
  return total > 0 ? Math.min(done, total) : done
}

// Overall percentage, 0 to 100: bytes (with the files in flight) when the
// run knows how many bytes it copies, else files done of all files.
export function livePercent(p) {
  if (!p) return 0
  const total = num(p.bytesTotal)
  if (total > 0) return Math.min(100, (bytesDone(p) / total) * 100)
  if (typeof p.percent === 'number' && p.percent > 0) return Math.min(100, p.percent)
  if (num(p.total) > 0) return Math.min(100, (num(p.done) / num(p.total)) * 100)
  return 0
}

// Speed over the last few seconds of a run, from the bytes done at each
// progress value. `windowMs` is how far back the average reaches.
export class SpeedMeter {
  constructor(windowMs = 5000) {
    this.windowMs = windowMs
    this.samples = []
  }

  // Records the bytes done at time `at` (ms) and returns the smoothed speed
  // in bytes per second, or 0 while less than half a second is known.
  add(at, bytes) {
    const s = this.samples
    if (s.length > 0 && bytes < s[s.length - 1].bytes) s.length = 0
    s.push({ at, bytes })
    while (s.length > 2 && at - s[1].at >= this.windowMs) s.shift()
    return this.speed()
  }

  speed() {
    const s = this.samples
    if (s.length < 2) return 0
    const first = s[0]
    const last = s[s.length - 1]
    const span = last.at - first.at
    if (span < 500) return 0
    return ((last.bytes - first.bytes) * 1000) / span
  }
}

// The figures the dashboard draws for one progress value: bytes done (with
// the files in flight), percentage, smoothed speed and time left. Without a
// smoothed speed yet, the engine's own figures are used.
export function liveFigures(p, smoothedSpeed) {
  const done = bytesDone(p)
  const total = num(p && p.bytesTotal)
  const speed = smoothedSpeed > 0 ? smoothedSpeed : num(p && p.bytesPerSec)
  let eta = num(p && p.etaSeconds)
  if (smoothedSpeed > 0 && total > 0) eta = Math.max(0, (total - done) / smoothedSpeed)
  return { bytesDone: done, percent: livePercent(p), bytesPerSec: speed, etaSeconds: eta }
}
