// The restore store: its pure helpers and the requests it sends.
import { describe, it, expect } from 'vitest'
import { reactive } from 'vue'
import { createRestoreStore, filterEntries, entryPath, crumbs } from '../src/store/restore.js'

function fakeApi(answers) {
  const calls = []
  const handlers = {}
  return {
    calls,
    handlers,
    call: async (name, ...args) => {
      calls.push([name, ...args])
      const a = answers[name]
      if (a instanceof Error) throw a.message
      return typeof a === 'function' ? a(...args) : a
    },
    on: (name, fn) => {
      handlers[name] = fn
      return () => delete handlers[name]
    },
  }
}

function fakeMain() {
  const status = []
  return {
    status,
    state: reactive({ selectedBranchId: 'b1' }),
    t: (id) => id,
    showStatus: (m, k) => status.push([m, k]),
    selectBranch: () => {},
  }
}

describe('restore helpers', () => {
  it('filters names without regard to case', () => {
    const e = [{ name: 'Report.PDF' }, { name: 'notes.txt' }, { name: 'photos' }]
    expect(filterEntries(e, '  pdf ').map((x) => x.name)).toEqual(['Report.PDF'])
    expect(filterEntries(e, '')).toBe(e)
  })
  it('builds paths and the breadcrumb', () => {
    expect(entryPath('', 'a')).toBe('a')
    expect(entryPath('a/b', 'c')).toBe('a/b/c')
    expect(crumbs('a/b')).toEqual([
      { name: '', path: '' },
      { name: 'a', path: 'a' },
      { name: 'b', path: 'a/b' },
    ])
  })
})

describe('restore store', () => {
  it('lists, selects, previews and starts with the chosen target and conflict choice', async () => {
    const api = fakeApi({
      ListVersionDir: (id, path) => ({ path, entries: [{ name: 'x.txt', size: 3, isDir: false, modTime: '' }] }),
      PreviewRestore: { files: 1, bytes: 3, replaced: 0, firstReplaced: [] },
      StartRestore: { id: 'r1' },
    })
    const main = fakeMain()
    const r = createRestoreStore(api, main)
    r.subscribe()
    r.openFor({ id: 'b1', name: 'v' })
    await Promise.resolve()
    await Promise.resolve()
    expect(r.state.entries.length).toBe(1)
    r.toggle('x.txt')
    r.state.targetKind = 'other'
    r.state.targetFolder = '/tmp/out'
    r.state.conflict = 'keepBoth'
    await r.previewRestore()
    expect(api.calls.at(-1)).toEqual(['PreviewRestore', { branchId: 'b1', paths: ['x.txt'], target: '/tmp/out', conflict: 'keepBoth' }])
    await r.startRestore()
    expect(r.state.running).toBe(true)
    api.handlers['restore:finished']({ status: 'success', filesCopied: 1 })
    expect(r.state.running).toBe(false)
    expect(r.state.result.status).toBe('success')
    expect(main.status.at(-1)).toEqual(['Restore finished — success', 'ok'])
    // A changed selection drops the preview: nothing runs without a new one.
    await r.previewRestore()
    r.toggle('x.txt')
    expect(r.state.preview).toBe(null)
  })
  it('shows a refused preview and the backup plan', async () => {
    const api = fakeApi({
      ListVersionDir: { path: '', entries: [] },
      PreviewRestore: new Error('target is inside the backup'),
      PreviewBackup: { copyCount: 2, deleteCount: 1, bytesToCopy: 10, sampleDeletes: ['old.txt'] },
    })
    const r = createRestoreStore(api, fakeMain())
    r.openFor({ id: 'b1' })
    r.toggle('a')
    await r.previewRestore()
    expect(r.state.error).toBe('target is inside the backup')
    expect(r.state.preview).toBe(null)
    await r.previewBackup()
    expect(r.state.backupPlanOpen).toBe(true)
    expect(r.state.backupPlan.sampleDeletes).toEqual(['old.txt'])
  })
})
