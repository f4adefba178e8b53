// Whether the announcements feed is on, as the last FetchAds answer said:
// null until the first answer, false when no feed address is set (then the
// strip and the update check are hidden and nothing is fetched again).
import { ref } from 'vue'

export const feedEnabled = ref(null)

// Records a FetchAds answer (cfg) or failure (no cfg: only a set address can
// fail, so the feed is on).
export function noteFeedAnswer(cfg) {
  feedEnabled.value = !(cfg && cfg.enabled === false)
}
