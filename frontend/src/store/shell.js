// What the browser program asks of the page: its file dialogs, answered in
// the page, and web addresses to open.

import { errorText } from '../lib/errors.js'

export function shellState() {
  return {
    // File dialogs of the browser program waiting for an answer, oldest first.
    shellDialogs: [],
    // Whether the page is in the desktop program's own window (it offers
    // Quit there), and whether Quit waits for the user to confirm the end of
    // the runs in progress.
    hasWindow: false,
    quitAsked: false,
    // Where the next folder dialog of the browser program starts: the value
    // of the field it fills, when it has one.
    pickStart: '',
  }
}

function defaultOpenWindow(url) {
  if (globalThis.window && typeof globalThis.window.open === 'function') globalThis.window.open(url, '_blank', 'noopener,noreferrer')
}

// `openWindow(url)` opens an address for the browser program (defaults to a
// new tab of the page's browser).
export function createShell({ api, state, options, status }) {
  const { openWindow = defaultOpenWindow } = options

  // Asked when first needed (the menu opens, Ctrl+Q), not at start-up.
  let asked = null
  function loadProgramInfo() {
    asked ||= api.call('HasWindow').then(
      (r) => {
        state.hasWindow = !!r
      },
      () => {
        asked = null
      },
    )
    return asked
  }

  // Quit (the page's menu, Ctrl+Q): at once when nothing runs, else only
  // after the user confirmed that the runs in progress are cancelled.
  // `restoring` tells of a restore in progress (kept by the restore part).
  async function requestQuit(restoring = false) {
    await loadProgramInfo()
    if (!state.hasWindow) return
    const running = restoring || Object.values(state.live || {}).some((l) => l && l.running)
    if (running) state.quitAsked = true
    else quitNow()
  }

  // The folders inside `path` on the server's machine ("" is the home
  // folder), ".." first: [{ name, path }].
  function listLocalDirs(path) {
    return api.call('ListLocalDirs', path || '')
  }

  async function quitNow() {
    state.quitAsked = false
    try {
      await api.call('QuitProgram')
    } catch (err) {
      status.showFailure(err)
    }
  }

  async function answerShellDialog(id, path) {
    state.shellDialogs = state.shellDialogs.filter((d) => d.id !== id)
    try {
      await api.answerDialog(id, path)
    } catch (err) {
      console.error('dialog answer failed:', errorText(err))
    }
  }

  return {
    ops: { answerShellDialog, loadProgramInfo, requestQuit, quitNow, listLocalDirs },
    events: {
      'shell:dialog': (d) => {
        if (d && d.id !== undefined) state.shellDialogs.push(d)
      },
      // The browser program cannot open addresses itself: OpenExternalURL
      // hands them back here, and the page opens them in a new tab. Only web
      // addresses are opened.
      'shell:openURL': (d) => {
        const url = d && typeof d.url === 'string' ? d.url.trim() : ''
        if (/^https?:\/\//i.test(url) && openWindow) openWindow(url)
      },
    },
  }
}
