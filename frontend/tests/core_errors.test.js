// Every error text the core writes shows in Hebrew on the page: the C++
// sources are read for the texts they give errors (Error::New, the prefixes
// of Error::Wrap, MessageError's catalogue ids, a run's failure text), each
// value written into a text stands for "X", and the page's own translation
// (userErrorText over the Hebrew dictionary) must know every part of it.
import { describe, it, expect } from 'vitest'
import { readFileSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { DICTIONARIES } from '../src/lib/messages.js'
import { chainParts, textTemplates } from '../src/lib/errors.js'

const SRC = join(import.meta.dirname, '..', '..', 'src')

function sources(dir) {
  const out = []
  for (const name of readdirSync(dir)) {
    const p = join(dir, name)
    if (statSync(p).isDirectory()) out.push(...sources(p))
    else if (/\.(cc|h)$/.test(name)) out.push(p)
  }
  return out
}

// The text from `at` (just after an opening parenthesis) to its closing one.
function argumentsAt(text, at) {
  let depth = 1
  for (let i = at; i < text.length; i++) {
    const c = text[i]
    if (c === '"' || c === "'") {
      for (i++; i < text.length && text[i] !== c; i++) if (text[i] === '\\') i++
    } else if (c === '(' || c === '{' || c === '[') depth++
    else if (c === ')' || c === '}' || c === ']') {
      if (--depth === 0) return text.slice(at, i)
    }
  }
  return ''
}

// Splits at top-level occurrences of any of `seps`.
function splitTop(text, seps) {
  const out = []
  let depth = 0
  let start = 0
  for (let i = 0; i < text.length; i++) {
    const c = text[i]
    if (c === '"' || c === "'") {
      for (i++; i < text.length && text[i] !== c; i++) if (text[i] === '\\') i++
    } else if (c === '(' || c === '{' || c === '[') depth++
    else if (c === ')' || c === '}' || c === ']') depth--
    else if (c === ':' && (text[i + 1] === ':' || text[i - 1] === ':')) continue
    else if (depth === 0 && seps.includes(c)) {
      out.push(text.slice(start, i))
      start = i + 1
    }
  }
  out.push(text.slice(start))
  return out.map((s) => s.trim())
}

function unescape(body) {
  return body.replace(/\\(.)/g, (w, c) => ({ n: '\n', t: '\t', '"': '"', '\\': '\\' })[c] ?? w)
}


// The constant texts the sources name (constexpr char kName[] = "...").
function constants(files) {
  const out = {}
  for (const f of files) {
    const text = readFileSync(f, 'utf8')
    for (const m of text.matchAll(/constexpr\s+(?:const\s+)?char\s+(k\w+)\[\]\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/g)) {
      out[m[1]] = [...m[2].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((x) => unescape(x[1])).join('')
    }
  }
  return out
}

// The texts an expression can give, with "X" for each value written in;
// null when the expression holds no literal text at all (a variable's).
function samples(expr, consts) {
  expr = expr.trim()
  const alts = splitTop(expr, ['?'])
  if (alts.length === 2) {
    const branches = splitTop(alts[1], [':'])
    if (branches.length === 2) {
      const a = samples(branches[0], consts)
      const b = samples(branches[1], consts)
      if (a || b) return [...(a || ['X']), ...(b || ['X'])]
    }
  }
  let texts = ['']
  let literal = false
  for (const piece of splitTop(expr, ['+'])) {
    let p = /^\(.*\)$/s.test(piece) ? piece.slice(1, -1).trim() : piece
    const str = /^std::string\((k\w+)\)$/.exec(p)
    if (str) p = str[1]
    let add
    if (/^"/.test(p) && /"$/.test(p)) {
      add = [[...p.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((x) => unescape(x[1])).join('')]
      literal = true
    } else if (/^k\w+$/.test(p) && p in consts) {
      add = [consts[p]]
      literal = true
    } else if (p !== expr && splitTop(p, ['?']).length === 2) {
      add = samples(p, consts) || ['X']
      literal = true
    } else add = ['X']
    texts = texts.flatMap((t) => add.map((a) => t + a))
  }
  return literal ? texts : null
}

function collect() {
  const files = sources(SRC)
  const consts = constants(files)
  const texts = new Map() // sample -> where
  const ids = new Map()
  const note = (map, key, where) => {
    if (!map.has(key)) map.set(key, where)
  }
  for (const f of files) {
    const text = readFileSync(f, 'utf8')
    const rel = f.slice(SRC.length + 1)
    for (const m of text.matchAll(/\b(Error::New|Error::Wrap|MessageError|HostKeyError)\(/g)) {
      const args = splitTop(argumentsAt(text, m.index + m[0].length), [','])
      if (m[1] === 'MessageError' && /^(const|std::string|Error)\b/.test(args[0])) continue // its declaration
      const got = samples(args[0] || '', consts)
      if (!got) continue
      for (const s of got) note(m[1] === 'MessageError' ? ids : texts, s, rel)
    }
    for (const m of text.matchAll(/\.Error = ("(?:[^"\\]|\\.)*")/g)) note(texts, unescape(m[1].slice(1, -1)), rel)
  }
  return { texts, ids }
}

const he = DICTIONARIES.he
const has = (id) => id !== '' && Array.isArray(he[id]) && typeof he[id][0] === 'string'
const t = (id) => he[id][0]
const templates = textTemplates(Object.keys(he))

// A part the page may leave as it is: values ("X", "X:X"), an operation
// with what it acted on ("open X", "s3 copy X"), as the system and the
// protocols name them, and the names of protocols and fields.
const OPERATION =
  /^(open|openat|stat|lstat|fstat|statvfs|readlink|rename|renameat|mkdir|mkdirat|unlink|unlinkat|rmdir|read|write|fsync|close|opendir|readdir|chmod|chown|utimensat|link|linkat|symlink|symlinkat|truncate|ftruncate|copy_file_range|ioctl|mmap|lseek|fallocate|realpath|setstat|lsetstat|fetch|parse|list remote dir|ads http|(s3|sftp)( [a-z]+)*)( X)?$/
const VALUE = /^[X:/ ]*$/
const NAME = /^(sftp|s3|sql|xml|json|ads|bridge|init|index|CryptProtectData|CryptUnprotectData|BranchUpdate|RestoreRequest\.rawPaths)$/

describe('errors of the core', () => {
  const { texts, ids } = collect()

  it('are found in the sources', () => {
    expect(texts.size).toBeGreaterThan(150)
    expect(ids.size).toBeGreaterThan(15)
  })

  it('each catalogue id has a Hebrew text with the same placeholders', () => {
    const missing = []
    for (const [id, where] of ids) {
      if (!has(id)) missing.push(`${where}: ${id}`)
      else {
        const names = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()
        expect(names(t(id)), id).toEqual(names(id))
      }
    }
    expect(missing).toEqual([])
  })

  it('each text shows in Hebrew, but for its values', () => {
    const missing = []
    for (const [text, where] of texts) {
      for (const part of chainParts(text, t, has, templates)) {
        if (part.found || VALUE.test(part.raw) || OPERATION.test(part.raw) || NAME.test(part.raw)) continue
        missing.push(`${where}: ${text}  [${part.raw}]`)
      }
    }
    expect(missing).toEqual([])
  })
})
