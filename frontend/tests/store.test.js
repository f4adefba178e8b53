// @vitest-environment happy-dom
// MainView's store against a scripted backend: which commands go out with
// which arguments, and how events move the page's state.
import { describe, it, expect, beforeEach, vi } from 'vitest'
import { createMainStore } from '../src/store/index.js'

const ACTIVE = { id: 'b1', jobId: 'j1', status: 'active', name: 'Docs', projectName: 'Docs', sourcePath: '/src', destPath: '/dst/Docs/נוכחי', destRoot: '/dst' }
const FROZEN = { id: 'b2', jobId: 'j1', status: 'frozen', name: 'old-הסתעפות', destPath: '/dst/Docs/old-הסתעפות' }
const RUNS = [{ id: 'r2', status: 'success' }, { id: 'r1', status: 'failed' }]

function backend(overrides = {}) {
  const calls = []
  const handlers = new Map()
  const table = {
    GetSettings: () => ({ language: '', theme: '', startWithWindows: false, minimizeToTray: true, notifyOnFinish: true }),
    ListJobs: () => [{ id: 'j1', branches: [ACTIVE, FROZEN] }],
    GetBranch: (id) => (id === 'b2' ? FROZEN : ACTIVE),
    IsBackupRunning: () => false,
    GetRuns: () => RUNS,
    GetSourceStats: () => ({ folders: 1, files: 2, bytes: 3 }),
    GetBranchLogBundle: (b, r) => ({ runs: RUNS, selectedRunId: r || 'r2', entries: [{ event: 'copy', path: 'a.txt', status: 'success', size: 5 }] }),
    ...overrides,
  }
  const api = {
    async call(name, ...args) {
      calls.push([name, ...args])
      const fn = table[name]
      if (!fn) return undefined
      const out = await fn(...args)
      if (out instanceof Error) throw out.message
      return out
    },
    on(name, fn) {
      handlers.set(name, fn)
      return () => handlers.delete(name)
    },
  }
  return {
    api,
    calls,
    names: () => calls.map((c) => c[0]),
    emit: (name, data) => handlers.get(name)(data),
    subscribed: () => [...handlers.keys()],
    clear: () => calls.splice(0),
  }
}

async function settle() {
  for (let i = 0; i < 20; i++) await Promise.resolve()
}

let be
let store
beforeEach(() => {
  document.documentElement.className = ''
})

async function started(overrides) {
  be = backend(overrides)
  store = createMainStore(be.api)
  store.subscribe()
  await store.loadAll()
  await settle()
  be.clear()
}

describe('start-up', () => {
  it('applies Hebrew and dark for empty settings and selects the active version of the first job', async () => {
    be = backend()
    store = createMainStore(be.api)
    await store.loadAll()
    expect(be.names()).toEqual([
      'GetSettings', 'ListJobs', 'GetBranch', 'IsBackupRunning', 'GetRuns', 'GetSourceStats', 'GetScheduleStates',
    ])
    expect(store.state.language).toBe('he')
    expect(store.state.theme).toBe('dark')
    expect(document.documentElement.dir).toBe('rtl')
    expect(document.documentElement.classList.contains('light')).toBe(false)
    expect(store.state.selectedBranchId).toBe('b1')
    expect(store.state.selectedRunId).toBe('r2')
    expect(store.state.translationVersion).toBe(1)
    expect(store.state.settingsDraft).toEqual(store.state.settings)
    expect(store.state.settingsDraft).not.toBe(store.state.settings)
  })

  it('selects the first version of a job whose versions are all frozen', async () => {
    be = backend({ ListJobs: () => [{ id: 'j1', branches: [FROZEN] }] })
    store = createMainStore(be.api)
    await store.loadAll()
    expect(store.state.selectedBranchId).toBe('b2')
  })

  it('shows a failure of the selection on the status line', async () => {
    be = backend({ GetBranch: () => new Error('branch not found') })
    store = createMainStore(be.api)
    await store.loadAll()
    expect(store.state.statusMessage).toBe('branch not found')
  })

  it('subscribes to every backend event', () => {
    be = backend()
    createMainStore(be.api).subscribe()
    expect(be.subscribed()).toEqual(expect.arrayContaining([
      'backup:started', 'backup:progress', 'backup:finished', 'settings:changed', 'fork:started', 'fork:progress', 'fork:finished',
    ]))
  })
})

describe('run events', () => {
  it('started, progress and finished move the dashboard through its states', async () => {
    await started()
    be.emit('backup:started', { id: 'r9', branchId: 'b1' })
    await settle()
    expect(store.state.running).toBe(true)
    expect(be.calls).toEqual([['GetRuns', 'b1']])
    const ev = { branchId: 'b1', runId: 'r9', phase: 'copy', percent: 40 }
    be.emit('backup:progress', ev)
    expect(store.state.progress).toBe(ev)
    be.clear()
    be.emit('backup:finished', { id: 'r9', branchId: 'b1', status: 'success' })
    await settle()
    expect(store.state.running).toBe(false)
    expect(store.state.progress).toBe(null)
    expect(be.names()).toEqual(['ListJobs', 'GetBranch', 'GetRuns', 'GetSourceStats'])
  })

  it('keeps each branch its own run: another branch ending leaves the selected one running', async () => {
    await started()
    be.emit('backup:started', { id: 'r1', branchId: 'b1' })
    be.emit('backup:started', { id: 'rx', branchId: 'other' })
    be.emit('backup:progress', { branchId: 'other', runId: 'rx', phase: 'exec', action: 'copy', percent: 70 })
    await settle()
    expect(store.state.running).toBe(true)
    // The other run's progress never shows in the selected branch's panel.
    expect(store.state.progress).toBe(null)
    be.clear()
    be.emit('backup:finished', { id: 'rx', branchId: 'other', status: 'success' })
    await settle()
    expect(store.state.running).toBe(true)
    expect(be.names()).toEqual(['ListJobs'])
    expect(Object.keys(store.state.live)).toEqual(['b1'])
    // A progress event of the finished run that comes late changes nothing.
    be.emit('backup:progress', { branchId: 'other', runId: 'rx', percent: 99 })
    expect(Object.keys(store.state.live)).toEqual(['b1'])
  })

  it('clears the run display even when the reload fails', async () => {
    await started({ ListJobs: () => new Error('database not ready') })
    await store.selectBranch('b1')
    be.emit('backup:started', { id: 'r1', branchId: 'b1' })
    be.emit('backup:progress', { branchId: 'b1', runId: 'r1', percent: 5 })
    expect(store.state.running).toBe(true)
    be.emit('backup:finished', { id: 'r1', branchId: 'b1', status: 'failed' })
    await settle()
    expect(store.state.running).toBe(false)
    expect(store.state.progress).toBe(null)
  })

  it('startBackup shows the placeholder, and a refusal returns to idle with the error', async () => {
    await started({ StartBackup: () => new Error('backup already running') })
    const p = store.startBackup()
    expect(store.state.running).toBe(true)
    expect(store.state.progress).toMatchObject({ phase: 'scan', done: 0, total: 0, percent: 0 })
    await p
    expect(be.calls).toEqual([['StartBackup', 'b1', true]])
    expect(store.state.running).toBe(false)
    expect(store.state.progress).toBe(null)
    // The backend's known error text shows in the interface's language.
    expect(store.state.statusMessage).toBe('גיבוי כבר רץ עבור גרסה זו')
    expect(store.state.statusKind).toBe('error')
  })

  it('settings:changed applies language and theme but leaves the draft and the theme state', async () => {
    await started()
    const draft = store.state.settingsDraft
    be.emit('settings:changed', { language: 'en', theme: 'light' })
    expect(store.state.language).toBe('en')
    expect(document.documentElement.dir).toBe('ltr')
    expect(document.documentElement.classList.contains('light')).toBe(true)
    expect(store.state.theme).toBe('dark')
    expect(store.state.settingsDraft).toBe(draft)
    expect(store.state.translationVersion).toBe(2)
  })
})

describe('progress drawing and reconnection', () => {
  it('draws progress at most every 100 ms, always the newest value', async () => {
    vi.useFakeTimers()
    try {
      let clock = 1000
      be = backend()
      store = createMainStore(be.api, { now: () => clock })
      store.subscribe()
      await store.loadAll()
      be.emit('backup:started', { id: 'r1', branchId: 'b1' })
      const ev = (n) => ({ branchId: 'b1', runId: 'r1', phase: 'exec', done: n, total: 10, bytesTotal: 0 })
      be.emit('backup:progress', ev(1))
      expect(store.state.progress.done).toBe(1)
      clock += 30
      be.emit('backup:progress', ev(2))
      be.emit('backup:progress', ev(3))
      expect(store.state.progress.done).toBe(1)
      clock += 70
      vi.advanceTimersByTime(70)
      expect(store.state.progress.done).toBe(3)
    } finally {
      vi.useRealTimers()
    }
  })

  it('reads again which branches run and reloads the selected one after a reconnection', async () => {
    let runningIds = ['b1']
    await started({
      ListJobs: () => [{ id: 'j1', branches: [ACTIVE, FROZEN] }, { id: 'j2', branches: [{ id: 'b3', status: 'active' }] }],
      IsBackupRunning: (id) => runningIds.includes(id),
    })
    expect(store.state.running).toBe(true)
    // While the stream was down, b1's run ended and b3's began.
    runningIds = ['b3']
    be.emit('stream:reconnected', null)
    await settle()
    expect(be.names()).toEqual(['ListJobs', 'IsBackupRunning', 'IsBackupRunning', 'GetBranch', 'GetRuns', 'GetSourceStats'])
    expect(store.state.running).toBe(false)
    expect(Object.keys(store.state.live)).toEqual(['b3'])
  })

  it('keeps the user\'s edits over a refresh and reports a field changed underneath', async () => {
    let stored = { ...ACTIVE, description: 'old' }
    await started({ GetBranch: () => stored })
    store.state.branchDraft.description = 'mine'
    store.state.branchDraft.sourcePath = '/typed'
    stored = { ...ACTIVE, description: 'theirs', destRoot: '/moved' }
    be.emit('backup:finished', { id: 'r5', branchId: 'b1', status: 'success' })
    await settle()
    expect(store.state.branchDraft.description).toBe('mine')
    expect(store.state.branchDraft.sourcePath).toBe('/typed')
    expect(store.state.branchDraft.destPath).toBe('/moved')
    expect(store.state.draftConflicts).toEqual(['description'])
    store.loadStoredDraft()
    expect(store.state.branchDraft.description).toBe('theirs')
    expect(store.state.draftConflicts).toEqual([])
  })

  it('shows a failed save beside Save and on the status line, translated, replacing "Saved"', async () => {
    let fail = false
    await started({ UpdateBranch: (u) => (fail ? new Error('mkdir /x: not a directory') : { ...ACTIVE, ...u }) })
    await store.saveBranch()
    expect(store.state.statusMessage).toBe('נשמר')
    fail = true
    await store.saveBranch()
    expect(store.state.formNotice).toEqual({ text: 'השמירה נכשלה: mkdir /x: אינו תיקייה', kind: 'error' })
    expect(store.state.statusMessage).toBe('השמירה נכשלה: mkdir /x: אינו תיקייה')
    expect(store.state.statusKind).toBe('error')
  })
})

describe('end of a run', () => {
  it('shows a notice in the page and notifies when the user asked for it', async () => {
    const told = []
    be = backend()
    store = createMainStore(be.api, { notify: (title, body) => told.push([title, body]) })
    store.subscribe()
    await store.loadAll()
    be.emit('backup:finished', { id: 'r7', branchId: 'b1', status: 'failed', error: 'permission denied' })
    await settle()
    expect(store.state.runNotices).toHaveLength(1)
    expect(store.state.runNotices[0].kind).toBe('error')
    expect(told).toEqual([['הגיבוי נכשל', 'Docs: אין הרשאה']])
    store.state.settings.notifyOnFinish = false
    be.emit('backup:finished', { id: 'r8', branchId: 'b1', status: 'success' })
    await settle()
    expect(store.state.runNotices).toHaveLength(2)
    expect(told).toHaveLength(1)
  })
})

describe('an outcome the backend could not record', () => {
  it('stays as an error notice of its version, translated, until it is closed', async () => {
    be = backend()
    store = createMainStore(be.api)
    store.subscribe()
    await store.loadAll()
    be.emit('record:failed', { branchId: 'b1', error: 'the outcome of the backup could not be recorded: database or disk is full' })
    await settle()
    expect(store.state.runNotices).toHaveLength(1)
    const [n] = store.state.runNotices
    expect(n.kind).toBe('error')
    expect(n.branchId).toBe('b1')
    expect(store.t(n.titleId)).toBe('לא ניתן היה לשמור במסד הנתונים')
    expect(store.runNoticeBody(n)).toBe('Docs: תוצאת הגיבוי לא נשמרה: מסד הנתונים או הדיסק מלאים')
    store.dismissRunNotice(n.id)
    expect(store.state.runNotices).toHaveLength(0)
  })
})

describe('log', () => {
  it('a selection while the Log tab is open loads the default run', async () => {
    await started()
    store.setView('log')
    await settle()
    expect(be.calls).toEqual([['GetBranchLogBundle', 'b1', 'r2']])
    be.clear()
    await store.selectBranch('b2')
    await settle()
    // The default run is the newest run that the selection just loaded.
    expect(be.calls[be.calls.length - 1]).toEqual(['GetBranchLogBundle', 'b2', 'r2'])
    expect(store.state.logRows).toHaveLength(1)
  })

  it('falls back to the raw log text and joins both errors when that fails too', async () => {
    await started({ GetBranchLogBundle: () => new Error('log read failed'), GetRunLogText: () => new Error('no such run') })
    await store.loadLog('r1')
    expect(be.calls).toEqual([['GetBranchLogBundle', 'b1', 'r1'], ['GetRunLogText', 'r1']])
    expect(store.state.logNotice).toBe('log read failed | no such run')
    expect(store.state.logRows).toHaveLength(0)
  })

  it('names an empty log by its run', async () => {
    await started({ GetBranchLogBundle: () => ({ runs: RUNS, selectedRunId: 'r1', logText: '' }) })
    await store.loadLog('r1')
    expect(store.state.logNotice).toBe('יומן ההרצה ריק (r1)')
  })
})

describe('jobs', () => {
  it('createJob refuses a blank name and otherwise opens the new version in Settings', async () => {
    await started({
      CreateJob: (name) => ({ id: 'j9', name, branches: [{ id: 'b9', jobId: 'j9', status: 'active' }] }),
      GetBranch: (id) => ({ id, jobId: 'j9', status: 'active' }),
    })
    store.openNewBackup()
    store.state.newBackupName = '   '
    await store.createJob()
    expect(be.calls).toEqual([])
    expect(store.state.statusMessage).toBe('שם')
    expect(store.state.dialogs.newBackup).toBe(true)
    store.state.newBackupName = '  Photos '
    await store.createJob()
    expect(be.calls[0]).toEqual(['CreateJob', 'Photos'])
    expect(store.state.dialogs.newBackup).toBe(false)
    expect(store.state.selectedBranchId).toBe('b9')
    expect(store.state.view).toBe('settings')
    expect(store.state.statusMessage).toBe('את המקור והיעד מגדירים אחר כך בהגדרות')
  })

  it('deleting a frozen version selects the active one; deleting a job empties the panel', async () => {
    await started({ ListJobs: () => [{ id: 'j1', branches: [ACTIVE] }, { id: 'j2', branches: [{ id: 'x', status: 'active' }] }] })
    await store.selectBranch('b2')
    be.clear()
    store.openDelete()
    store.state.deleteFilesToo = true
    store.openDelete()
    // "Also delete the files" is never ticked before the user ticks it.
    expect(store.state.deleteFilesToo).toBe(false)
    await store.deleteSelected()
    expect(be.calls[0]).toEqual(['DeleteBranch', 'b2', false])
    expect(store.state.selectedBranchId).toBe('b1')
    be.clear()
    await store.deleteSelected()
    expect(be.calls[0]).toEqual(['DeleteJob', 'j1'])
    expect(store.state.selectedBranchId).toBe('')
    expect(store.state.branch).toBe(null)
    expect(store.state.branchDraft).toBe(null)
  })

  it('tests the connection with the trimmed fields, the default port and the branch', async () => {
    await started({ TestSftp: () => new Error('ssh: connection refused') })
    Object.assign(store.state.branchDraft, { sftpHost: ' host ', sftpUser: ' me ', sftpPort: '', sftpPassword: '', destPath: '/backups' })
    await store.testConnection()
    expect(be.calls).toEqual([['TestSftp', 'host', 22, 'me', '', '/backups', 'b1', 'password', '', '']])
    expect(store.state.sftpTestState).toBe('error')
    // The reason the backend gives is one the dictionary knows.
    expect(store.state.statusMessage).toBe('ssh: החיבור נדחה')
    expect(store.state.statusKind).toBe('error')
  })

  it('tests and browses with the chosen sign-in, and picks the key file through the shell', async () => {
    await started({
      TestSftp: () => new Error('ssh dial: key file missing or unreadable: /k/gone'),
      ListSftpDirs: () => [],
      PickKeyFile: () => '/home/u/.ssh/id_ed25519',
    })
    Object.assign(store.state.branchDraft, { sftpHost: 'h', sftpUser: 'u', sftpAuth: 'key', sftpKeyPath: ' /k/gone ', sftpPassphrase: 'pp', destPath: '' })
    await store.testConnection()
    expect(be.calls).toEqual([['TestSftp', 'h', 22, 'u', '', '', 'b1', 'key', '/k/gone', 'pp']])
    expect(store.state.sftpTestMessage).toBe('התחברות לשרת: קובץ המפתח חסר או שאינו קריא: /k/gone')
    be.clear()
    store.state.branchDraft.sftpAuth = 'agent'
    await store.listServerFolder('.')
    expect(be.calls).toEqual([['ListSftpDirs', 'h', 22, 'u', '', '.', 'b1', 'agent', '/k/gone', 'pp']])
    be.clear()
    await store.pickKeyFile()
    expect(be.calls).toEqual([['PickKeyFile']])
    expect(store.state.branchDraft.sftpKeyPath).toBe('/home/u/.ssh/id_ed25519')
  })
})

describe('server host keys', () => {
  const KEY = { host: 'h', port: 2222, fingerprint: 'SHA256:new', keyType: 'ssh-ed25519', changed: true, knownFingerprint: 'SHA256:old' }
  // A backend whose TestSftp refuses the key until TrustHostKey accepted it.
  function trusting() {
    let trusted = false
    return {
      TestSftp: () => {
        if (trusted) return null
        throw { message: "ssh dial: host key verification failed: the server's host key has changed", hostKey: KEY }
      },
      TrustHostKey: () => {
        trusted = true
        return null
      },
    }
  }

  it('asks before trusting a key, records the one shown and tests again', async () => {
    await started(trusting())
    Object.assign(store.state.branchDraft, { sftpHost: 'h', sftpUser: 'u', sftpPort: 2222, destPath: '' })
    const testing = store.testConnection()
    await settle()
    expect(store.state.hostKeyPrompt).toMatchObject(KEY)
    expect(be.names()).toEqual(['TestSftp'])
    await store.acceptHostKey()
    await testing
    expect(be.calls[1]).toEqual(['TrustHostKey', 'h', 2222, 'SHA256:new'])
    expect(be.names()).toEqual(['TestSftp', 'TrustHostKey', 'TestSftp'])
    expect(store.state.hostKeyPrompt).toBe(null)
    expect(store.state.sftpTestState).toBe('ok')
  })

  it('trusts nothing on Cancel and shows why the test failed', async () => {
    await started(trusting())
    Object.assign(store.state.branchDraft, { sftpHost: 'h', sftpUser: 'u', sftpPort: 2222, destPath: '' })
    const testing = store.testConnection()
    await settle()
    store.cancelHostKey()
    await testing
    expect(be.names()).toEqual(['TestSftp'])
    expect(store.state.sftpTestState).toBe('error')
    expect(store.state.sftpTestMessage).toBe('התחברות לשרת: אימות מפתח השרת נכשל: מפתח השרת השתנה')
  })
})

describe('fork', () => {
  it('proposes the project name with the date and sends the trimmed name with the fixed current name', async () => {
    await started({ ForkBranch: () => ({ async: true }) })
    store.openFork()
    const d = new Date()
    const day = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`
    expect(store.state.forkDraft).toEqual({ frozenName: `Docs ${day}`, frozenDesc: '' })
    store.state.forkDraft.frozenName = '  before  '
    store.state.forkDraft.frozenDesc = ' why '
    await store.forkSelected()
    expect(be.calls).toEqual([['ForkBranch', 'b1', 'before', ' why ', 'נוכחי']])
    expect(store.state.forking).toBe(true)
    expect(store.state.dialogs.fork).toBe(true)
    expect(store.state.forkProgress).toMatchObject({ percent: 0, message: 'preparing' })
  })

  it('a background fork that fails shows "Fork failed"; one that succeeds closes and selects', async () => {
    await started({ ForkBranch: () => ({ async: true }) })
    store.openFork()
    await store.forkSelected()
    be.emit('fork:progress', { done: 1, total: 4, percent: 25 })
    expect(store.state.forkProgress).toMatchObject({ percent: 25 })
    be.emit('fork:finished', { ok: false, error: '' })
    await settle()
    expect(store.state.forking).toBe(false)
    expect(store.state.forkError).toBe('ההסתעפות נכשלה')
    expect(store.state.forkProgress).toBe(null)
    expect(store.state.dialogs.fork).toBe(true)
    be.emit('fork:started', {})
    expect(store.state.forking).toBe(true)
    expect(store.state.forkError).toBe('')
    be.clear()
    be.emit('fork:finished', { ok: true, branch: { id: 'b1' } })
    await settle()
    expect(store.state.dialogs.fork).toBe(false)
    expect(store.state.forkDraft).toEqual({ frozenName: '', frozenDesc: '' })
    expect(be.names().slice(0, 2)).toEqual(['ListJobs', 'GetBranch'])
  })

  it('a refused fork keeps the dialog and the name', async () => {
    await started({ ForkBranch: () => new Error('fork name already exists') })
    store.openFork()
    await store.forkSelected()
    expect(store.state.forkError).toBe('fork name already exists')
    expect(store.state.statusMessage).toBe('fork name already exists')
    expect(store.state.forking).toBe(false)
    expect(store.state.forkDraft.frozenName).toMatch(/^Docs \d{4}-\d{2}-\d{2}$/)
  })
})

describe('addresses in the browser program', () => {
  it('opens web addresses handed back by the backend and nothing else', () => {
    be = backend()
    const opened = []
    createMainStore(be.api, { openWindow: (u) => opened.push(u) }).subscribe()
    be.emit('shell:openURL', { url: ' https://example.org/a ' })
    be.emit('shell:openURL', { url: 'javascript:alert(1)' })
    be.emit('shell:openURL', { url: 'mailto:someone@example.org' })
    be.emit('shell:openURL', {})
    expect(opened).toEqual(['https://example.org/a'])
  })
})

describe('one store for every screen', () => {
  it('carries the restore dialog: its events arrive through the same subscription and reload the selected branch', async () => {
    await started()
    expect(be.subscribed()).toEqual(expect.arrayContaining(['restore:started', 'restore:progress', 'restore:finished', 'stream:reconnected']))
    be.emit('restore:started', {})
    expect(store.restore.state.running).toBe(true)
    be.emit('restore:finished', { status: 'failed' })
    await settle()
    expect(store.restore.state.running).toBe(false)
    expect(store.state.statusKind).toBe('error')
    expect(be.names()).toContain('GetBranch')
    store.restore.openFor(ACTIVE)
    await settle()
    expect(be.calls.at(-1)).toEqual(['ListVersionDir', 'b1', ''])
  })

  it('fetches the feed and opens its links through the backend, a refused link silently', async () => {
    await started({ FetchAds: () => ({ enabled: true, items: [] }), OpenExternalURL: () => new Error('no browser') })
    expect(await store.fetchFeed()).toEqual({ enabled: true, items: [] })
    await expect(store.openExternal('https://example.org/x')).resolves.toBeUndefined()
    expect(be.calls).toEqual([['FetchAds'], ['OpenExternalURL', 'https://example.org/x']])
    expect(store.state.statusMessage).toBe('')
  })

  it('stops every subscription and timer it started', async () => {
    be = backend()
    const stop = createMainStore(be.api).subscribe()
    expect(be.subscribed().length).toBeGreaterThan(10)
    stop()
    expect(be.subscribed()).toEqual([])
  })
})

describe('schedule states', () => {
  it('keeps the states by version, follows their event and opens a job from a notification', async () => {
    const list = [{ branchId: 'b1', nextRunAt: '2026-12-16T18:00:00Z', waiting: 'drive', waitingFor: 'USB', overdue: false }]
    await started({ GetScheduleStates: () => list })
    await store.loadScheduleStates()
    expect(store.state.scheduleStates.b1.waitingFor).toBe('USB')
    be.emit('schedule:states', [{ branchId: 'b1', waiting: '', overdue: true }])
    expect(store.state.scheduleStates.b1.overdue).toBe(true)
    be.emit('schedule:states', null)
    expect(store.state.scheduleStates).toEqual({})

    store.state.view = 'log'
    be.clear()
    be.emit('app:open', { branchId: 'b2' })
    await settle()
    expect(store.state.view).toBe('dashboard')
    expect(store.state.selectedBranchId).toBe('b2')
    expect(be.names()).toContain('GetBranch')
  })

  it('asks to back up once the drive is connected and shows a refusal', async () => {
    await started({ BackUpWhenConnected: (id) => (id === 'b1' ? null : new Error('frozen branch cannot run')) })
    await store.backUpWhenConnected('b1')
    expect(be.calls.slice(0, 2)).toEqual([['BackUpWhenConnected', 'b1'], ['GetScheduleStates']])
    expect(store.state.statusKind).toBe('success')
    await store.backUpWhenConnected('b2')
    expect(store.state.statusKind).toBe('error')
  })
})

describe('versions', () => {
  it('measures each destination and each frozen version in the background, unknown kept apart', async () => {
    const cut = { ...FROZEN, id: 'b3', deleteState: 'incomplete' }
    await started({
      ListJobs: () => [{ id: 'j1', branches: [ACTIVE, FROZEN, cut] }, { id: 'j2', branches: [{ id: 'x', jobId: 'j2', status: 'active' }] }],
      GetShareMethod: (id) => (id === 'b1' ? 'link' : ''),
      GetVersionSpace: (id) => (id === 'b2' ? 4096 : new Error('no')),
    })
    be.clear()
    await store.loadVersionFacts()
    // A version whose deletion was cut short is not measured.
    expect(be.calls).toEqual([['GetShareMethod', 'b1'], ['GetVersionSpace', 'b2'], ['GetShareMethod', 'x']])
    expect(store.state.shareMethods).toEqual({ j1: 'link', j2: '' })
    expect(store.state.versionSpace).toEqual({ b2: 4096 })
    // The same list again while nothing changed is measured once.
    be.clear()
    await Promise.all([store.loadVersionFacts(), store.loadVersionFacts()])
    expect(be.names().filter((n) => n === 'GetVersionSpace')).toHaveLength(1)
  })

  it('deleting a version with its files shows progress, can be stopped, and a cut-short one reloads the list', async () => {
    let finish
    await started({
      DeleteBranch: () =>
        new Promise((resolve) => {
          finish = resolve
        }),
    })
    await store.selectBranch('b2')
    store.openDelete()
    store.state.deleteFilesToo = true
    be.clear()
    const deleting = store.deleteSelected()
    await settle()
    expect(store.state.deleting).toEqual({ branchId: 'b2', removed: 0 })
    be.emit('delete:progress', { branchId: 'b2', removed: 512 })
    be.emit('delete:progress', { branchId: 'other', removed: 9 })
    expect(store.state.deleting).toEqual({ branchId: 'b2', removed: 512 })
    await store.cancelDelete()
    expect(be.calls).toContainEqual(['CancelDelete', 'b2'])
    finish(new Error('context canceled'))
    await deleting
    expect(store.state.deleting).toBe(null)
    expect(store.state.dialogs.delete).toBe(true)
    // The list is read again so the version shows as cut short.
    expect(be.names()).toContain('ListJobs')
  })
})

describe('quit', () => {
  it('the browser program has no Quit; the window quits at once when idle', async () => {
    await started({ HasWindow: () => false })
    await store.requestQuit()
    expect(be.names()).toEqual(['HasWindow'])
    expect(store.state.quitAsked).toBe(false)
    await started({ HasWindow: () => true })
    await store.requestQuit()
    await settle()
    expect(be.names()).toEqual(['HasWindow', 'QuitProgram'])
  })

  it('asks first while a backup or a restore runs, and quits only when confirmed', async () => {
    await started({ HasWindow: () => true })
    store.markRunning('b1', 'r9')
    await store.requestQuit()
    expect(store.state.quitAsked).toBe(true)
    expect(be.names()).not.toContain('QuitProgram')
    store.state.quitAsked = false
    store.dropLive('b1')
    await store.requestQuit(true)
    expect(store.state.quitAsked).toBe(true)
    await store.quitNow()
    expect(store.state.quitAsked).toBe(false)
    expect(be.names().filter((n) => n === 'QuitProgram')).toHaveLength(1)
  })
})
