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
      scheduleEnabled: true,
      scheduleIntervalMinutes: 15,
      excludePatterns: 'node_modules/**\n*.tmp',
      throttleBytesPerSec: 1000,
      verifyChecksum: true,
      copyWorkers: 4,
    })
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
    })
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
      'sftpHost', 'sftpPort', 'sftpUser', 'sftpPassword', 'scheduleEnabled', 'scheduleIntervalMinutes',
      'excludePatterns', 'throttleBytesPerSec', 'verifyChecksum', 'copyWorkers',
    ])
    expect(u.destPath).toBe('/mnt/backup')
    expect(u.sftpPassword).toBe('s3cret')
    expect(u).not.toHaveProperty('clearPassword')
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
