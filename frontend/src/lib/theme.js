// Colour theme of the page and of the window around it.
//
// "light" and "dark" set the page directly. Any other value means "follow the
// system": the system preference is read once, when the theme is applied,
// and later changes of the preference are not followed.

// Applies `theme` to the root element and tells the window; `setWindowTheme`
// receives "light", "dark" or "system" and any failure of it is ignored.
export function applyTheme(theme, { doc = globalThis.document, win = globalThis.window, setWindowTheme } = {}) {
  let light
  if (theme === 'light') light = true
  else if (theme === 'dark') light = false
  else light = !prefersDark(win)
  if (doc) doc.documentElement.classList.toggle('light', light)

  const windowTheme = theme === 'light' ? 'light' : theme === 'system' ? 'system' : 'dark'
  if (setWindowTheme) {
    try {
      const p = setWindowTheme(windowTheme)
      if (p && typeof p.catch === 'function') p.catch(() => {})
    } catch {
      // The window keeps its theme; the page is already right.
    }
  }
  return light
}

function prefersDark(win) {
  try {
    return !!(win && win.matchMedia && win.matchMedia('(prefers-color-scheme: dark)').matches)
  } catch {
    return false
  }
}
