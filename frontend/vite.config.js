import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The build is embedded in the programs: one page, one script and one style
// sheet under /assets/, the two icons at the root, nothing loaded from
// elsewhere at run time.
export default defineConfig({
  plugins: [vue()],
  base: '/',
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
