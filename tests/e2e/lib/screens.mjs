// The interface's screens and how to reach each from a freshly loaded page
// with at least one job that has run (two jobs, the first one "Docs"). The
// screenshot tool and the accessibility scan walk the same list.
const byId = (page, id) => page.locator(`[data-testid="${id}"]`)

// Opens the help menu's entry `n` (About, Help guide, License).
async function helpDialog(page, n) {
  await byId(page, 'help-button').click()
  await page.locator('[role="menuitem"]').nth(n).click()
  await page.locator('[role="dialog"]').waitFor()
}

async function openRestore(page) {
  await byId(page, 'restore-button').click()
  await byId(page, 'restore-list').locator('.restore-row').first().waitFor()
}

export const SCREENS = {
  dashboard: async (page) => {
    await byId(page, 'dashboard').waitFor()
    await byId(page, 'source-summary').waitFor()
  },
  log: async (page) => {
    await page.locator('.tab-bar [data-tab="log"]').click()
    await byId(page, 'log-row').first().waitFor()
  },
  settings: async (page) => {
    await page.locator('.tab-bar [data-tab="settings"]').click()
    await byId(page, 'source-path').waitFor()
  },
  'new-backup': async (page) => {
    await byId(page, 'new-backup').click()
    await byId(page, 'new-backup-name').waitFor()
  },
  restore: openRestore,
  fork: async (page) => {
    await byId(page, 'fork-button').click()
    await byId(page, 'fork-name').waitFor()
  },
  'general-settings': async (page) => {
    await byId(page, 'open-settings').click()
    await byId(page, 'gs-language').waitFor()
  },
  'help-menu': async (page) => {
    await byId(page, 'help-button').click()
    await page.locator('[role="menuitem"]').first().waitFor()
  },
  about: (page) => helpDialog(page, 0),
  'help-guide': (page) => helpDialog(page, 1),
  license: (page) => helpDialog(page, 2),
  delete: async (page) => {
    await byId(page, 'delete-button').click()
    await byId(page, 'delete-what').waitFor()
  },
  'backup-preview': async (page) => {
    await byId(page, 'preview-button').click()
    await byId(page, 'backup-plan').waitFor()
  },
  'list-collapsed': async (page) => {
    await byId(page, 'list-toggle').click()
    await page.locator('.backup-list.collapsed').waitFor()
  },
}

// Screens reached by acting, which the screenshot comparison leaves out
// (what they show depends on the files at the target).
export const MORE_SCREENS = {
  'settings-sftp': async (page) => {
    await SCREENS.settings(page)
    await byId(page, 'dest-sftp').check()
    await byId(page, 'sftp-host').waitFor()
  },
  'folder-picker': async (page) => {
    await SCREENS.settings(page)
    await page.locator('.field-row', { has: byId(page, 'source-path') }).locator('button').click()
    await byId(page, 'shell-dialog-folders').locator('.picker-entry').first().waitFor()
  },
  'restore-preview': async (page) => {
    await openRestore(page)
    await byId(page, 'restore-check').first().check()
    await byId(page, 'restore-preview-button').click()
    await byId(page, 'restore-preview').waitFor()
  },
}
