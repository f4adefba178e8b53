// The maker's feed (announcements and the update notice) and the web
// addresses it links to. The strip and the help menu keep what they show;
// they reach the backend only through these operations.

export function createAnnouncements({ api }) {
  // The feed as the backend last fetched it (rejects when it could not).
  function fetchFeed() {
    return api.call('FetchAds')
  }

  // Opens a web address outside the page; a failure is silent, since the
  // link is only an offer.
  function openExternal(url) {
    return api.call('OpenExternalURL', url).catch(() => {})
  }

  return { ops: { fetchFeed, openExternal } }
}
