import { describe, it, expect } from 'vitest'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { toBranchDraft, toBranchUpdate } from '../src/lib/drafts.js'

// The keys the backend reads from the branch edit form, written by the build
// of the programs (build/generated/branch-form-keys.json).
const BUILD = process.env.QS_BUILD_DIR || fileURLToPath(new URL('../../build', import.meta.url))
const KEYS_FILE = join(BUILD, 'generated', 'branch-form-keys.json')

// Sent by the page for its own bookkeeping; the backend derives them.
const PAGE_ONLY = ['destActual', 'projectName']
// Flags the backend reads that the settings form never sends (the form
// replaces a stored secret by typing a new one).
const NOT_FROM_THE_FORM = ['clearPassword', 'clearPassphrase', 'clearS3Secret']

describe("the settings form's fields", () => {
  it('are the fields the backend reads from the form', () => {
    expect(existsSync(KEYS_FILE), `${KEYS_FILE} is written by ./scripts/build.sh`).toBe(true)
    const backend = JSON.parse(readFileSync(KEYS_FILE, 'utf8'))
    expect(Array.isArray(backend) && backend.length > 0).toBe(true)
    const sent = Object.keys(toBranchUpdate(toBranchDraft({ id: 'b1' }))).filter((k) => !PAGE_ONLY.includes(k))
    const read = backend.filter((k) => !NOT_FROM_THE_FORM.includes(k))
    expect([...sent].sort()).toEqual([...read].sort())
  })

  it('make a draft with a field for every key the form sends', () => {
    const draft = toBranchDraft({ id: 'b1' })
    for (const key of Object.keys(toBranchUpdate(draft))) expect(draft).toHaveProperty(key)
  })
})
