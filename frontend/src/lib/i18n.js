// Translation and page direction.
//
// One dictionary is installed at a time for the domain "backup"; translate()
// looks ids up in it and falls back to the id itself, so a missing entry shows
// up literally instead of as an empty label.

import { DICTIONARIES } from './messages.js'
import { textTemplates } from './errors.js'

const DOMAIN = 'backup'
const installed = { [DOMAIN]: DICTIONARIES.he }

// Installs the dictionary of `lang` ("he" or "en") for the domain "backup".
export function installDictionary(lang) {
  installed[DOMAIN] = DICTIONARIES[lang] || DICTIONARIES.he
}

// Returns the translation of `id` in the installed dictionary, or `id`.
export function translate(id) {
  const entry = installed[DOMAIN] && installed[DOMAIN][id]
  if (id !== '' && Array.isArray(entry) && typeof entry[0] === 'string') return entry[0]
  return id
}

// Normalises a language code: exactly "en" is English, anything else Hebrew.
export function normaliseLanguage(code) {
  return code === 'en' ? 'en' : 'he'
}

// Installs the language's dictionary and sets lang, dir, data-dir and the
// "rtl"/"ltr" class on the root element (and dir on the body). Returns the
// applied language code. `doc` defaults to the page's document.
export function applyLanguage(code, doc = globalThis.document) {
  const lang = normaliseLanguage(code)
  const dir = lang === 'he' ? 'rtl' : 'ltr'
  installDictionary(lang)
  if (doc) {
    const root = doc.documentElement
    root.setAttribute('lang', lang)
    root.setAttribute('dir', dir)
    root.dataset.dir = dir
    root.classList.remove(dir === 'rtl' ? 'ltr' : 'rtl')
    root.classList.add(dir)
    if (doc.body) doc.body.setAttribute('dir', dir)
  }
  return lang
}

// Whether the installed dictionary holds `id`.
export function hasTranslation(id) {
  const entry = installed[DOMAIN] && installed[DOMAIN][id]
  return id !== '' && Array.isArray(entry) && typeof entry[0] === 'string'
}

// The catalogue's texts with {name} placeholders as matchers (textTemplates),
// for finding them in plain error texts; made once per language.
const templateCache = {}
export function errorTemplates() {
  const dict = installed[DOMAIN]
  const lang = (dict && dict[''] && dict[''].lang) || 'he'
  if (!templateCache[lang]) templateCache[lang] = textTemplates(Object.keys(dict || {}))
  return templateCache[lang]
}
