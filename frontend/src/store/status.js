// The page's language and the messages it shows: the header's status line,
// the notice beside a form or dialog, and failures as the user reads them.
// Every other part of the store reports through these operations.

import { translate, hasTranslation, errorTemplates } from '../lib/i18n.js'
import { errorText, userErrorText } from '../lib/errors.js'

// How long an information or success message stays on the status line (ms).
export const MESSAGE_FADE_MS = 5000

export function statusState() {
  return {
    language: 'he',
    theme: 'dark',
    translationVersion: 0,
    statusMessage: '',
    statusKind: '',
    // Where a failure or success is shown beside the control that caused it:
    // { text, kind } for the Settings tab's Save, the New Backup, Delete and
    // General Settings dialogs.
    formNotice: null,
    dialogError: '',
    // Which of the page's own dialogs is open.
    dialogs: { newBackup: false, settings: false, fork: false, delete: false },
    // Bumped every half minute so that relative times ("5 minutes ago") and
    // the next scheduled run stay true while the page is open.
    clock: 0,
  }
}

export function createStatus({ state }) {
  let fadeTimer = null

  // translate() that redraws whatever calls it when the language changes.
  function t(id) {
    void state.translationVersion
    return translate(id)
  }

  // Shows a message on the header's status line. Failures ("error") stay
  // until another message replaces them; anything else fades after a while.
  function showStatus(message, kind = 'info') {
    state.statusMessage = message || ''
    state.statusKind = message ? kind : ''
    if (fadeTimer) clearTimeout(fadeTimer)
    fadeTimer = null
    if (message && kind !== 'error') {
      fadeTimer = setTimeout(() => {
        fadeTimer = null
        if (state.statusMessage === message) showStatus('')
      }, MESSAGE_FADE_MS)
    }
  }

  // A failed call as the user reads it, in the interface's language, after
  // `what` (the id of what failed) when one is given.
  function failureText(err, what) {
    void state.translationVersion
    const why = userErrorText(err, translate, hasTranslation, errorTemplates())
    return what ? `${translate(what)}: ${why}` : why
  }

  // Shows a failure both where the user acted (`where`: 'form' or 'dialog')
  // and on the status line.
  function showFailure(err, what, where) {
    const text = failureText(err, what)
    console.error(`${what || 'call'} failed:`, errorText(err))
    if (where === 'form') state.formNotice = { text, kind: 'error' }
    else if (where === 'dialog') state.dialogError = text
    showStatus(text, 'error')
    return text
  }

  return {
    ops: { t, showStatus, failureText, showFailure },
    start() {
      const clockTimer = setInterval(() => {
        state.clock++
      }, 30000)
      return () => clearInterval(clockTimer)
    },
  }
}
