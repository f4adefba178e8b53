// The restore store: its pure helpers and the requests it sends.
import { describe, it, expect } from 'vitest'
import { reactive } from 'vue'
import { errorText } from '../src/lib/errors.js'
import { restoreState, createRestore, filterEntries, entryPath, entryBytes, crumbs, toBase64, fromBase64 } from '../src/store/restore.js'
import { backupPreviewState, createBackupPreview } from '../src/store/backupPreview.js'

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
    failureText: (err) => errorText(err),
    showStatus: (m, k) => status.push([m, k]),
    selectBranch: () => {},
  }
}

// The restore part and the backup preview as the page's store puts them
// together, with `main` standing in for the status and selection parts.
function createRestoreStore(api, main) {
  const state = reactive({ ...restoreState(), ...backupPreviewState(), selectedBranchId: main.state.selectedBranchId })
  const restore = createRestore({ api, state, status: main, selection: main })
  const preview = createBackupPreview({ api, state, status: main })
  return {
    state: state.restore,
    preview: { state, ...preview.ops },
    ...restore.ops,
    subscribe() {
      const offs = Object.entries(restore.events).map(([name, fn]) => api.on(name, fn))
      return () => offs.forEach((off) => off())
    },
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

describe('names that are not valid text', () => {
  // "d\xFE" and "bad\xFF.txt" as the backend gives them.
  const dirBytes = toBase64([0x64, 0xfe])
  const nameBytes = toBase64([0x62, 0x61, 0x64, 0xff])
  it('carries their bytes to the same bytes again', () => {
    expect(toBase64(fromBase64('YmFk/y50eHQ='))).toBe('YmFk/y50eHQ=')
    expect(entryBytes('', '', 'a.txt', undefined)).toBe('')
    expect([...fromBase64(entryBytes('', '', 'bad\uFFFD', nameBytes))]).toEqual([0x62, 0x61, 0x64, 0xff])
    expect([...fromBase64(entryBytes('d\uFFFD', dirBytes, 'x', undefined))]).toEqual([0x64, 0xfe, 0x2f, 0x78])
    expect([...fromBase64(entryBytes('ok', '', 'bad\uFFFD', nameBytes))]).toEqual([0x6f, 0x6b, 0x2f, 0x62, 0x61, 0x64, 0xff])
    // A folder below one that is not valid text: each crumb names its own folder.
    expect(crumbs('ok/d\uFFFD/x', toBase64([0x6f, 0x6b, 0x2f, 0x64, 0xfe, 0x2f, 0x78]))).toEqual([
      { name: '', path: '' },
      { name: 'ok', path: 'ok' },
      { name: 'd\uFFFD', path: 'ok/d\uFFFD', bytes: toBase64([0x6f, 0x6b, 0x2f, 0x64, 0xfe]) },
      { name: 'x', path: 'ok/d\uFFFD/x', bytes: toBase64([0x6f, 0x6b, 0x2f, 0x64, 0xfe, 0x2f, 0x78]) },
    ])
  })
  it('lists, selects and restores them by their bytes, apart from a name that reads the same', async () => {
    const api = fakeApi({
      ListVersionDir: { path: '', entries: [{ name: 'd\uFFFD', nameBytes: dirBytes, isDir: true }] },
      ListVersionDirBytes: { path: 'd\uFFFD', pathBytes: dirBytes, entries: [{ name: 'bad\uFFFD', nameBytes, isDir: false }, { name: 'bad\uFFFD', isDir: false }] },
      PreviewRestore: { files: 2, replaced: 0, confirmation: 'c1' },
      StartRestore: { id: 'r1' },
    })
    const r = createRestoreStore(api, fakeMain())
    r.openFor({ id: 'b1' })
    await Promise.resolve()
    await r.list('d\uFFFD', dirBytes)
    expect(api.calls.at(-1)).toEqual(['ListVersionDirBytes', 'b1', dirBytes])
    expect(r.state.pathBytes).toBe(dirBytes)
    const [raw, text] = r.state.entries
    r.toggle(entryPath(r.state.path, raw.name), entryBytes(r.state.path, r.state.pathBytes, raw.name, raw.nameBytes))
    expect(r.isSelected(entryPath(r.state.path, text.name), '')).toBe(false)
    await r.previewRestore()
    expect(api.calls.at(-1)[1].paths).toEqual([])
    expect(api.calls.at(-1)[1].rawPaths.map((b) => [...fromBase64(b)])).toEqual([[0x64, 0xfe, 0x2f, 0x62, 0x61, 0x64, 0xff]])
    await r.startRestore()
    expect(api.calls.at(-1)[0]).toBe('StartRestore')
    expect(api.calls.at(-1)[1].confirmation).toBe('c1')
  })
})

describe('restore store', () => {
  it('shows the preview again when the target changed since it, to be confirmed anew', async () => {
    let previews = 0
    const api = fakeApi({
      ListVersionDir: { path: '', entries: [] },
      PreviewRestore: () => ({ files: 2, replaced: ++previews, firstReplaced: [], confirmation: `c${previews}` }),
      StartRestore: (req) => {
        if (req.confirmation === 'c1') throw 'the target changed since the preview: 1 more file would be replaced'
        return { id: 'r1' }
      },
    })
    const r = createRestoreStore(api, fakeMain())
    r.openFor({ id: 'b1' })
    r.toggle('a')
    await r.previewRestore()
    await r.startRestore()
    expect(r.state.running).toBe(false)
    expect(r.state.previewRenewed).toBe(true)
    expect(r.state.preview.replaced).toBe(2)
    expect(r.state.error).toBe('')
    expect(api.calls.filter((c) => c[0] === 'StartRestore')).toHaveLength(1)
    // Confirmed again, it starts with the new preview's confirmation.
    await r.startRestore()
    expect(api.calls.at(-1)).toEqual(['StartRestore', { branchId: 'b1', paths: ['a'], target: '', conflict: 'replace', confirmation: 'c2' }])
    expect(r.state.running).toBe(true)
  })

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
    await r.preview.previewBackup()
    expect(r.preview.state.backupPlanOpen).toBe(true)
    expect(r.preview.state.backupPlan.sampleDeletes).toEqual(['old.txt'])
  })
})
