import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { readFileSync } from 'node:fs'

// The program's version, as the build of the programs names it (the
// project line of the top CMakeLists.txt); shown in the About dialog.
function programVersion() {
  try {
    const text = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8')
    const m = text.match(/project\([^)]*\bVERSION\s+([0-9][0-9A-Za-z.+-]*)/)
    return m ? m[1] : ''
  } catch {
    return ''
  }
}

// The build is embedded in the programs: one page, one script and one style
// sheet under /assets/, the two icons at the root, nothing loaded from
// elsewhere at run time.
export default defineConfig({
  plugins: [vue()],
  define: { __QS_VERSION__: JSON.stringify(programVersion()) },
  base: '/',
  // The page reads the message catalogue from ../locales.
  server: { fs: { allow: ['..'] } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
  },
  test: {
    include: ['tests/**/*.test.js'],
    environment: 'node',
  },
})
