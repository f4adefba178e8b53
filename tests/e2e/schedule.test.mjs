// Browser test of the schedule editor: a schedule on chosen weekdays at a
// time, with its warning days, is saved, shows the backend's next run on the
// dashboard and survives a reload, in Hebrew and in English.
import { describe, it, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { ARTIFACTS, openSession } from './lib/session.mjs'
import { api, eventually, makeJob } from './lib/page.mjs'

describe('Schedules by the clock', { timeout: 180000 }, () => {
  let session
  let page
  let work
  let branchId
  const pageErrors = []
  const byTestId = (id) => page.locator(`[data-testid="${id}"]`)

  async function openEditor() {
    await page.locator(`.branch-entry[data-branch-id="${branchId}"]`).click()
    await page.locator(`[data-tab="settings"]`).click()
    await byTestId('schedule-kind').waitFor()
  }

  before(async () => {
    session = await openSession('schedule', { pageErrors })
    ;({ page, work } = session)
    branchId = await makeJob(page, 'Nightly', { source: join(work, 'src'), dest: join(work, 'dst') })
    await session.showBranch(branchId)
  })

  after(async () => {
    if (session) await session.close()
  })

  it('saves chosen weekdays at a time and shows the next run the backend goes by', async () => {
    await openEditor()
    assert.equal(await page.locator('#br-interval').isVisible(), true)
    await byTestId('schedule-kind').selectOption('weekdays')
    assert.equal(await page.locator('#br-interval').count(), 0)
    await byTestId('schedule-time').fill('06:45')
    // Monday to Friday are ticked; add Sunday, drop Friday.
    await byTestId('schedule-days').locator('input[data-day="0"]').check()
    await byTestId('schedule-days').locator('input[data-day="5"]').uncheck()
    await byTestId('warn-days').fill('3')
    await byTestId('schedule-enabled').check()
    await page.screenshot({ path: join(ARTIFACTS, 'he-schedule-editor.png') })
    await byTestId('save-branch').click()
    await eventually(async () => {
      const stored = await api(page, 'GetBranch', branchId)
      assert.equal(stored.scheduleKind, 'weekdays')
      assert.equal(stored.scheduleTime, 6 * 60 + 45)
      assert.equal(stored.scheduleWeekdays, 0b0011111)
      assert.equal(stored.warnAfterDays, 3)
      assert.equal(stored.scheduleEnabled, true)
    })
    const states = await api(page, 'GetScheduleStates')
    const mine = states.find((s) => s.branchId === branchId)
    assert.ok(mine && mine.nextRunAt, JSON.stringify(states))
    const next = new Date(mine.nextRunAt)
    assert.equal(next.getHours() * 60 + next.getMinutes(), 6 * 60 + 45)
    assert.notEqual(next.getDay(), 5)
    assert.notEqual(next.getDay(), 6)

    await page.locator(`[data-tab="dashboard"]`).click()
    await eventually(async () => {
      const text = await byTestId('next-run').innerText()
      assert.notEqual(text.trim(), 'לא מתוזמן')
      assert.notEqual(text.trim(), '')
    })
  })

  it('keeps the schedule after a reload and names it in English', async () => {
    await api(page, 'SetLanguage', 'en')
    await page.reload()
    await page.locator(`.branch-entry[data-branch-id="${branchId}"]`).waitFor()
    await openEditor()
    assert.equal(await byTestId('schedule-kind').inputValue(), 'weekdays')
    assert.equal(await byTestId('schedule-time').inputValue(), '06:45')
    assert.equal(await byTestId('schedule-days').locator('input[data-day="0"]').isChecked(), true)
    assert.equal(await byTestId('schedule-days').locator('input[data-day="5"]').isChecked(), false)
    assert.equal(await byTestId('warn-days').inputValue(), '3')
    const labels = await byTestId('schedule-kind').locator('option').allInnerTexts()
    assert.deepEqual(labels, ['Every few minutes', 'Every day at a set time', 'On chosen days at a set time', 'Once a week'])
    // Once a week offers one day.
    await byTestId('schedule-kind').selectOption('weekly')
    assert.equal(await byTestId('schedule-day').isVisible(), true)
    await byTestId('schedule-day').selectOption('3')
    await byTestId('save-branch').click()
    await eventually(async () => {
      const stored = await api(page, 'GetBranch', branchId)
      assert.equal(stored.scheduleKind, 'weekly')
      assert.equal(stored.scheduleWeekdays, 1 << 3)
    })
    await page.screenshot({ path: join(ARTIFACTS, 'en-schedule-weekly.png') })
    assert.deepEqual(pageErrors, [])
  })
})
