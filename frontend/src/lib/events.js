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
