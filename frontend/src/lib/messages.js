// The interface's texts in Hebrew and English.
//
// They come from the program's one message catalogue, the gettext files
// under locales/ that the backend reads as well (tray menu, notifications,
// the texts of its errors): each entry's id is the key the components pass to
// translate(), or the English text of a backend message with {name}
// placeholders. Both dictionaries are built from the two files, which hold the
// same ids in the same order (a test of each side checks it).

import hePo from '../../../locales/he/LC_MESSAGES/backup.po?raw'
import enPo from '../../../locales/en/LC_MESSAGES/backup.po?raw'
import { MAKER_WEB, MAKER_PHONE } from './maker.js'
import { parsePo } from './po.js'

// The dictionary key of an entry: its id, or "context\u0004id" for an entry
// with a context (gettext's own form), which the page does not look up.
function entryKey(e) {
  return e.context === null ? e.id : `${e.context}\u0004${e.id}`
}

const HE = parsePo(hePo)
const EN = parsePo(enPo)

// Every entry without a context, as rows [id, Hebrew, English] in file order.
export const MESSAGES = HE.filter((e) => e.context === null).map((e) => {
  const en = EN.find((x) => x.context === null && x.id === e.id)
  return [e.id, e.translations[0], en ? en.translations[0] : e.id]
})

// The plural rule of both dictionaries; the interface only makes singular
// look-ups, so it is carried for completeness of the dictionary header.
const PLURAL_FORMS = 'nplurals=2; plural=(n != 1);'

function buildDictionary(lang, entries) {
  const dict = { '': { domain: 'backup', lang, plural_forms: PLURAL_FORMS } }
  for (const e of entries) dict[entryKey(e)] = e.translations
  return dict
}

// DICTIONARIES.he and DICTIONARIES.en map a message id to its translations
// (one, or the plural forms of an entry that has them).
export const DICTIONARIES = {
  he: buildDictionary('he', HE),
  en: buildDictionary('en', EN),
}

// Fixed texts shown in the About dialog beside the translated ones.
export const MAKER_LINE = `${MAKER_WEB.replace(/^https?:\/\//, '')} · ${MAKER_PHONE}`
