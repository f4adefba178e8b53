// Rules of the announcement strip and the update check, kept apart from the
// component so they can be tested without a page.

import { DOWNLOAD_PAGE } from './maker.js'

export const MIN_DELAY_MS = 60000
export const MAX_DELAY_MS = 840000
export const DEFAULT_INTERVAL_MINUTES = 5

// The refresh interval (ms) a feed asks for: its intervalMinutes, or 5 when
// missing, zero or not a number, and at least 1 minute.
export function feedIntervalMs(cfg) {
  let m = cfg && cfg.intervalMinutes
  if (typeof m !== 'number' || !Number.isFinite(m) || m === 0) m = DEFAULT_INTERVAL_MINUTES
  return Math.max(1, m) * 60000
}

// The delay before the next refresh: the interval clamped to 1..14 minutes.
export function refreshDelay(intervalMs) {
  return Math.min(MAX_DELAY_MS, Math.max(MIN_DELAY_MS, intervalMs))
}

// The feed's items that have a picture.
export function showableItems(cfg) {
  const items = (cfg && Array.isArray(cfg.items) && cfg.items) || []
  return items.filter((it) => it && typeof it.image === 'string' && it.image !== '')
}

function trimmed(v) {
  return typeof v === 'string' ? v.trim() : ''
}

// Whether an item opens a link when clicked.
export function isClickable(item) {
  return !!item && trimmed(item.link) !== ''
}

// The update notice of a feed reply, or null when it reports no update.
export function updateNotice(cfg, t) {
  const u = cfg && cfg.update
  if (!u || !u.hasUpdate) return null
  return {
    message: trimmed(u.message) || t('update.available'),
    url: trimmed(u.url) || DOWNLOAD_PAGE,
    latest: trimmed(u.latestVersion),
  }
}

// The result of "Check for updates" for a feed reply.
export function updateCheckResult(cfg, t) {
  const notice = updateNotice(cfg, t)
  if (notice) return { kind: 'new', ...notice }
  return { kind: 'ok', latest: trimmed(cfg && cfg.update && cfg.update.latestVersion) }
}
