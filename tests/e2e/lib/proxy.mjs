// An HTTP relay in front of quillstow-web, so that a test can cut the
// page's event stream the way a lost connection or a restarted server
// would. It forwards everything unchanged except the Host and Origin
// headers (quillstow-web only answers its own address) and, on request, the
// Last-Event-ID header (a restarted server no longer knows the events).
import http from 'node:http'

export async function startProxy(targetOrigin) {
  const target = new URL(targetOrigin)
  const streams = new Set()
  const settings = { refuseEvents: false, forgetEventIds: false }
  const server = http.createServer((req, res) => {
    const isEvents = req.url.startsWith('/api/events')
    if (isEvents && settings.refuseEvents) {
      res.writeHead(503, { 'Content-Type': 'text/plain' })
      res.end('unavailable')
      return
    }
    const headers = { ...req.headers, host: target.host }
    if (headers.origin) headers.origin = target.origin
    if (settings.forgetEventIds) delete headers['last-event-id']
    const upstream = http.request(
      { host: target.hostname, port: target.port, method: req.method, path: req.url, headers },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers)
        answer.pipe(res)
      },
    )
    upstream.on('error', () => res.destroy())
    req.pipe(upstream)
    if (isEvents) {
      const entry = { res, upstream }
      streams.add(entry)
      res.on('close', () => {
        streams.delete(entry)
        upstream.destroy()
      })
    }
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const origin = `http://127.0.0.1:${server.address().port}`
  return {
    origin,
    settings,
    // The URL of `url` (the server's own) as seen through the relay.
    through(url) {
      const u = new URL(url)
      return `${origin}${u.pathname}${u.search}`
    },
    // Cuts every event stream that is open now.
    dropStreams() {
      for (const s of streams) {
        s.res.destroy()
        s.upstream.destroy()
      }
    },
    openStreams: () => streams.size,
    close() {
      for (const s of streams) s.res.destroy()
      return new Promise((r) => server.close(r))
    },
  }
}
