// Delivery of backend events to subscribers.
//
// Batches of events (each an array of {name, data}) are queued as they
// arrive and handed to the subscribers together, once per animation frame,
// in arrival order. Every event is delivered; only the drawing is coalesced,
// so a burst of progress events costs one redraw, not one per event.

export class EventHub {
  // `schedule(fn)` runs fn soon (once per frame in the page); defaults to a
  // microtask so the hub also works without a page.
  constructor(schedule = (fn) => queueMicrotask(fn)) {
    this.schedule = schedule
    this.handlers = new Map()
    this.queue = []
    this.pending = false
  }

  // Subscribes `fn(data)` to events named `name`; returns the unsubscribe.
  on(name, fn) {
    let set = this.handlers.get(name)
    if (!set) {
      set = new Set()
      this.handlers.set(name, set)
    }
    const entry = { fn }
    set.add(entry)
    return () => set.delete(entry)
  }

  // Queues a batch and arranges one flush for everything queued.
  push(batch) {
    if (!Array.isArray(batch) || batch.length === 0) return
    this.queue.push(batch)
    if (!this.pending) {
      this.pending = true
      this.schedule(() => this.flush())
    }
  }

  // Delivers everything queued, in order. A failing handler does not stop
  // the others.
  flush() {
    this.pending = false
    const batches = this.queue
    this.queue = []
    for (const batch of batches) {
      for (const ev of batch) {
        if (!ev || typeof ev.name !== 'string') continue
        const set = this.handlers.get(ev.name)
        if (!set) continue
        for (const entry of [...set]) {
          try {
            entry.fn(ev.data)
          } catch (err) {
            console.error(`handler of ${ev.name} failed`, err)
          }
        }
      }
    }
  }
}

// Runs fn on the next animation frame, or after 250 ms when frames are not
// being drawn (a hidden window), whichever comes first.
export function frameScheduler(win = globalThis.window) {
  return (fn) => {
    let done = false
    const run = () => {
      if (done) return
      done = true
      fn()
    }
    if (win && typeof win.requestAnimationFrame === 'function') win.requestAnimationFrame(run)
    setTimeout(run, 250)
  }
}

// Splits a text/event-stream into blocks. feed() takes the text as it
// arrives, in pieces of any size; for every complete block (ended by a blank
// line) onBlock receives { data, id, retry }: the data lines joined with
// "\n" (null when the block had none), the id (null when none) and the
// retry delay in ms (null when none or not a number). Comment lines are
// skipped. Only new text is searched for the end of a block, and the pieces
// of a block are joined once, so a block of several megabytes costs linear
// time however it is cut.
export class SseParser {
  constructor(onBlock) {
    this.onBlock = onBlock
    // Text of the unfinished block, in the pieces it arrived in.
    this.parts = []
  }

  feed(piece) {
    const text = piece.includes('\r') ? piece.replace(/\r\n?/g, '\n') : piece
    let pos = 0
    for (;;) {
      let end
      let next
      const last = this.parts.length > 0 ? this.parts[this.parts.length - 1] : ''
      if (pos === 0 && last.endsWith('\n') && text[0] === '\n') {
        // The blank line straddles two pieces.
        this.parts[this.parts.length - 1] = last.slice(0, -1)
        end = 0
        next = 1
      } else {
        end = text.indexOf('\n\n', pos)
        if (end < 0) break
        next = end + 2
      }
      const block = this.parts.join('') + text.slice(pos, end)
      this.parts = []
      this.onBlock(parseBlock(block))
      pos = next
    }
    if (pos < text.length) this.parts.push(text.slice(pos))
  }
}

function parseBlock(text) {
  const out = { data: null, id: null, retry: null }
  for (const line of text.split('\n')) {
    if (line === '' || line[0] === ':') continue
    const colon = line.indexOf(':')
    const field = colon < 0 ? line : line.slice(0, colon)
    let value = colon < 0 ? '' : line.slice(colon + 1)
    if (value[0] === ' ') value = value.slice(1)
    if (field === 'data') out.data = out.data === null ? value : `${out.data}\n${value}`
    else if (field === 'id') out.id = value
    else if (field === 'retry' && /^\d+$/.test(value)) out.retry = Number(value)
  }
  return out
}
