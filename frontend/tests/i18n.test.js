// @vitest-environment happy-dom
import { describe, it, expect, beforeEach } from 'vitest'
import { MESSAGES, DICTIONARIES } from '../src/lib/messages.js'
import { translate, applyLanguage, installDictionary, hasTranslation, errorTemplates } from '../src/lib/i18n.js'
import { applyTheme } from '../src/lib/theme.js'
import { errorText, userErrorText, fillText, textTemplates } from '../src/lib/errors.js'

describe('dictionaries', () => {
  it('hold the same ids in both languages, each with a non-empty text, from the one catalogue', () => {
    // 663 entries without a context (the backend's and the page's texts, then
    // the texts of the core's errors), and "Ready" in two contexts.
    expect(MESSAGES).toHaveLength(729)
    const he = Object.keys(DICTIONARIES.he)
    const en = Object.keys(DICTIONARIES.en)
    expect(he).toEqual(en)
    expect(he).toHaveLength(1 + MESSAGES.length + 2)
    expect(DICTIONARIES.he['male\u0004Ready']).toEqual(['מוכן'])
    for (const [id, h, e] of MESSAGES) {
      expect(h, id).not.toBe('')
      expect(e, id).not.toBe('')
    }
  })

  it('carry the header entry', () => {
    expect(DICTIONARIES.he['']).toEqual({ domain: 'backup', lang: 'he', plural_forms: 'nplurals=2; plural=(n != 1);' })
    expect(DICTIONARIES.en[''].lang).toBe('en')
  })

  it('English ids translate to themselves except the listed ones', () => {
    const exceptions = new Set([
      'Project folder will be created under this destination.',
      'Configure source and destination in Settings',
      'Imported',
      'Exported',
      'Throttle',
      'SFTP host and user are required',
    ])
    for (const [id, , e] of MESSAGES) {
      // Key-style ids, and the backend's lower-case texts, which the English
      // page shows as sentences of their own.
      if (exceptions.has(id) || /^[a-z]+\.[a-z0-9_.]+$/.test(id) || /^[a-z]/.test(id)) continue
      expect(e, id).toBe(id)
    }
  })

  it('take no id twice', () => {
    const ids = MESSAGES.map((r) => r[0])
    expect(new Set(ids).size).toBe(ids.length)
  })

  it.each([
    ['Current', 'נוכחי'],
    ['Fork', 'הסתעפות'],
    ['Frozen version', 'גרסה מוקפאת'],
    ['Description', 'הסבר'],
    ['Idle', 'ממתין'],
    ['Running', 'רץ'],
    ['Delete this backup job?', 'למחוק את כרטיס הגיבוי?'],
    ['Project folder will be created under this destination.', 'מתחת ליעד תיווצר תיקיית הפרויקט, ובתוכה «נוכחי».'],
    ['Configure source and destination in Settings', 'את המקור והיעד מגדירים אחר כך בהגדרות'],
    ['Enter SFTP host and user first', 'קודם הזן שרת ומשתמש'],
    ['one per line', 'שורה לכל תבנית'],
    ['English', 'English'],
    ['SFTP', 'SFTP'],
    ['shabbat.label', 'בקשה חשובה'],
    ['shabbat.notice', 'נא לא להשתמש בתוכנה זו בשבת וימים טובים. תודה.'],
    ['update.available', 'גרסה חדשה זמינה'],
    ['update.up_to_date', 'הגרסה שלך מעודכנת'],
    ['update.error', 'לא ניתן לבדוק עדכונים כרגע'],
    ['update.download', 'להורדה'],
  ])('Hebrew %s', (id, want) => {
    expect(DICTIONARIES.he[id]).toEqual([want])
  })

  it.each([
    ['Project folder will be created under this destination.', 'A project folder will be created under this destination, with «נוכחי» inside.'],
    ['Configure source and destination in Settings', 'Configure source and destination later in Settings'],
    ['shabbat.label', 'Important request'],
    ['shabbat.notice', 'Please do not use this software on Shabbat and Jewish holidays. Thank you.'],
    ['update.available', 'A new version is available'],
    ['update.up_to_date', 'You are up to date'],
    ['update.error', 'Could not check for updates right now'],
    ['update.download', 'Download'],
  ])('English %s', (id, want) => {
    expect(DICTIONARIES.en[id]).toEqual([want])
  })
})

describe('translate and applyLanguage', () => {
  beforeEach(() => {
    document.documentElement.className = ''
    installDictionary('he')
  })

  it('falls back to the id for unknown ids', () => {
    expect(translate('no.such.id')).toBe('no.such.id')
    expect(translate('')).toBe('')
    expect(translate('Start Backup')).toBe('התחל גיבוי')
  })

  it.each([
    ['en', 'en', 'ltr'],
    ['he', 'he', 'rtl'],
    ['', 'he', 'rtl'],
    ['EN', 'he', 'rtl'],
    ['fr', 'he', 'rtl'],
    [undefined, 'he', 'rtl'],
  ])('code %j gives %s %s', (code, lang, dir) => {
    expect(applyLanguage(code)).toBe(lang)
    const root = document.documentElement
    expect(root.getAttribute('lang')).toBe(lang)
    expect(root.getAttribute('dir')).toBe(dir)
    expect(root.dataset.dir).toBe(dir)
    expect(root.classList.contains(dir)).toBe(true)
    expect(root.classList.contains(dir === 'rtl' ? 'ltr' : 'rtl')).toBe(false)
    expect(document.body.getAttribute('dir')).toBe(dir)
    expect(translate('Start Backup')).toBe(lang === 'en' ? 'Start Backup' : 'התחל גיבוי')
  })
})

describe('applyTheme', () => {
  function fakeWindow(dark) {
    let asked = 0
    return {
      win: { matchMedia: () => { asked++; return { matches: dark } } },
      asked: () => asked,
    }
  }

  it.each([
    ['light', false, true, 'light'],
    ['dark', false, false, 'dark'],
    ['system', true, false, 'system'],
    ['system', false, true, 'system'],
    ['neon', false, true, 'dark'],
  ])('%s (system dark %s)', (theme, sysDark, light, windowTheme) => {
    const w = fakeWindow(sysDark)
    const told = []
    applyTheme(theme, { win: w.win, setWindowTheme: (k) => told.push(k) })
    expect(document.documentElement.classList.contains('light')).toBe(light)
    expect(told).toEqual([windowTheme])
    expect(w.asked()).toBe(theme === 'light' || theme === 'dark' ? 0 : 1)
  })

  it('ignores a failing window call', () => {
    expect(() => applyTheme('light', { setWindowTheme: () => { throw new Error('no window') } })).not.toThrow()
    applyTheme('dark', { setWindowTheme: () => Promise.reject(new Error('x')) })
    expect(document.documentElement.classList.contains('light')).toBe(false)
  })
})

describe('errorText', () => {
  it.each([
    [undefined, 'Error'],
    [null, 'Error'],
    ['database not ready', 'database not ready'],
    [new Error('boom'), 'boom'],
    [{ message: 'from object' }, 'from object'],
    [{ code: 7 }, '{"code":7}'],
    [42, '42'],
    [false, 'false'],
  ])('%j', (err, want) => {
    expect(errorText(err)).toBe(want)
  })
})

describe('backend error texts in the user\'s language', () => {
  it.each([
    ['he', 'backup already running', 'גיבוי כבר רץ עבור גרסה זו'],
    ['he', 'context canceled', 'בוטל על ידך'],
    ['en', 'context canceled', 'Cancelled by you'],
    ['he', 'stat /home/x/מסמכים: no such file or directory', 'stat /home/x/מסמכים: הקובץ או התיקייה אינם קיימים'],
    ['he', 'remote folder already exists: /srv/b', 'התיקייה כבר קיימת בשרת: /srv/b'],
    ['he', 'some unknown failure', 'some unknown failure'],
    ['he', { message: 'permission denied' }, 'אין הרשאה'],
  ])('%s: %j', (lang, err, want) => {
    installDictionary(lang)
    expect(userErrorText(err, translate, hasTranslation)).toBe(want)
  })
})

describe('errors with their catalogue ids', () => {
  const dial = {
    message: 'ssh dial: password authentication failed for user qstest',
    id: 'password authentication failed for user {user}',
    args: { user: 'qstest' },
    parts: [
      { text: 'ssh dial' },
      { text: 'password authentication failed for user qstest', id: 'password authentication failed for user {user}', args: { user: 'qstest' } },
    ],
  }
  it.each([
    ['he', dial, 'התחברות לשרת: השרת דחה את הסיסמה של המשתמש qstest'],
    ['en', dial, 'ssh dial: password authentication failed for user qstest'],
    // The same text without its parts (a stored run's failure) is found by
    // the catalogue's texts with placeholders.
    ['he', dial.message, 'התחברות לשרת: השרת דחה את הסיסמה של המשתמש qstest'],
    ['he', 'ssh dial: cannot connect: Connection refused', 'התחברות לשרת: cannot connect: החיבור נדחה'],
    ['he', 'insufficient free disk space', 'אין די מקום פנוי ביעד'],
    ['he', 'all operations failed', 'כל הפעולות נכשלו'],
    ['he', 'the source folder is empty but its backup is not; nothing was changed (is the source drive connected?)', 'תיקיית המקור ריקה אך הגיבוי שלה אינו ריק; דבר לא שונה (האם כונן המקור מחובר?)'],
    ['he', 'the target changed since the preview: 3 more files would be replaced', 'היעד השתנה מאז התצוגה המקדימה: עוד 3 קבצים יוחלפו'],
    ['he', 'not in this version: a/b.txt', 'לא קיים בגרסה זו: a/b.txt'],
    // A part whose id the catalogue lacks falls back to its text.
    ['he', { message: 'x: y', parts: [{ text: 'no such file or directory', id: 'not.in.catalogue' }] }, 'הקובץ או התיקייה אינם קיימים'],
  ])('%s: %j', (lang, err, want) => {
    installDictionary(lang)
    expect(userErrorText(err, translate, hasTranslation, errorTemplates())).toBe(want)
  })

  it('fill placeholders and find them again in text', () => {
    expect(fillText('{a} and {b} and {a}', { a: 1, b: 'x' })).toBe('1 and x and 1')
    expect(fillText('{missing}', {})).toBe('{missing}')
    const [tpl] = textTemplates(['copy {from} to {to}.', 'plain'])
    expect(tpl.re.exec('copy a.b (1) to c*d.').groups).toEqual({ from: 'a.b (1)', to: 'c*d' })
    expect(tpl.re.exec('copy a to b')).toBe(null)
  })
})
