import { describe, it, expect } from 'vitest'
import {
  parseLogText,
  entryToRow,
  isTransfer,
  logCounts,
  filterRows,
  searchText,
  fileCell,
  detailsCell,
  statusText,
  iconKind,
  runStatusText,
  messageText,
  cancelledCount,
  fileCount,
} from '../src/lib/logs.js'

const t = (id) => `<${id}>`

function row(fields) {
  return { ts: '', event: '', path: '', size: 0, status: '', action: '', error: '', message: '', reason: '', durationMs: 0, ...fields }
}

describe('parseLogText', () => {
  it('reads JSON lines, skips blanks and junk, drops carriage returns', () => {
    const text = [
      '{"event":"plan","ts":"2024-05-01T10:00:00Z","copy":2,"delete":1,"bytes":300,"message":"plan ready"}',
      '',
      'not json at all',
      '   {"event":"copy","path":"a/b.txt","size":100,"reason":"missing","durationMs":12.5}   \r',
      '[1,2,3]',
      '{"event":"skip","path":"c.bin","bytes":64,"error":"permission denied"}',
      '{"event":"skip_delete","path":"old.txt"}',
      '{"event":"delete","path":"gone.txt","status":"success","action":"delete"}',
      '{"event":"finish","status":"partial"}',
    ].join('\n')
    const rows = parseLogText(text)
    expect(rows).toHaveLength(6)
    expect(rows[0]).toEqual({
      ts: '2024-05-01T10:00:00Z',
      event: 'plan',
      path: '',
      size: 300,
      status: 'info',
      action: 'plan',
      error: '',
      message: 'plan ready',
      reason: '',
      durationMs: 0,
      kind: '',
      target: '',
    })
    expect(rows[1]).toMatchObject({ event: 'copy', status: 'success', action: 'copy', size: 100, reason: 'missing', durationMs: 12.5 })
    expect(rows[2]).toMatchObject({ event: 'skip', status: 'failed', action: 'copy', size: 64, error: 'permission denied' })
    expect(rows[3]).toMatchObject({ event: 'skip_delete', status: 'failed', action: 'delete' })
    expect(rows[4]).toMatchObject({ event: 'delete', status: 'success', action: 'delete' })
    expect(rows[5]).toMatchObject({ event: 'finish', status: 'partial', action: 'finish' })
  })

  it('forces the action of skip events even when one is logged', () => {
    const rows = parseLogText('{"event":"skip","action":"delete"}\n{"event":"skip_delete","action":"copy"}')
    expect(rows.map((r) => r.action)).toEqual(['copy', 'delete'])
  })

  it('gives nothing for empty or non-JSON text', () => {
    expect(parseLogText('')).toEqual([])
    expect(parseLogText('hello\nworld')).toEqual([])
    expect(parseLogText(undefined)).toEqual([])
  })
})

describe('entryToRow', () => {
  it('fills missing fields and falls back to the event for the action', () => {
    expect(entryToRow({ event: 'finish', status: 'success', ts: 'x' })).toEqual({
      ts: 'x', event: 'finish', path: '', size: 0, status: 'success', action: 'finish',
      error: '', message: '', reason: '', durationMs: 0, kind: '', target: '',
    })
  })

  it('keeps the kind of a link and of a folder', () => {
    expect(entryToRow({ event: 'copy', kind: 'link', target: '../a' })).toMatchObject({ kind: 'link', target: '../a' })
    expect(entryToRow({ event: 'mkdir', kind: 'folder' })).toMatchObject({ kind: 'folder', target: '' })
  })
})

describe('kinds in the log', () => {
  const t = (s) => s
  it.each([
    [{ event: 'copy', action: 'copy', kind: 'link', target: '/abs/x', reason: 'missing' }, 'link', 'Link → /abs/x · New file'],
    [{ event: 'copy', action: 'copy', kind: 'link', target: 'b', reason: 'target_changed' }, 'link', 'Link → b · Link target changed'],
    [{ event: 'mkdir', action: 'mkdir', kind: 'folder', reason: 'missing' }, 'folder', 'Folder · New file'],
    [{ event: 'skip', action: 'copy', reason: 'special file' }, 'up', 'Special file, not copied'],
    [{ event: 'skip', action: 'copy', reason: 'temporary-file name' }, 'up', 'Temporary-file name, not copied'],
    [{ event: 'copy', action: 'copy', reason: 'missing' }, 'up', 'New file'],
  ])('%o shows as %s', (row, icon, details) => {
    expect(iconKind(row)).toBe(icon)
    expect(detailsCell(row, t)).toBe(details)
    expect(isTransfer(row)).toBe(true)
  })
})

describe('isTransfer and counts', () => {
  const rows = [
    row({ event: 'copy', action: 'copy', status: 'success', size: 1536, path: 'Docs/Report.PDF' }),
    row({ event: 'skip', action: 'copy', status: 'failed', size: 10, path: 'x' }),
    row({ event: 'skip_delete', action: 'delete', status: 'failed', path: 'y' }),
    row({ event: 'delete', action: 'delete', status: 'success', size: 0, path: 'z' }),
    row({ event: 'copy', action: 'copy', status: 'running', size: 99 }),
    row({ event: 'plan', action: 'plan', status: 'info', message: 'Plan ready' }),
    row({ event: 'finish', action: '', status: 'success', message: 'done' }),
  ]

  it('classifies rows', () => {
    expect(rows.map(isTransfer)).toEqual([true, true, true, true, true, false, false])
    expect(isTransfer(row({ event: 'skip', action: 'other' }))).toBe(true)
    expect(isTransfer(row({ event: 'copy' }))).toBe(true)
  })

  it('counts successes with their bytes, failures and messages', () => {
    expect(logCounts(rows)).toEqual({ all: 7, success: 2, failed: 2, messages: 2, bytes: 1536 })
  })

  it('filters by outcome and searches path, message, error and event only', () => {
    expect(filterRows(rows, 'success', '')).toEqual([rows[0], rows[3]])
    expect(filterRows(rows, 'failed', '')).toEqual([rows[1], rows[2]])
    expect(filterRows(rows, 'messages', '')).toEqual([rows[5], rows[6]])
    expect(filterRows(rows, 'all', '  REPORT.pdf ')).toEqual([rows[0]])
    expect(filterRows(rows, 'all', 'PLAN READY')).toEqual([rows[5]])
    expect(filterRows(rows, 'all', 'running')).toEqual([])
    expect(filterRows(rows, 'failed', 'report')).toEqual([])
    const index = rows.map(searchText)
    expect(filterRows(rows, 'all', 'skip_delete', index)).toEqual([rows[2]])
  })
})

describe('cells', () => {
  it('shows the last part of a path, backslashes included', () => {
    expect(fileCell(row({ path: 'C:\\Users\\me\\notes.txt' }))).toBe('notes.txt')
    expect(fileCell(row({ path: 'a/b/c.txt' }))).toBe('c.txt')
    expect(fileCell(row({ message: 'Plan ready', event: 'plan' }))).toBe('Plan ready')
    expect(fileCell(row({ event: 'finish' }))).toBe('finish')
    expect(fileCell(row({}))).toBe('—')
  })

  it('details prefer the error, then the reason label, then the message', () => {
    expect(detailsCell(row({ error: 'boom', reason: 'missing', message: 'm' }), t)).toBe('boom')
    expect(detailsCell(row({ reason: 'missing' }), t)).toBe('<New file>')
    expect(detailsCell(row({ reason: 'size_or_mtime' }), t)).toBe('<Changed>')
    expect(detailsCell(row({ reason: 'not_in_source' }), t)).toBe('<Removed from source>')
    expect(detailsCell(row({ reason: 'odd_reason' }), t)).toBe('odd_reason')
    expect(detailsCell(row({ message: 'm' }), t)).toBe('m')
    expect(detailsCell(row({}), t)).toBe('')
  })

  it('status texts and icons', () => {
    expect(['success', 'failed', 'info', 'partial', ''].map((s) => statusText(s, t))).toEqual([
      '<Successful>', '<Failed>', '<Info>', 'partial', '—',
    ])
    expect(iconKind(row({ event: 'skip', action: 'copy' }))).toBe('up')
    expect(iconKind(row({ event: 'skip_delete', action: 'delete' }))).toBe('trash')
    expect(iconKind(row({ event: 'plan', action: 'plan' }))).toBe('info')
  })

  it('run statuses read as words of the interface, unknown ones as they are', () => {
    const dict = { 'status.success': 'הצליח', 'status.cancelled': 'בוטל', 'status.partial': 'הושלם חלקית' }
    const t = (id) => dict[id] || id
    expect(['success', 'cancelled', 'partial', 'odd', ''].map((s) => runStatusText(s, t))).toEqual([
      'הצליח', 'בוטל', 'הושלם חלקית', 'odd', '—',
    ])
  })
})

describe("what a cancel and the program's own messages look like", () => {
  const dict = {
    'log.plan': 'תוכנית: {copy} להעתקה, {delete} למחיקה',
    'log.restore_plan': 'שחזור: {files} קבצים, {replaced} יוחלפו',
    'log.finished': 'סיום',
    'log.version_kept': 'הגרסה {name} נשמרה לפני הגיבוי',
    'log.mass_change': 'קבצים רבים נמחקו או שונו במקור ({changed} מתוך {total}); המצב הקודם נשמר כגרסה {name}',
    'status.success': 'הצליח',
    'status.cancelled': 'בוטל',
  }
  const he = (id) => dict[id] || id

  it('reads files stopped by a cancel as cancelled, not failed, from entries and from text', () => {
    const entries = [
      { event: 'skip', action: 'copy', status: 'failed', path: 'a', error: 'context canceled' },
      { event: 'skip', action: 'copy', status: 'failed', path: 'b', error: 'write b: context canceled' },
      { event: 'skip', action: 'copy', status: 'failed', path: 'c', error: 'permission denied' },
      { event: 'copy', action: 'copy', status: 'success', path: 'd' },
      { event: 'plan', action: 'plan', status: 'info', message: 'plan: 3 copy, 0 delete' },
    ].map(entryToRow)
    expect(entries.map((r) => r.status)).toEqual(['cancelled', 'cancelled', 'failed', 'success', 'info'])
    const fromText = parseLogText('{"event":"skip","path":"a","error":"context canceled"}')
    expect(fromText[0].status).toBe('cancelled')
    expect(logCounts(entries)).toMatchObject({ failed: 1, success: 1, messages: 1 })
    expect(cancelledCount(entries)).toBe(2)
    expect(fileCount(entries)).toBe(4)
    expect(filterRows(entries, 'failed', '')).toEqual([entries[2]])
    expect(statusText('cancelled', he)).toBe('בוטל')
  })

  it('puts the plan and the end of a backup or restore into the interface language', () => {
    const cases = [
      [{ event: 'plan', message: 'plan: 8 copy, 0 delete' }, 'תוכנית: 8 להעתקה, 0 למחיקה'],
      [{ event: 'plan', message: 'restore: 4 files, 1 replaced' }, 'שחזור: 4 קבצים, 1 יוחלפו'],
      [{ event: 'finish', message: 'success' }, 'סיום: הצליח'],
      [{ event: 'finish', message: 'cancelled' }, 'סיום: בוטל'],
      [{ event: 'plan', message: 'Plan ready' }, 'Plan ready'],
      [{ event: 'version', message: 'version 2026-12-31 14.00.05 kept before the run' }, 'הגרסה 2026-12-31 14.00.05 נשמרה לפני הגיבוי'],
      [
        { event: 'version', message: 'many files were deleted or changed at the source (60 of 250); the earlier state is kept as version 2026-12-31 14.00.05' },
        'קבצים רבים נמחקו או שונו במקור (60 מתוך 250); המצב הקודם נשמר כגרסה 2026-12-31 14.00.05',
      ],
    ]
    for (const [fields, want] of cases) {
      expect(messageText(row(fields), he)).toBe(want)
      expect(fileCell(row(fields), he)).toBe(want)
      expect(detailsCell(row(fields), he)).toBe(want)
    }
  })
})

