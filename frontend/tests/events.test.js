import { describe, it, expect } from 'vitest'
import { EventHub } from '../src/lib/events.js'

describe('EventHub', () => {
  function manual() {
    const pending = []
    const hub = new EventHub((fn) => pending.push(fn))
    return { hub, run: () => pending.splice(0).forEach((fn) => fn()), pending }
  }

  it('delivers every event of queued batches in order, with one flush', () => {
    const { hub, run, pending } = manual()
    const seen = []
    hub.on('backup:progress', (d) => seen.push(['p', d]))
    hub.on('backup:finished', (d) => seen.push(['f', d]))
    hub.push([{ name: 'backup:progress', data: 1 }, { name: 'backup:progress', data: 2 }])
    hub.push([{ name: 'other', data: 0 }, { name: 'backup:finished', data: 3 }])
    expect(pending).toHaveLength(1)
    expect(seen).toEqual([])
    run()
    expect(seen).toEqual([['p', 1], ['p', 2], ['f', 3]])
  })

  it('unsubscribes, and a failing handler does not stop the others', () => {
    const { hub, run } = manual()
    const seen = []
    const off = hub.on('e', (d) => seen.push(`a${d}`))
    hub.on('e', () => { throw new Error('bad handler') })
    hub.on('e', (d) => seen.push(`c${d}`))
    const origError = console.error
    console.error = () => {}
    hub.push([{ name: 'e', data: 1 }])
    run()
    off()
    hub.push([{ name: 'e', data: 2 }])
    run()
    console.error = origError
    expect(seen).toEqual(['a1', 'c1', 'c2'])
  })

  it('ignores empty batches and malformed events', () => {
    const { hub, run, pending } = manual()
    const seen = []
    hub.on('e', (d) => seen.push(d))
    hub.push([])
    hub.push(null)
    expect(pending).toHaveLength(0)
    hub.push([null, { data: 1 }, { name: 'e', data: 5 }])
    run()
    expect(seen).toEqual([5])
  })
})

import { SseParser } from '../src/lib/events.js'

describe('SseParser', () => {
  function collect(pieces) {
    const blocks = []
    const p = new SseParser((b) => blocks.push(b))
    for (const piece of pieces) p.feed(piece)
    return blocks
  }

  it('reads data, id and retry, skips comments, however the text is cut', () => {
    const text = 'retry: 1000\n: subscribed\n\nid: 7\ndata: [{"name":"a","data":1}]\n\n: ping\n\nid: 8\ndata: [2]\n\n'
    const whole = collect([text])
    const byChar = collect(text.split(''))
    const want = [
      { data: null, id: null, retry: 1000 },
      { data: '[{"name":"a","data":1}]', id: '7', retry: null },
      { data: null, id: null, retry: null },
      { data: '[2]', id: '8', retry: null },
    ]
    expect(whole).toEqual(want)
    expect(byChar).toEqual(want)
  })

  it('joins several data lines, keeps an unfinished block and accepts CRLF', () => {
    const blocks = collect(['data: a\r\ndata:b\r\n\r\ndata: c'])
    expect(blocks).toEqual([{ data: 'a\nb', id: null, retry: null }])
  })

  it('finds the end of a large block fed in small pieces', () => {
    const big = `data: ${'x'.repeat(200000)}\n\n`
    const pieces = []
    for (let i = 0; i < big.length; i += 1000) pieces.push(big.slice(i, i + 1000))
    const blocks = collect(pieces)
    expect(blocks).toHaveLength(1)
    expect(blocks[0].data).toHaveLength(200000)
  })
})
