// Starts a real quillstow-web with its own configuration folder and returns
// its URL; stop() ends that process (and only that one) and removes the
// folder.
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

export function webBinary() {
  const build = process.env.QS_BUILD_DIR || '/work/main/build'
  return process.env.QS_WEB_BIN || join(build, 'src/shell/quillstow-web')
}

// `args` go to quillstow-web as they are (for example --feed-url=...).
export async function startServer({ timeoutMs = 30000, args = [] } = {}) {
  const bin = webBinary()
  if (!existsSync(bin)) throw new Error(`quillstow-web not found at ${bin}`)
  const config = mkdtempSync(join(tmpdir(), 'qs-e2e-config-'))
  const child = spawn(bin, args, {
    env: { ...process.env, XDG_CONFIG_HOME: config },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let stderr = ''
  child.stderr.on('data', (d) => {
    stderr += d.toString()
  })
  const url = await new Promise((resolve, reject) => {
    let out = ''
    const timer = setTimeout(() => reject(new Error(`no URL from quillstow-web within ${timeoutMs} ms: ${stderr}`)), timeoutMs)
    child.stdout.on('data', (d) => {
      out += d.toString()
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=[A-Za-z0-9_\-%]+/)
      if (m) {
        clearTimeout(timer)
        resolve(m[0])
      }
    })
    child.on('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`quillstow-web exited with ${code}: ${stderr}`))
    })
  })
  const origin = new URL(url).origin
  return {
    url,
    origin,
    config,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM')
        await new Promise((r) => {
          const timer = setTimeout(() => {
            child.kill('SIGKILL')
            r()
          }, 5000)
          child.on('exit', () => {
            clearTimeout(timer)
            r()
          })
        })
      }
      rmSync(config, { recursive: true, force: true })
    },
  }
}
