// Live figures of a run: bytes of files in flight count, the speed is
// smoothed over the last seconds, and the time left follows from both.
import { describe, it, expect } from 'vitest'
import { bytesDone, livePercent, liveFigures, SpeedMeter } from '../src/lib/live.js'

const MB = 1024 * 1024
// Four 100 MB files a quarter done, none finished: the engine's own figures
// say 0 bytes copied.
const FOUR_QUARTERS = {
  phase: 'exec',
  action: 'copy',
  bytesCopied: 0,
  bytesTotal: 400 * MB,
  percent: 1,
  bytesPerSec: 600 * 1024,
  etaSeconds: 660,
  activeFiles: [1, 2, 3, 4].map((i) => ({ path: `big-${i}.bin`, fileBytesCopied: 25 * MB, fileBytesTotal: 100 * MB, filePercent: 25 })),
}

describe('progress with files in flight', () => {
  it.each([
    ['four files a quarter done', FOUR_QUARTERS, 100 * MB, 25],
    ['finished bytes plus one file in flight', { bytesCopied: 10, bytesTotal: 40, activeFiles: [{ fileBytesCopied: 10 }] }, 20, 50],
    ['never above the total', { bytesCopied: 30, bytesTotal: 40, activeFiles: [{ fileBytesCopied: 30 }] }, 40, 100],
    ['a run without bytes counts files', { done: 3, total: 4, bytesTotal: 0 }, 0, 75],
    ['no progress at all', null, 0, 0],
  ])('%s', (_name, p, done, percent) => {
    expect(bytesDone(p)).toBe(done)
    expect(livePercent(p)).toBeCloseTo(percent, 5)
  })

  it('works out the time left from the smoothed speed, not the engine figure', () => {
    const meter = new SpeedMeter(5000)
    // 100 MB written in 15 s of a 400 MB run, as the in-flight bytes grow.
    let speed = 0
    for (let s = 0; s <= 15; s++) speed = meter.add(s * 1000, Math.round((s / 15) * 100 * MB))
    const f = liveFigures(FOUR_QUARTERS, speed)
    expect(f.percent).toBeCloseTo(25, 5)
    expect(f.bytesPerSec).toBeCloseTo((100 * MB) / 15, -3)
    expect(f.etaSeconds).toBeCloseTo(45, 0)
  })
})

describe('SpeedMeter', () => {
  it('averages over its window only and needs half a second', () => {
    const m = new SpeedMeter(2000)
    expect(m.add(0, 0)).toBe(0)
    expect(m.add(400, 400)).toBe(0)
    expect(m.add(1000, 1000)).toBe(1000)
    // A fast second, then the window forgets the slow start.
    m.add(2000, 11000)
    expect(m.add(4000, 31000)).toBe(10000)
  })

  it('starts again when the bytes go back (a new run)', () => {
    const m = new SpeedMeter(5000)
    m.add(0, 0)
    m.add(1000, 5000)
    expect(m.add(1500, 10)).toBe(0)
  })
})
