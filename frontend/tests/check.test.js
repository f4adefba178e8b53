import { describe, it, expect } from 'vitest'
import { checkOutcome, findingsText, createCheck, checkState } from '../src/store/check.js'
import { DICTIONARIES } from '../src/lib/messages.js'

const tr = (lang) => (id) => (DICTIONARIES[lang][id] ? DICTIONARIES[lang][id][0] : id)

describe('check outcome', () => {
  const summary = JSON.stringify({ checked: 9, changed: 1, missing: 2, unreadable: 0, notInManifest: 3, findings: [] })
  it.each([
    ['en', { status: 'success' }, 'Check: every file matches its checksum'],
    ['en', { status: 'partial', planSummary: summary }, 'Check found problems: 1 changed, 2 missing, 3 not in manifest'],
    ['he', { status: 'partial', planSummary: summary }, 'הבדיקה מצאה בעיות: 1 השתנו, 2 חסרים, 3 לא רשומים ברשימת הבדיקה'],
    ['en', { status: 'failed', error: 'this version has no manifest' }, 'Check failed: this version has no manifest'],
    ['en', { status: 'cancelled' }, 'Check stopped'],
    ['en', null, ''],
  ])('%s %j', (lang, run, want) => {
    expect(checkOutcome(run, tr(lang), lang)).toBe(want)
  })
  it('falls back to the run text without counts', () => {
    expect(findingsText({ error: '1 changed', planSummary: 'not json' }, tr('en'), 'en')).toBe('1 changed')
  })
})

describe('starting a check', () => {
  it('stays ended when the check ended before its start was answered', async () => {
    const state = { selectedBranchId: 'b1', ...checkState() }
    let check
    const api = {
      call: async () => {
        check.events['check:finished']({ id: 'r1', branchId: 'b1', status: 'success' })
        return { id: 'r1', branchId: 'b1' }
      },
    }
    check = createCheck({ api, state, status: { showFailure: () => {} }, selection: { reloadRuns: () => {} } })
    await check.ops.startCheck()
    expect(state.checking).toBe(null)
    expect(state.checkResults.b1.status).toBe('success')
  })
  it('is under way until its end comes', async () => {
    const state = { selectedBranchId: 'b1', ...checkState() }
    const api = { call: async () => ({ id: 'r2', branchId: 'b1' }) }
    const check = createCheck({ api, state, status: { showFailure: () => {} }, selection: { reloadRuns: () => {} } })
    await check.ops.startCheck()
    expect(state.checking).toEqual({ branchId: 'b1', runId: 'r2', progress: null })
    check.events['check:finished']({ id: 'r2', branchId: 'b1', status: 'success' })
    expect(state.checking).toBe(null)
  })
})
