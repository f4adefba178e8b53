// The general settings: language, theme and the program's options, their
// dialog, and the export and import of the whole configuration.

import { applyLanguage } from '../lib/i18n.js'
import { applyTheme } from '../lib/theme.js'

export function settingsState() {
  return {
    settings: null,
    settingsDraft: null,
    // The jobs a picked configuration file would add, shown before anything
    // is added: { path, jobs: [{ branch, alreadyHere }], skipExisting },
    // or null.
    importPreview: null,
  }
}

// `setWindowTheme` tells the window around the page of a theme change.
export function createSettings({ api, state, ops, options }) {
  function applyThemeValue(theme) {
    applyTheme(theme, { setWindowTheme: options.setWindowTheme })
  }

  // Takes stored settings as the page's own: language, theme and texts.
  function applySettings(settings, { fillDraft = false } = {}) {
    state.settings = settings
    if (fillDraft) state.settingsDraft = settings ? { ...settings } : null
    state.language = applyLanguage(settings && settings.language)
    state.theme = (settings && settings.theme) || 'dark'
    applyThemeValue(state.theme)
    state.translationVersion++
  }

  async function loadSettings() {
    applySettings(await api.call('GetSettings'), { fillDraft: true })
  }

  function openSettings() {
    state.dialogError = ''
    state.dialogs.settings = true
  }

  function previewTheme(theme) {
    applyThemeValue(theme)
  }

  async function saveSettings() {
    if (!state.settingsDraft) return
    let saved
    try {
      saved = await api.call('SaveSettings', { ...state.settingsDraft })
    } catch (err) {
      ops.showFailure(err, 'error.save', 'dialog')
      return
    }
    applySettings(saved)
    ops.showStatus(ops.t('Saved'))
    state.dialogs.settings = false
  }

  // The export says where the file went (a path isolated left to right in
  // the line's text).
  async function exportConfig() {
    try {
      const path = await api.call('ExportConfig')
      if (path) ops.showStatus(`${ops.t('Exported')}: \u2066${path}\u2069`, 'ok')
    } catch (err) {
      ops.showFailure(err, 'error.export')
    }
  }

  // The file is picked first, so that a cancel says nothing; then the jobs
  // it would add are shown, and nothing is added before the user confirms.
  async function importConfig() {
    let path
    let jobs
    try {
      path = await api.call('PickFileOpen')
      if (!path) return
      jobs = await api.call('PreviewImportFile', path)
    } catch (err) {
      ops.showFailure(err, 'error.import')
      return
    }
    const list = Array.isArray(jobs) ? jobs : []
    state.importPreview = { path, jobs: list, skipExisting: list.some((j) => j && j.alreadyHere) }
  }

  function cancelImport() {
    state.importPreview = null
  }

  // An import that went through says so once the jobs are read again.
  async function confirmImport() {
    const preview = state.importPreview
    if (!preview) return
    state.importPreview = null
    try {
      await api.call('ImportConfigFile', preview.path, !!preview.skipExisting)
    } catch (err) {
      ops.showFailure(err, 'error.import')
      return
    }
    await ops.loadAll()
    ops.showStatus(ops.t('Imported'), 'ok')
  }

  return {
    ops: { loadSettings, openSettings, previewTheme, saveSettings, exportConfig, importConfig, cancelImport, confirmImport },
    events: {
      'settings:changed': (s) => {
        state.settings = s
        state.language = applyLanguage(s && s.language)
        applyThemeValue(s && s.theme)
        state.translationVersion++
      },
    },
  }
}
