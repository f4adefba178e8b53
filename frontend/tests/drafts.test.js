import { describe, it, expect } from 'vitest'
import {
  toBranchDraft,
  toBranchUpdate,
  numberOr,
  splitPatterns,
  versionLabel,
  destinationText,
  destinationTitle,
  forkFolderPreview,
  preferredBranch,
  mergeDraft,
  plainHttpEndpoint,
  draftEdited,
  duplicateMarks,
  lastSuccessfulRun,
  latestEndedBackup,
  latestEndedRestore,
  nextScheduledRun,
  branchMark,
  clockText,
  clockMinutes,
  firstDay,
  scheduleNotice,
} from '../src/lib/drafts.js'

const t = (id) => `<${id}>`

const branch = {
  id: 'b1',
  jobId: 'j1',
  name: 'נוכחי',
  description: 'docs',
  status: 'active',
  sourcePath: '/home/u/docs',
  destType: 'local',
  destRoot: '/mnt/backup',
  projectName: 'Docs',
  destPath: '/mnt/backup/Docs/נוכחי',
  sftpHost: '',
  sftpPort: 22,
  sftpUser: '',
  sftpHasPassword: true,
  scheduleEnabled: true,
  scheduleIntervalMinutes: 15,
  excludePatterns: ['node_modules/**', '*.tmp'],
  throttleBytesPerSec: 1000,
  verifyChecksum: true,
  copyWorkers: 4,
}

describe('toBranchDraft', () => {
  it('copies the branch, shows the root as destination and the folder as actual', () => {
    const d = toBranchDraft(branch)
    expect(d).toEqual({
      id: 'b1',
      name: 'נוכחי',
      description: 'docs',
      sourcePath: '/home/u/docs',
      destType: 'local',
      destPath: '/mnt/backup',
      destActual: '/mnt/backup/Docs/נוכחי',
      projectName: 'Docs',
      sftpHost: '',
      sftpPort: 22,
      sftpUser: '',
      sftpPassword: '',
      sftpAuth: 'password',
      sftpKeyPath: '',
      sftpPassphrase: '',
      s3Endpoint: '',
      s3Region: '',
      s3Bucket: '',
      s3AccessKeyId: '',
      s3SecretKey: '',
      s3VirtualHost: false,
      s3AllowHttp: false,
      scheduleEnabled: true,
      scheduleIntervalMinutes: 15,
      scheduleKind: 'interval',
      scheduleTime: '20:00',
      scheduleWeekdays: 0x3e,
      warnAfterDays: 7,
      excludePatterns: 'node_modules/**\n*.tmp',
      throttleBytesPerSec: 1000,
      verifyChecksum: true,
      keepLinks: true,
      compareContent: false,
      copyWorkers: 4,
      // A branch stored without history settings opens with history off and
      // the defaults of the rest.
      keepHistory: false,
      historyPeriod: 'daily',
      guardPercent: 10,
      guardMinFiles: 50,
      thinHours: 24,
      thinDays: 30,
      thinWeeks: 26,
      thinMonths: 24,
      keepFreeGb: 0,
    })
  })

  it.each([[undefined, false], [true, true], [false, false]])('compareContent %s opens as %s', (k, want) => {
    expect(toBranchDraft({ ...branch, compareContent: k }).compareContent).toBe(want)
    expect(toBranchUpdate({ ...toBranchDraft({ ...branch, compareContent: k }) }).compareContent).toBe(want)
  })

  it.each([[undefined, true], [true, true], [false, false]])('keepLinks %s opens as %s', (k, want) => {
    expect(toBranchDraft({ ...branch, keepLinks: k }).keepLinks).toBe(want)
    expect(toBranchUpdate({ ...toBranchDraft({ ...branch, keepLinks: k }) }).keepLinks).toBe(want)
  })

  it('copies the history settings as stored', () => {
    const d = toBranchDraft({ ...branch, keepHistory: true, historyPeriod: 'weekly', guardPercent: 0, thinDays: 7, keepFreeGb: 5 })
    expect(d).toMatchObject({ keepHistory: true, historyPeriod: 'weekly', guardPercent: 0, thinDays: 7, keepFreeGb: 5 })
    expect(toBranchDraft({ ...branch, historyPeriod: 'monthly', thinWeeks: -3 })).toMatchObject({ historyPeriod: 'daily', thinWeeks: 26 })
  })

  it('uses destPath for both fields when there is no root', () => {
    const d = toBranchDraft({ ...branch, destRoot: '' })
    expect(d.destPath).toBe('/mnt/backup/Docs/נוכחי')
    expect(d.destActual).toBe('/mnt/backup/Docs/נוכחי')
  })

  it.each([[0, 3], [9, 3], [undefined, 3], [1, 1], [5, 5]])('copyWorkers %s opens as %s', (w, want) => {
    expect(toBranchDraft({ ...branch, copyWorkers: w }).copyWorkers).toBe(want)
  })

  it('defaults a sparse record', () => {
    expect(toBranchDraft({ id: 'x' })).toMatchObject({
      destType: 'local', sftpPort: 22, scheduleIntervalMinutes: 60, excludePatterns: '',
      throttleBytesPerSec: 0, verifyChecksum: false, copyWorkers: 3, sftpPassword: '',
      sftpAuth: 'password', sftpKeyPath: '', sftpPassphrase: '',
    })
  })

  it.each([
    ['a key file', { sftpAuth: 'key', sftpKeyPath: '/k/id_ed25519', sftpHasPassphrase: true }, 'key', '/k/id_ed25519'],
    ['the agent', { sftpAuth: 'agent' }, 'agent', ''],
    ['a record from before the choice', {}, 'password', ''],
    ['an unknown way', { sftpAuth: 'telepathy', sftpKeyPath: '/k/x' }, 'password', '/k/x'],
  ])('opens %s with its sign-in and never a passphrase', (_name, fields, auth, keyPath) => {
    const d = toBranchDraft({ ...branch, ...fields })
    expect(d.sftpAuth).toBe(auth)
    expect(d.sftpKeyPath).toBe(keyPath)
    expect(d.sftpPassphrase).toBe('')
  })
})

describe('toBranchUpdate normalisation', () => {
  const base = toBranchDraft(branch)
  it.each([
    ['interval 0', { scheduleIntervalMinutes: 0 }, { scheduleIntervalMinutes: 60 }],
    ['interval empty', { scheduleIntervalMinutes: '' }, { scheduleIntervalMinutes: 60 }],
    ['interval text', { scheduleIntervalMinutes: 'abc' }, { scheduleIntervalMinutes: 60 }],
    ['port 0', { sftpPort: 0 }, { sftpPort: 22 }],
    ['port empty', { sftpPort: '' }, { sftpPort: 22 }],
    ['port typed', { sftpPort: 2222 }, { sftpPort: 2222 }],
    ['throttle empty', { throttleBytesPerSec: '' }, { throttleBytesPerSec: 0 }],
    ['workers 9', { copyWorkers: 9 }, { copyWorkers: 5 }],
    ['workers 0', { copyWorkers: 0 }, { copyWorkers: 3 }],
    ['workers empty', { copyWorkers: '' }, { copyWorkers: 3 }],
    ['workers -2', { copyWorkers: -2 }, { copyWorkers: 1 }],
    ['verify as boolean', { verifyChecksum: 1 }, { verifyChecksum: true }],
    ['key path trimmed', { sftpAuth: 'key', sftpKeyPath: '  /k/id_rsa \n' }, { sftpAuth: 'key', sftpKeyPath: '/k/id_rsa' }],
    ['passphrase as typed', { sftpAuth: 'key', sftpPassphrase: ' p p ' }, { sftpPassphrase: ' p p ' }],
    ['unknown way as password', { sftpAuth: 'other' }, { sftpAuth: 'password' }],
    ['daily at a time', { scheduleKind: 'daily', scheduleTime: '07:05' }, { scheduleKind: 'daily', scheduleTime: 425 }],
    ['a time that is none', { scheduleKind: 'daily', scheduleTime: '25:00' }, { scheduleTime: -1 }],
    ['an empty time', { scheduleTime: '' }, { scheduleTime: -1 }],
    ['chosen days as they are', { scheduleKind: 'weekdays', scheduleWeekdays: 0x41 }, { scheduleWeekdays: 0x41 }],
    ['weekly keeps the first day', { scheduleKind: 'weekly', scheduleWeekdays: 0x28 }, { scheduleWeekdays: 0x08 }],
    ['an unknown kind as interval', { scheduleKind: 'hourly' }, { scheduleKind: 'interval' }],
    ['warning off', { warnAfterDays: 0 }, { warnAfterDays: 0 }],
    ['warning empty', { warnAfterDays: '' }, { warnAfterDays: 7 }],
    ['warning negative', { warnAfterDays: -3 }, { warnAfterDays: 7 }],
    ['warning typed', { warnAfterDays: '14' }, { warnAfterDays: 14 }],
  ])('%s', (_name, edit, want) => {
    expect(toBranchUpdate({ ...base, ...edit })).toMatchObject(want)
  })

  it('sends trimmed patterns without empty lines', () => {
    const u = toBranchUpdate({ ...base, excludePatterns: '  *.log  \n\n   \n\tbuild/**\r\n' })
    expect(u.excludePatterns).toEqual(['*.log', 'build/**'])
  })

  it('sends every field with the root as destPath and the typed password', () => {
    const u = toBranchUpdate({ ...base, sftpPassword: 's3cret' })
    expect(Object.keys(u)).toEqual([
      'id', 'name', 'description', 'sourcePath', 'destType', 'destPath', 'destActual', 'projectName',
      'sftpHost', 'sftpPort', 'sftpUser', 'sftpPassword', 'sftpAuth', 'sftpKeyPath', 'sftpPassphrase',
      's3Endpoint', 's3Region', 's3Bucket', 's3AccessKeyId', 's3SecretKey', 's3VirtualHost', 's3AllowHttp',
      'scheduleEnabled', 'scheduleIntervalMinutes', 'scheduleKind', 'scheduleTime', 'scheduleWeekdays', 'warnAfterDays',
      'excludePatterns', 'throttleBytesPerSec', 'verifyChecksum', 'keepLinks', 'compareContent', 'copyWorkers',
      'keepHistory', 'historyPeriod', 'guardPercent', 'guardMinFiles', 'thinHours', 'thinDays', 'thinWeeks', 'thinMonths',
      'keepFreeGb',
    ])
    expect(u.destPath).toBe('/mnt/backup')
    expect(u.sftpPassword).toBe('s3cret')
    expect(u).not.toHaveProperty('clearPassword')
    expect(u).not.toHaveProperty('clearPassphrase')
    expect(u.sftpAuth).toBe('password')
    expect(u.sftpPassphrase).toBe('')
  })

  it('numberOr', () => {
    expect(numberOr(' 7 ', 1)).toBe(7)
    expect(numberOr(null, 4)).toBe(4)
    expect(numberOr(2.9, 4)).toBe(2)
    expect(splitPatterns(undefined)).toEqual([])
  })
})

describe('labels', () => {
  it.each([
    [{ status: 'active', projectName: 'Docs', name: 'נוכחי' }, 'Docs'],
    [{ status: 'active', name: 'main' }, 'main'],
    [{ status: 'active' }, '<Current>'],
    [{ status: 'frozen', name: 'before-upgrade-הסתעפות', projectName: 'Docs' }, 'before-upgrade-הסתעפות'],
    [{ status: 'frozen', projectName: 'Docs' }, '<Frozen version>'],
  ])('versionLabel %j', (b, want) => {
    expect(versionLabel(b, t)).toBe(want)
  })

  it.each([
    [{ destType: 'sftp', sftpUser: 'bob', sftpHost: 'srv', destPath: '//data/x' }, 'sftp://bob@srv/data/x', 'srv://data/x'],
    [{ destType: 'sftp', sftpHost: 'srv', destPath: '/data' }, 'sftp://srv/data', 'srv:/data'],
    [{ destType: 'sftp', sftpUser: 'bob', sftpHost: 'srv', destPath: '' }, 'sftp://bob@srv', 'srv:'],
    [{ destType: 'sftp', sftpUser: 'bob', sftpHost: 'srv', sftpPort: 2222, destPath: '/data' }, 'sftp://bob@srv:2222/data', 'srv:/data'],
    [{ destType: 'sftp', sftpHost: 'srv', sftpPort: 22, destPath: '/data' }, 'sftp://srv/data', 'srv:/data'],
    [{ destType: 'local', destPath: '/mnt/b' }, '/mnt/b', '/mnt/b'],
    [{ destType: 'local', destPath: '' }, '—', ''],
  ])('destination %j', (b, text, title) => {
    expect(destinationText(b)).toBe(text)
    expect(destinationTitle(b)).toBe(title)
  })

  it('fork folder preview', () => {
    expect(forkFolderPreview('  Before upgrade ')).toBe('Before upgrade-הסתעפות')
    expect(forkFolderPreview('   ')).toBe('…-הסתעפות')
  })

  it('preferredBranch takes the active one, else the first', () => {
    const a = { id: 'a', status: 'frozen' }
    const b = { id: 'b', status: 'active' }
    expect(preferredBranch({ branches: [a, b] })).toBe(b)
    expect(preferredBranch({ branches: [a] })).toBe(a)
    expect(preferredBranch({})).toBe(null)
  })
})

describe('refreshing a draft under the user\'s edits', () => {
  const stored = { id: 'b1', name: 'Docs', sourcePath: '/src', destPath: '/dst', copyWorkers: 3, throttleBytesPerSec: 0 }
  const base = toBranchDraft(stored)

  it('keeps every field the user changed and takes the others from the store', () => {
    const draft = { ...base, sourcePath: '/typed', copyWorkers: 5 }
    const incoming = toBranchDraft({ ...stored, destPath: '/moved', throttleBytesPerSec: 1000 })
    const { draft: next, conflicts } = mergeDraft(base, draft, incoming)
    expect(next.sourcePath).toBe('/typed')
    expect(next.copyWorkers).toBe(5)
    expect(next.destPath).toBe('/moved')
    expect(next.throttleBytesPerSec).toBe(1000)
    expect(conflicts).toEqual([])
  })

  it('names the fields changed on both sides, unless both agree', () => {
    const draft = { ...base, sourcePath: '/typed', destPath: '/same' }
    const incoming = toBranchDraft({ ...stored, sourcePath: '/other', destPath: '/same' })
    const { draft: next, conflicts } = mergeDraft(base, draft, incoming)
    expect(next.sourcePath).toBe('/typed')
    expect(conflicts).toEqual(['sourcePath'])
  })

  it('tells an edited draft from an untouched one', () => {
    expect(draftEdited(base, { ...base })).toBe(false)
    expect(draftEdited(base, { ...base, description: 'x' })).toBe(true)
  })
})

describe('marks of the backup list', () => {
  const job = (id, b) => ({ id, branches: [{ id: `${id}-b`, status: 'active', ...b }] })

  it('marks repeated names and destinations with their reasons', () => {
    const marks = duplicateMarks([
      job('a', { projectName: 'Docs', destRoot: '/dst', destPath: '/dst/Docs/נוכחי/' }),
      job('b', { projectName: 'docs', destRoot: '/other', destPath: '/other/docs/נוכחי' }),
      job('c', { projectName: 'Photos', destRoot: '/dst', destPath: '/dst/Docs/נוכחי' }),
      job('d', { projectName: 'Music', destRoot: '/dst', destPath: '/dst/Music/נוכחי' }),
      job('e', { projectName: 'Films', destRoot: '' }),
      job('f', { projectName: 'Notes', destRoot: '' }),
    ])
    // One root with a project folder each is not a repeat.
    expect(Object.fromEntries(marks)).toEqual({ 'a-b': ['name', 'dest'], 'b-b': ['name'], 'c-b': ['dest'] })
  })

  it.each([
    [{ lastStatus: 'success', lastRunAt: 'x' }, true, 'running'],
    [{ lastStatus: 'failed', lastRunAt: 'x' }, false, 'failed'],
    [{ lastStatus: 'partial', lastRunAt: 'x' }, false, 'partial'],
    [{ status: 'active' }, false, 'never'],
    [{ status: 'frozen' }, false, ''],
    [{ lastStatus: 'success', lastRunAt: 'x' }, false, ''],
  ])('branch %j running=%s is marked %s', (b, running, want) => {
    expect(branchMark(b, running)).toBe(want)
  })

  it('finds the last successful run and the next scheduled one', () => {
    expect(lastSuccessfulRun([{ status: 'failed' }, { id: 'ok', status: 'success' }]).id).toBe('ok')
    expect(lastSuccessfulRun([])).toBe(null)
    // A restore is no backup; a run in progress has no counts to show yet.
    const runs = [
      { id: 'now', status: 'running', kind: 'backup' },
      { id: 'r', status: 'success', kind: 'restore' },
      { id: 'c', status: 'cancelled', kind: 'backup' },
      { id: 'ok', status: 'success', kind: 'backup' },
    ]
    expect(lastSuccessfulRun(runs).id).toBe('ok')
    expect(latestEndedBackup(runs).id).toBe('c')
    expect(latestEndedRestore(runs).id).toBe('r')
    expect(latestEndedBackup([{ status: 'running' }])).toBe(null)
    const now = Date.parse('2026-12-15T12:00:00Z')
    const b = { status: 'active', scheduleEnabled: true, scheduleIntervalMinutes: 60, lastRunAt: '2026-12-15T11:30:00Z' }
    expect(nextScheduledRun(b, now).toISOString()).toBe('2026-12-15T12:30:00.000Z')
    expect(nextScheduledRun({ ...b, lastRunAt: '2026-12-15T09:00:00Z' }, now).getTime()).toBe(now)
    expect(nextScheduledRun({ ...b, lastRunAt: null }, now).getTime()).toBe(now)
    expect(nextScheduledRun({ ...b, scheduleEnabled: false }, now)).toBe(null)
    expect(nextScheduledRun({ ...b, status: 'frozen' }, now)).toBe(null)
    // The backend's state is the truth, for schedules by the clock too.
    const daily = { ...b, id: 'b1', scheduleKind: 'daily' }
    expect(nextScheduledRun(daily, now)).toBe(null)
    const state = { branchId: 'b1', nextRunAt: '2026-12-16T18:00:00Z' }
    expect(nextScheduledRun(daily, now, state).toISOString()).toBe('2026-12-16T18:00:00.000Z')
    expect(nextScheduledRun(daily, now, { ...state, nextRunAt: '2026-12-15T02:00:00Z' }).getTime()).toBe(now)
    expect(nextScheduledRun(daily, now, { ...state, nextRunAt: null })).toBe(null)
    expect(nextScheduledRun({ ...daily, scheduleEnabled: false }, now, state)).toBe(null)
  })

  it('reads and writes times of day', () => {
    expect(clockText(0)).toBe('00:00')
    expect(clockText(450)).toBe('07:30')
    expect(clockText(1439)).toBe('23:59')
    expect(clockText(1440)).toBe('20:00')
    expect(clockText(undefined)).toBe('20:00')
    expect(clockMinutes('7:30')).toBe(450)
    expect(clockMinutes(' 23:59 ')).toBe(1439)
    expect(clockMinutes('24:00')).toBe(-1)
    expect(clockMinutes('12:60')).toBe(-1)
    expect(clockMinutes('noon')).toBe(-1)
    expect(firstDay(0x28)).toBe(0x08)
    expect(firstDay(0)).toBe(0)
  })

  it.each([
    ['waits for the drive', { waiting: 'drive', waitingFor: 'USB' }, 'drive', 'schedule.waiting_drive:USB'],
    ['waits for the server', { waiting: 'server', waitingFor: 'nas' }, 'server', 'schedule.waiting_server:nas'],
    ['a wait before the warning', { waiting: 'drive', waitingFor: 'USB', overdue: true }, 'drive', 'schedule.waiting_drive:USB'],
    ['overdue', { overdue: true }, 'overdue', 'schedule.overdue:9'],
    ['the drive is away', { waitingFor: 'USB' }, 'away', 'schedule.drive_away:USB'],
    ['nothing to say', {}, null, null],
  ])('the schedule notice when it %s', (_name, fields, kind, text) => {
    const t = (id) => `${id}:{drive}{server}{days}`
    const n = scheduleNotice({ id: 'b1', status: 'active', warnAfterDays: 9 }, { branchId: 'b1', ...fields }, t)
    if (kind === null) {
      expect(n).toBe(null)
      return
    }
    expect(n.kind).toBe(kind)
    expect(n.text.replace(/\{[a-z]+\}/g, '')).toBe(text)
    expect(scheduleNotice({ id: 'b1', status: 'frozen' }, { branchId: 'b1', ...fields }, t)).toBe(null)
  })
})

describe('object-storage settings', () => {
  it('opens an s3 branch with its settings and never a secret key', () => {
    const d = toBranchDraft({
      ...branch, destType: 's3', s3Endpoint: 'https://s3.example', s3Region: 'eu-west-3', s3Bucket: 'bkt',
      s3AccessKeyId: 'AK', s3HasSecret: true, s3VirtualHost: true, s3AllowHttp: true, s3SecretEnc: 'sealed',
    })
    expect(d).toMatchObject({
      destType: 's3', s3Endpoint: 'https://s3.example', s3Region: 'eu-west-3', s3Bucket: 'bkt',
      s3AccessKeyId: 'AK', s3SecretKey: '', s3VirtualHost: true, s3AllowHttp: true,
    })
    expect(toBranchUpdate(d).s3AllowHttp).toBe(true)
    expect(JSON.stringify(d)).not.toContain('sealed')
  })

  it('sends trimmed settings and the secret key as typed', () => {
    const u = toBranchUpdate({
      ...toBranchDraft(branch), destType: 's3', s3Endpoint: ' http://nas:9000 ', s3Bucket: ' b ',
      s3AccessKeyId: ' AK ', s3SecretKey: ' s k ',
    })
    expect(u).toMatchObject({ s3Endpoint: 'http://nas:9000', s3Bucket: 'b', s3AccessKeyId: 'AK', s3SecretKey: ' s k ' })
  })

  it.each([
    ['http://nas:9000', true],
    [' HTTP://x', true],
    ['https://s3.example', false],
    ['', false],
  ])('%s is plain http: %s', (endpoint, want) => {
    expect(plainHttpEndpoint(endpoint)).toBe(want)
  })

  it('shows the bucket and key prefix as the destination', () => {
    expect(destinationText({ destType: 's3', s3Bucket: 'bkt', destPath: 'pre/Docs/נוכחי' })).toBe('s3://bkt/pre/Docs/נוכחי')
  })
})
