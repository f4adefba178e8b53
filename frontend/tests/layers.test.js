// The interface's layers: screens read the store and call its operations;
// only the store (and the bridge it is given) reaches the backend.
import { describe, it, expect } from 'vitest'
import { readdirSync, readFileSync } from 'node:fs'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'

const SRC = join(dirname(fileURLToPath(import.meta.url)), '../src')
const components = readdirSync(join(SRC, 'components')).filter((f) => f.endsWith('.vue'))

describe('components', () => {
  it('are all found', () => {
    expect(components.length).toBeGreaterThan(15)
  })

  it.each(components)('%s reaches the backend only through the store', (file) => {
    const text = readFileSync(join(SRC, 'components', file), 'utf8')
    expect(text).not.toMatch(/lib\/bridge(\.js)?['"]/)
    expect(text).not.toMatch(/\bfetch\(/)
    expect(text).not.toMatch(/store\.call\(|\bapi\.call\(/)
  })
})

describe('the store', () => {
  it('offers no raw backend call to the screens', async () => {
    const { createMainStore } = await import('../src/store/index.js')
    const store = createMainStore({ call: async () => undefined, on: () => () => {} })
    expect(store.call).toBeUndefined()
    expect(store.api).toBeUndefined()
  })
})
