// The bridge's commands and events are listed once, in src/bridge/protocol.json
// (each command with how many arguments it requires and takes). Here the
// page's side is held to it: every command the page calls is listed and
// called with a number of arguments the command takes, every event the page
// listens to is listed, and the core sends every listed event. The core's
// side (its command table) is checked by the bridge's C++ tests.
import { describe, it, expect } from 'vitest'
import { readFileSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'

const ROOT = join(import.meta.dirname, '..', '..')
const PROTOCOL = JSON.parse(readFileSync(join(ROOT, 'src', 'bridge', 'protocol.json'), 'utf8'))

function files(dir, pattern) {
  const out = []
  for (const name of readdirSync(dir)) {
    const p = join(dir, name)
    if (statSync(p).isDirectory()) out.push(...files(p, pattern))
    else if (pattern.test(name)) out.push(p)
  }
  return out
}

// The arguments after `at` (just past the opening parenthesis), split at
// top-level commas.
function callArguments(text, at) {
  const args = []
  let depth = 1
  let start = at
  for (let i = at; i < text.length; i++) {
    const c = text[i]
    if (c === '"' || c === "'" || c === '`') {
      for (i++; i < text.length && text[i] !== c; i++) if (text[i] === '\\') i++
    } else if ('([{'.includes(c)) depth++
    else if (')]}'.includes(c)) {
      if (--depth === 0) {
        args.push(text.slice(start, i).trim())
        return args.filter((a) => a !== '')
      }
    } else if (c === ',' && depth === 1) {
      args.push(text.slice(start, i).trim())
      start = i + 1
    }
  }
  return args
}

const PAGE = files(join(ROOT, 'frontend', 'src'), /\.(js|vue)$/).map((f) => [f, readFileSync(f, 'utf8')])

describe('the bridge protocol', () => {
  it('lists every command the page calls, with an argument count it takes', () => {
    const seen = new Set()
    const wrong = []
    for (const [file, text] of PAGE) {
      for (const m of text.matchAll(/\bcall\(\s*'(\w+)'/g)) {
        const args = callArguments(text, m.index + m[0].indexOf('(') + 1).slice(1)
        const name = m[1]
        seen.add(name)
        const c = PROTOCOL.commands[name]
        if (!c) wrong.push(`${file}: ${name} is not listed`)
        else if (!args.some((a) => a.startsWith('...')) && (args.length < c.required || args.length > c.arguments)) {
          wrong.push(`${file}: ${name} called with ${args.length} argument(s), takes ${c.required} to ${c.arguments}`)
        }
      }
    }
    expect(wrong).toEqual([])
    expect(seen.size).toBeGreaterThan(30)
  })

  it('lists every event the page listens to, and the core sends each', () => {
    const listed = new Set(PROTOCOL.events)
    const heard = new Set()
    for (const [, text] of PAGE) {
      for (const m of text.matchAll(/\bon\(\s*'([a-z]+:[a-z]+)'/g)) heard.add(m[1])
      for (const m of text.matchAll(/^\s*'([a-z]+:[a-z]+)': /gm)) heard.add(m[1])
    }
    // The page's own word for a lost and regained event stream.
    heard.delete('stream:reconnected')
    expect([...heard].filter((e) => !listed.has(e))).toEqual([])
    expect(heard.size).toBeGreaterThan(10)
    const core = files(join(ROOT, 'src'), /\.(cc|h)$/)
      .map((f) => readFileSync(f, 'utf8'))
      .join('\n')
    expect(PROTOCOL.events.filter((e) => !core.includes(`"${e}"`))).toEqual([])
  })
})
