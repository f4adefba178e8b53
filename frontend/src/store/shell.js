// What the browser program asks of the page: its file dialogs, answered in
// the page, and web addresses to open.

import { errorText } from '../lib/errors.js'

export function shellState() {
  return {
    // File dialogs of the browser program waiting for an answer, oldest first.
    shellDialogs: [],
  }
}

function defaultOpenWindow(url) {
  if (globalThis.window && typeof globalThis.window.open === 'function') globalThis.window.open(url, '_blank', 'noopener,noreferrer')
}

// `openWindow(url)` opens an address for the browser program (defaults to a
// new tab of the page's browser).
export function createShell({ api, state, options }) {
  const { openWindow = defaultOpenWindow } = options

  async function answerShellDialog(id, path) {
    state.shellDialogs = state.shellDialogs.filter((d) => d.id !== id)
    try {
      await api.answerDialog(id, path)
    } catch (err) {
      console.error('dialog answer failed:', errorText(err))
    }
  }

  return {
    ops: { answerShellDialog },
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
