// A kill -9 campaign against the real quillstow-web: each round changes a
// source tree, starts a backup or a fork of a local, an SFTP or an S3 job
// over the bridge, kills the program (SIGKILL) at a random moment, starts it again and
// runs the backup to its end. After the kill nothing under a final name may
// be half-written; after the rerun the destination must equal the source byte
// for byte, hold no temporary ".baktmp" file, and every recorded frozen
// version must hold exactly what the current folder held when it was forked.
//
// Fork rounds also check what a fork cut short leaves: no temporary fork
// folder after the start (local jobs) or the rerun (every job), and no fork
// folder that no version records. A "fork-again" round then forks once more
// under the same name, which must succeed when the killed fork was not
// recorded.
//
// Restore rounds (a share of the rounds, kinds of their own) restore the
// current version, into the source folder it came from (in place, over a
// changed source) or into a new folder, and kill the program during the
// restore. After the kill every file holds what it held before or what the
// version holds; after the program starts again and the restore is run to
// its end, the target holds the version's files byte for byte and no
// temporary file is left in it.
//
// Deletion rounds (a share of the rounds, local and SFTP jobs) delete a
// frozen version with its files and kill the program during the deletion.
// After the start the version is gone with its folder, or still recorded
// as whole with every file, or marked as cut short; a second deletion then
// removes record and folder, and every other version and the current
// folder keep every file (they share files with the deleted one).
//
// Environment:
//   QS_BUILD_DIR       build folder holding src/shell/quillstow-web
//   QS_FAULT_ROUNDS    number of rounds (default 30)
//   QS_FAULT_SEED      seed of the random choices (default: from the clock;
//                      printed, so that a failing campaign can be replayed)
//   QS_FAULT_SFTP_PORT port of a running test sshd (tools/sshd-test-server.sh);
//                      without it the SFTP rounds are left out
//   QS_FAULT_KEEP=1    keep the work folder after the campaign
// Exit status 0 when every round held, 1 otherwise.
import { spawn } from 'node:child_process'
import { createHash, randomBytes } from 'node:crypto'
import {
  existsSync,
  lstatSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  unlinkSync,
  writeFileSync,
} from 'node:fs'
import { execFileSync } from 'node:child_process'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const BUILD = process.env.QS_BUILD_DIR || join(process.cwd(), 'build')
const BIN = join(BUILD, 'src/shell/quillstow-web')
const ROUNDS = Number(process.env.QS_FAULT_ROUNDS || 30)
const SEED = Number(process.env.QS_FAULT_SEED || Date.now() % 2 ** 31)
const SFTP_PORT = Number(process.env.QS_FAULT_SFTP_PORT || 0)
const SFTP_USER = 'qstest'
const SFTP_PASS = 'qstest-pass'
// An S3 gateway (tools/s3-test-server.sh); without it the S3 rounds are left
// out. Its objects are read from the store itself (rclone downloads and
// hashes each one for every check).
const S3_ENDPOINT = process.env.QS_S3_ENDPOINT || ''
const S3_ACCESS_KEY = process.env.QS_S3_ACCESS_KEY || ''
const S3_SECRET_KEY = process.env.QS_S3_SECRET_KEY || ''
const S3_BUCKET = 'qs-faults'
const CURRENT = 'נוכחי'
const FORK_SUFFIX = '-הסתעפות'
const PROJECT = 'Faults'

// ---- seeded choices, so that a seed replays the same campaign ----

let state = SEED >>> 0
function random() {
  // mulberry32
  state = (state + 0x6d2b79f5) >>> 0
  let t = state
  t = Math.imul(t ^ (t >>> 15), t | 1)
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296
}
const below = (n) => Math.floor(random() * n)
const pick = (list) => list[below(list.length)]
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// ---- the program ----

class Program {
  static async start(config) {
    const p = new Program()
    p.child = spawn(BIN, ['--feed-url', 'http://127.0.0.1:9/feed'], {
      env: { ...process.env, XDG_CONFIG_HOME: config, HOME: config, QUILLSTOW_SECRET_SERVICE: 'off' },
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    p.stderr = ''
    p.child.stderr.on('data', (d) => (p.stderr += d.toString()))
    p.exited = new Promise((r) => p.child.on('exit', (code, signal) => r({ code, signal })))
    const url = await new Promise((resolve, reject) => {
      let out = ''
      const timer = setTimeout(() => reject(new Error(`no URL within 30 s: ${p.stderr}`)), 30000)
      p.child.stdout.on('data', (d) => {
        out += d.toString()
        const m = out.match(/http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]+)/)
        if (m) {
          clearTimeout(timer)
          resolve(m)
        }
      })
      p.exited.then(({ code }) => {
        clearTimeout(timer)
        reject(new Error(`quillstow-web exited with ${code}: ${p.stderr}`))
      })
    })
    p.base = `http://127.0.0.1:${url[1]}`
    p.token = url[2]
    return p
  }

  // A command's result; its error text is thrown.
  async call(name, args = []) {
    const res = await fetch(`${this.base}/api/call/${name}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    })
    const body = await res.json()
    // The test server met for the first time: its key is accepted, as the
    // user accepts it after comparing the fingerprint, and the call is made
    // again.
    if (body.hostKey && name !== 'TrustHostKey') {
      await this.call('TrustHostKey', [body.hostKey.host, body.hostKey.port, body.hostKey.fingerprint])
      return this.call(name, args)
    }
    if (res.status !== 200 || 'error' in body) throw new Error(`${name}: ${res.status} ${body.error}`)
    return body.result
  }

  async kill() {
    this.child.kill('SIGKILL')
    await this.exited
  }

  async stop() {
    this.child.kill('SIGTERM')
    const ended = await Promise.race([this.exited, sleep(20000).then(() => null)])
    if (!ended) {
      await this.kill()
      throw new Error('quillstow-web did not end within 20 s of SIGTERM')
    }
  }
}

// ---- trees ----

// The entry's status, or null when it is gone: the program may be cleaning
// up its own temporary files while a walk reads the folder.
function lstatIfThere(path) {
  try {
    return lstatSync(path)
  } catch (err) {
    if (err.code === 'ENOENT') return null
    throw err
  }
}

// Every regular file under dir (relative path -> full path); links and other
// entries are listed separately so that they count as differences.
function listTree(dir) {
  const files = new Map()
  const others = []
  const walk = (rel) => {
    for (const name of readdirSync(join(dir, rel))) {
      const r = rel ? `${rel}/${name}` : name
      const st = lstatIfThere(join(dir, r))
      if (!st) continue
      if (st.isDirectory()) walk(r)
      else if (st.isFile()) files.set(r, join(dir, r))
      else others.push(r)
    }
  }
  if (existsSync(dir)) walk('')
  return { files, others }
}

const hashOf = (path) => createHash('sha256').update(readFileSync(path)).digest('hex')

// relative path -> content hash
function manifest(dir) {
  const m = new Map()
  for (const [rel, full] of listTree(dir).files) {
    try {
      m.set(rel, hashOf(full))
    } catch (err) {
      if (err.code !== 'ENOENT') throw err // gone since the walk: a temporary file cleaned up
    }
  }
  return m
}

const isTemporary = (rel) => rel.includes('.baktmp')

// The name a fork folder has while it is made.
const isForkTemp = (name) => /^\.qsfork-[0-9a-f]{16}\.baktmp$/.test(name)

function forkTemps(projectDir) {
  return existsSync(projectDir) ? readdirSync(projectDir).filter(isForkTemp) : []
}

function temporaries(dir) {
  const found = []
  const walk = (rel) => {
    const here = join(dir, rel)
    if (!existsSync(here)) return
    for (const name of readdirSync(here)) {
      const r = rel ? `${rel}/${name}` : name
      const st = lstatIfThere(join(dir, r))
      if (!st) continue
      if (isTemporary(name)) found.push(r)
      if (st.isDirectory()) walk(r)
    }
  }
  walk('')
  return found
}

// Differences between a folder and an expected manifest, as text lines.
function differences(dir, expected) {
  const problems = []
  const { files, others } = listTree(dir)
  for (const o of others) problems.push(`not a regular file: ${o}`)
  for (const [rel, hash] of expected) {
    if (!files.has(rel)) problems.push(`missing: ${rel}`)
    else if (hashOf(files.get(rel)) !== hash) problems.push(`differs: ${rel}`)
  }
  for (const rel of files.keys()) if (!expected.has(rel)) problems.push(`extra: ${rel}`)
  return problems
}

// ---- sources ----

const FOLDERS = ['', 'docs', 'docs/old', 'photos', 'photos/2024', 'deep/a/b/c']

function writeRandom(path, size) {
  writeFileSync(path, randomBytes(size))
}

function smallSize() {
  return 1 + below(24 << 10)
}

function bigSize() {
  return (512 << 10) + below(2 << 20)
}

function makeSource(dir) {
  for (const f of FOLDERS) mkdirSync(join(dir, f), { recursive: true })
  for (let i = 0; i < 120; i++) writeRandom(join(dir, pick(FOLDERS), `small-${i}.bin`), smallSize())
  for (let i = 0; i < 8; i++) writeRandom(join(dir, pick(FOLDERS), `big-${i}.dat`), bigSize())
  writeFileSync(join(dir, 'empty.txt'), '')
}

let added = 0
// Rewrites, shrinks, deletes and adds files, so that the next run has work.
function mutateSource(dir) {
  const files = [...listTree(dir).files.keys()]
  const bigs = files.filter((f) => f.includes('big-'))
  const smalls = files.filter((f) => !f.includes('big-'))
  for (let i = 0; i < 4 && bigs.length; i++) writeRandom(join(dir, pick(bigs)), bigSize())
  for (let i = 0; i < 20 && smalls.length; i++) {
    const f = pick(smalls)
    if (existsSync(join(dir, f))) writeRandom(join(dir, f), smallSize())
  }
  for (let i = 0; i < 4 && smalls.length; i++) {
    const f = join(dir, pick(smalls))
    if (existsSync(f)) unlinkSync(f)
  }
  for (let i = 0; i < 5; i++) writeRandom(join(dir, pick(FOLDERS), `new-${added++}.bin`), smallSize())
  if (random() < 0.3) writeRandom(join(dir, pick(FOLDERS), `big-new-${added++}.dat`), bigSize())
}

// ---- the object store, read where it lies ----

let rcloneConfig = ''
function rclone(...args) {
  const env = { ...process.env }
  delete env.AWS_CA_BUNDLE // rclone takes it for a bundle of its own to load
  return execFileSync('rclone', ['--config', rcloneConfig, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 64 << 20 }).toString()
}
function setUpS3(work) {
  rcloneConfig = join(work, 'rclone.conf')
  writeFileSync(rcloneConfig, `[gw]\ntype = s3\nprovider = Ceph\nendpoint = ${S3_ENDPOINT}\naccess_key_id = ${S3_ACCESS_KEY}\nsecret_access_key = ${S3_SECRET_KEY}\n`)
  rclone('mkdir', `gw:${S3_BUCKET}`)
}
const storePath = (job, rel) => `gw:${S3_BUCKET}/${job.remote}${rel ? `/${rel}` : ''}`
// Every object below a folder of the job's project (relative path ->
// SHA-256 of its content as downloaded now); an empty map when there is none.
function storeManifest(job, rel) {
  const m = new Map()
  let out = ''
  try {
    out = rclone('hashsum', 'sha256', '--download', storePath(job, rel))
  } catch (err) {
    if (/directory not found/.test(String(err.stderr || ''))) return m
    throw err
  }
  for (const line of out.split('\n')) {
    const hit = line.match(/^([0-9a-f]{64}) {2}(.*)$/)
    if (hit) m.set(hit[2], hit[1])
  }
  return m
}
// Every name below a folder of the job's project, folders ending in "/".
function storeNames(job, rel, recursive) {
  try {
    return rclone('lsf', ...(recursive ? ['-R'] : []), storePath(job, rel)).split('\n').filter(Boolean)
  } catch (err) {
    if (/directory not found/.test(String(err.stderr || ''))) return []
    throw err
  }
}

// ---- what a job's destination holds ----
// A local or SFTP job's folders lie on this machine; an S3 job's in the store.

// relative path -> content hash of every file in a folder of the project
function destManifest(job, rel) {
  return job.kind === 's3' ? storeManifest(job, rel) : manifest(join(job.projectDir, rel))
}
// Differences between a folder of the project and an expected manifest.
function destDifferences(job, rel, expected) {
  if (job.kind !== 's3') return differences(join(job.projectDir, rel), expected)
  const have = storeManifest(job, rel)
  const problems = []
  for (const [name, hash] of expected) {
    if (!have.has(name)) problems.push(`missing: ${name}`)
    else if (have.get(name) !== hash) problems.push(`differs: ${name}`)
  }
  for (const name of have.keys()) if (!expected.has(name)) problems.push(`extra: ${name}`)
  return problems
}
function destHasFolder(job, name) {
  if (job.kind !== 's3') return existsSync(join(job.projectDir, name))
  return storeNames(job, '', false).includes(`${name}/`)
}
function destTemporaries(job) {
  if (job.kind !== 's3') return temporaries(job.projectDir)
  return storeNames(job, '', true).filter(isTemporary)
}
function destForkTemps(job) {
  if (job.kind !== 's3') return forkTemps(job.projectDir)
  return storeNames(job, '', false).map((n) => n.replace(/\/$/, '')).filter(isForkTemp)
}

// ---- the campaign ----

async function activeBranch(program, jobId) {
  const jobs = await program.call('ListJobs')
  const job = jobs.find((j) => j.id === jobId)
  return { active: job.branches.find((b) => b.status === 'active'), frozen: job.branches.filter((b) => b.status === 'frozen') }
}

// Waits until the record of the run says it ended.
async function ended(program, branchId, runId) {
  const deadline = Date.now() + 180000
  for (;;) {
    const runs = await program.call('GetRuns', [branchId])
    const mine = runs.find((r) => r.id === runId)
    if (mine && mine.status !== 'running') return mine
    if (Date.now() > deadline) throw new Error('the run did not end within 180 s')
    await sleep(50)
  }
}

// Forks the job's active version under `name` and waits until the fork is
// recorded and its folder has its name (a fork on a server ends in the
// background); the failure's text, or '' when the fork is done.
async function forkToEnd(program, job, name, description) {
  const { active } = await activeBranch(program, job.jobId)
  try {
    await program.call('ForkBranch', [active.id, name, description, ''])
  } catch (err) {
    return String(err.message || err)
  }
  const deadline = Date.now() + 120000
  for (;;) {
    const { frozen } = await activeBranch(program, job.jobId)
    const done = frozen.some((b) => b.name === `${name}${FORK_SUFFIX}`) && destHasFolder(job, `${name}${FORK_SUFFIX}`)
    if (done) return ''
    if (Date.now() > deadline) return 'not done within 120 s'
    await sleep(100)
  }
}

// Starts a run and waits until its record says it ended.
async function runToEnd(program, branchId) {
  const run = await program.call('StartBackup', [branchId, true])
  return ended(program, branchId, run.id)
}

// The share of rounds that restore, and their two kinds.
const RESTORE_SHARE = 0.25
const RESTORE_KINDS = ['restore-in-place', 'restore-to-new-folder']

// A restore of the whole current version: into the source folder (target
// '') or into target, replacing what differs.
function restoreRequest(branchId, target) {
  return { branchId, paths: [''], target, conflict: 'replace' }
}

// The share of rounds that delete a version, and the files added to that
// version first so that its deletion lasts long enough to be cut short.
const DELETE_SHARE = 0.15
const DELETE_BULK = 3000

async function main() {
  if (!existsSync(BIN)) {
    console.error(`quillstow-web is missing: ${BIN}`)
    process.exit(1)
  }
  const work = mkdtempSync(join(tmpdir(), 'qs-faults-'))
  const config = join(work, 'config')
  mkdirSync(config)
  console.log(`# kill campaign: ${ROUNDS} rounds, seed ${SEED} (QS_FAULT_SEED=${SEED} replays it), work ${work}`)

  const kinds = []
  const jobs = {}
  let program = await Program.start(config)
  const failures = []
  const notes = []

  async function setUpJob(kind, destPath, landsUnder) {
    const src = join(work, `src-${kind}`)
    makeSource(src)
    const job = await program.call('CreateJob', [`${PROJECT} ${kind}`])
    const update = {
      id: job.branches[0].id,
      name: CURRENT,
      sourcePath: src,
      destType: kind,
      destPath,
      copyWorkers: 4,
      excludePatterns: [],
    }
    if (kind === 'sftp') Object.assign(update, { sftpHost: '127.0.0.1', sftpPort: SFTP_PORT, sftpUser: SFTP_USER, sftpPassword: SFTP_PASS })
    if (kind === 's3') Object.assign(update, { s3Endpoint: S3_ENDPOINT, s3Bucket: S3_BUCKET, s3AccessKeyId: S3_ACCESS_KEY, s3SecretKey: S3_SECRET_KEY, s3AllowHttp: true })
    const branch = await program.call('UpdateBranch', [update])
    // The project folder as the files land on this machine.
    const projectDir = join(landsUnder || '', destPath, branch.projectName)
    jobs[kind] = { kind, src, jobId: job.id, projectDir, forks: new Map(), remote: `${destPath}/${branch.projectName}` }
    const first = await runToEnd(program, branch.id)
    if (first.status !== 'success') throw new Error(`first ${kind} run: ${first.status} ${first.error}`)
    const diff = destDifferences(jobs[kind], CURRENT, manifest(src))
    if (diff.length) throw new Error(`first ${kind} run left differences: ${diff.slice(0, 5).join(', ')}`)
    jobs[kind].atStart = destManifest(jobs[kind], CURRENT)
    kinds.push(kind)
  }

  let sftpRoot = ''
  let sftpHome = ''
  try {
    await setUpJob('local', join(work, 'dest'), '')
    if (SFTP_PORT) {
      const entry = readFileSync('/etc/passwd', 'utf8').split('\n').find((l) => l.startsWith(`${SFTP_USER}:`))
      const home = entry ? entry.split(':')[5] : `/home/${SFTP_USER}`
      sftpHome = home
      // A relative root: it lands under the sign-in folder however the
      // program treats server paths.
      sftpRoot = `qs-faults-${process.pid}-${SEED}`
      await setUpJob('sftp', sftpRoot, home)
    } else {
      console.log('# no QS_FAULT_SFTP_PORT: SFTP rounds left out')
    }
    if (S3_ENDPOINT) {
      setUpS3(work)
      await setUpJob('s3', `faults-${process.pid}-${SEED}`, '')
    } else {
      console.log('# no QS_S3_ENDPOINT: S3 rounds left out')
    }

    // A restore round: restores the current version and is killed during
    // the restore; then the restore is run again to its end.
    async function restoreRound(round, kind, how) {
      const job = jobs[kind]
      const version = job.atStart // what the current folder holds
      const inPlace = how === 'restore-in-place'
      const target = inPlace ? job.src : join(work, `restored-${round}`)
      if (inPlace) mutateSource(job.src) // the restore has files to replace and to bring back
      const beforeRestore = manifest(target)
      const { active } = await activeBranch(program, job.jobId)
      // A local restore of the tree ends within some tens of milliseconds.
      const delay = below(kind === 'sftp' ? 300 : 40)
      const label = `round ${round}: ${kind} ${how}, kill after ${delay} ms`
      const fail = (what) => failures.push(`${label}: ${what}`)
      const started = await program.call('StartRestore', [restoreRequest(active.id, inPlace ? '' : target)])
      await sleep(delay)
      await program.kill()
      const left = temporaries(target).length // what the next start has to clean
      program = await Program.start(config)

      // Nothing under a final name is half-written.
      for (const [rel, full] of listTree(target).files) {
        if (isTemporary(rel)) continue
        const h = hashOf(full)
        if (h !== beforeRestore.get(rel) && h !== version.get(rel)) fail(`half-written after the kill: ${rel}`)
      }
      const killed = (await program.call('GetRuns', [active.id])).find((r) => r.id === started.id)
      const landed = ` (restore ${killed ? killed.status : 'missing'}${left ? `, ${left} temporary files after the kill` : ''})`

      // The next operation: the same restore, to its end.
      const again = await program.call('StartRestore', [restoreRequest(active.id, inPlace ? '' : target)])
      const run = await ended(program, active.id, again.id)
      if (run.status !== 'success') fail(`restore rerun ended ${run.status}: ${run.error}`)
      const now = manifest(target)
      for (const [rel, hash] of version) {
        if (!now.has(rel)) fail(`missing after the restore: ${rel}`)
        else if (now.get(rel) !== hash) fail(`differs from the version after the restore: ${rel}`)
      }
      if (!inPlace) {
        const diff = differences(target, version)
        if (diff.length) fail(`the new folder differs from the version: ${diff.slice(0, 8).join(', ')}`)
      }
      const temps = temporaries(target)
      if (temps.length) fail(`temporary files left in the target after the next restore: ${temps.slice(0, 5).join(', ')}`)
      const versionTemps = destTemporaries(job)
      if (versionTemps.length) fail(`temporary files in the backup: ${versionTemps.slice(0, 5).join(', ')}`)
      if (!inPlace) rmSync(target, { recursive: true, force: true })
      console.log(`ok ${round} - ${label}${landed}${failures.length ? ` (failures so far: ${failures.length})` : ''}`)
    }

    // A deletion round: deletes a frozen version with its files and is
    // killed during the deletion; then deletes it again to its end.
    async function deletionRound(round, kind) {
      const job = jobs[kind]
      const label0 = `round ${round}: ${kind} delete-version`
      const fail = (what) => failures.push(`${label0}: ${what}`)
      const whole = (b) => !b.deleteState && job.forks.has(b.name)
      // Another version to keep: it shares files with the deleted one.
      if (!(await activeBranch(program, job.jobId)).frozen.some(whole)) {
        const err = await forkToEnd(program, job, `keep${round}`, `kept by round ${round}`)
        if (err) return fail(`the version to keep: ${err}`)
        job.forks.set(`keep${round}${FORK_SUFFIX}`, manifest(join(job.projectDir, `keep${round}${FORK_SUFFIX}`)))
      }
      const name = `del${round}${FORK_SUFFIX}`
      const err = await forkToEnd(program, job, `del${round}`, `deleted by round ${round}`)
      if (err) return fail(`the version to delete: ${err}`)
      const dir = join(job.projectDir, name)
      for (let i = 0; i < DELETE_BULK; i++) {
        if (i % 250 === 0) mkdirSync(join(dir, `bulk-${i / 250}`))
        writeFileSync(join(dir, `bulk-${Math.floor(i / 250)}`, `b${i}.txt`), `${i}`)
      }
      if (kind === 'sftp' && process.getuid && process.getuid() === 0) execFileSync('chown', ['-R', `${SFTP_USER}:`, dir])
      const full = manifest(dir)
      const kept = new Map()
      const { frozen } = await activeBranch(program, job.jobId)
      for (const b of frozen) if (whole(b) && b.name !== name) kept.set(b.name, job.forks.get(b.name))
      const version = frozen.find((b) => b.name === name)
      // A local deletion of these files takes some tens of milliseconds; one
      // on the server first signs in.
      const delay = below(kind === 'sftp' ? 1500 : 120)
      const label = `${label0}, kill after ${delay} ms`
      const failAt = (what) => failures.push(`${label}: ${what}`)
      program.call('DeleteBranch', [version.id, true]).catch(() => {})
      await sleep(delay)
      await program.kill()
      program = await Program.start(config)

      const after = (await activeBranch(program, job.jobId)).frozen.find((b) => b.id === version.id)
      let landed
      if (!after) {
        landed = 'deleted'
        if (existsSync(dir)) failAt('the record is gone but the folder is left')
      } else if (!after.deleteState) {
        landed = 'not begun'
        const d = differences(dir, full)
        if (d.length) failAt(`shown as a whole version but not whole: ${d.slice(0, 5).join(', ')}`)
      } else {
        landed = `cut short, ${listTree(dir).files.size} of ${full.size} files left`
        if (after.deleteState !== 'incomplete') failAt(`unknown deletion mark ${after.deleteState}`)
      }
      if (after) {
        try {
          await program.call('DeleteBranch', [version.id, true])
        } catch (e) {
          failAt(`the second deletion: ${e.message || e}`)
        }
        if ((await activeBranch(program, job.jobId)).frozen.some((b) => b.id === version.id)) failAt('still recorded after the second deletion')
        if (existsSync(dir)) failAt('the folder is left after the second deletion')
      }
      job.forks.delete(name)
      for (const [other, expected] of kept) {
        const d = differences(join(job.projectDir, other), expected)
        if (d.length) failAt(`version ${other} lost files with the deletion: ${d.slice(0, 5).join(', ')}`)
      }
      const d = destDifferences(job, CURRENT, job.atStart)
      if (d.length) failAt(`the current folder changed with the deletion: ${d.slice(0, 5).join(', ')}`)
      const temps = temporaries(job.projectDir)
      if (temps.length) failAt(`temporary files in the backup: ${temps.slice(0, 5).join(', ')}`)
      console.log(`ok ${round} - ${label} (${landed}, ${kept.size} other versions checked)${failures.length ? ` (failures so far: ${failures.length})` : ''}`)
    }

    for (let round = 1; round <= ROUNDS; round++) {
      if (random() < RESTORE_SHARE) {
        await restoreRound(round, pick(kinds), pick(RESTORE_KINDS))
        continue
      }
      const deletable = kinds.filter((k) => k !== 's3')
      if (random() < DELETE_SHARE && deletable.length) {
        await deletionRound(round, pick(deletable))
        continue
      }
      const kind = pick(kinds)
      const r = random()
      const action = r < 0.6 ? 'run' : r < 0.8 ? 'fork' : 'fork-again'
      const forking = action !== 'run'
      const job = jobs[kind]
      const before = job.atStart // what the current folder holds now
      mutateSource(job.src)
      const source = manifest(job.src)
      const { active } = await activeBranch(program, job.jobId)
      // Windows that cover most of an action on a loaded two-core machine
      // (a local run ends within a few hundred milliseconds, a local fork
      // within some tens, a fork on the server within a few hundred; an S3
      // run of this tree takes a few hundred milliseconds, a fork of it on
      // the server up to a second or so: the window lets some of them end).
      const windows = { local: [350, 60], sftp: [3000, 600], s3: [400, 1500] }
      const limit = windows[kind][forking ? 1 : 0]
      const delay = below(limit)
      const label = `round ${round}: ${kind} ${action}, kill after ${delay} ms`
      const fail = (what) => failures.push(`${label}: ${what}`)

      let forkName = ''
      let killed = null
      if (!forking) {
        killed = await program.call('StartBackup', [active.id, true])
      } else {
        forkName = `f${round}`
        job.forks.set(`${forkName}${FORK_SUFFIX}`, before)
        // A local fork answers when it is done: the kill must not wait for it.
        program.call('ForkBranch', [active.id, forkName, `fork of round ${round}`, '']).catch(() => {})
      }
      await sleep(delay)
      await program.kill()
      program = await Program.start(config)

      // A local fork cut short is finished or undone at the start.
      if (kind === 'local' && forkTemps(job.projectDir).length) {
        fail(`temporary fork folder left after the start: ${forkTemps(job.projectDir).join(', ')}`)
      }

      // Nothing under a final name is half-written: each file holds the
      // content it had before the round or the source's new content.
      for (const [rel, h] of destManifest(job, CURRENT)) {
        if (isTemporary(rel)) continue
        if (h !== before.get(rel) && h !== source.get(rel)) fail(`half-written after the kill: ${rel}`)
      }

      // How the kill landed: a run cut short is recorded as interrupted.
      let landed = ''
      if (killed) {
        const runs = await program.call('GetRuns', [active.id])
        landed = ` (run ${(runs.find((r) => r.id === killed.id) || { status: 'missing' }).status})`
      }

      const { active: now } = await activeBranch(program, job.jobId)
      const run = await runToEnd(program, now.id)
      if (run.status !== 'success') fail(`rerun ended ${run.status}: ${run.error}`)
      const diff = destDifferences(job, CURRENT, source)
      if (diff.length) fail(`after the rerun the destination differs from the source: ${diff.slice(0, 8).join(', ')}${diff.length > 8 ? ` (+${diff.length - 8})` : ''}`)
      const temps = destTemporaries(job)
      if (temps.length) fail(`temporary files left after the rerun: ${temps.slice(0, 5).join(', ')}`)
      if (destForkTemps(job).length) {
        fail(`temporary fork folder left after the rerun: ${destForkTemps(job).join(', ')}`)
      }

      // Every recorded frozen version, and the fork folder of this round
      // whether recorded or not, is complete (or, unrecorded, gone).
      const { frozen } = await activeBranch(program, job.jobId)
      const recorded = new Set(frozen.map((b) => b.name))
      for (const [name, expected] of job.forks) {
        if (!recorded.has(name) && name !== `${forkName}${FORK_SUFFIX}`) continue
        if (!destHasFolder(job, name)) {
          if (recorded.has(name)) fail(`frozen version ${name} is recorded but its folder is missing`)
          continue
        }
        const d = destDifferences(job, name, expected)
        if (d.length) fail(`fork folder ${name} (${recorded.has(name) ? 'recorded' : 'not recorded'}) is incomplete: ${d.slice(0, 5).join(', ')}`)
        // A version folder that nothing records makes a fork of that name fail.
        if (!recorded.has(name)) fail(`fork folder ${name} left unrecorded`)
      }
      if (forkName) landed = recorded.has(`${forkName}${FORK_SUFFIX}`) ? ' (fork recorded)' : ' (fork not recorded)'

      // The same name once more: a fork that was not recorded left nothing
      // in its way.
      if (action === 'fork-again' && !recorded.has(`${forkName}${FORK_SUFFIX}`)) {
        const again = await forkToEnd(program, job, forkName, `fork again of round ${round}`)
        if (again) fail(`the fork under the same name again: ${again}`)
        else {
          const current = destManifest(job, CURRENT)
          job.forks.set(`${forkName}${FORK_SUFFIX}`, current)
          const d = destDifferences(job, `${forkName}${FORK_SUFFIX}`, current)
          if (d.length) fail(`the fork under the same name again is incomplete: ${d.slice(0, 5).join(', ')}`)
          landed += ', forked again'
        }
        if (destForkTemps(job).length) fail(`temporary fork folder left after the fork: ${destForkTemps(job).join(', ')}`)
      }
      job.atStart = destManifest(job, CURRENT)
      console.log(`ok ${round} - ${label}${landed}${failures.length ? ` (failures so far: ${failures.length})` : ''}`)
    }
    await program.stop()
  } catch (err) {
    failures.push(`campaign stopped: ${err.stack || err}${program && program.stderr ? `\nquillstow-web said: ${program.stderr.slice(-2000)}` : ""}`)
    await program.kill().catch(() => {})
  } finally {
    if (sftpRoot) rmSync(join(sftpHome, sftpRoot), { recursive: true, force: true })
    if (process.env.QS_FAULT_KEEP !== '1') rmSync(work, { recursive: true, force: true })
  }

  for (const n of notes) console.log(`# note: ${n}`)
  if (failures.length) {
    for (const f of failures) console.log(`not ok: ${f}`)
    console.log(`# ${failures.length} failure(s); replay with QS_FAULT_SEED=${SEED} QS_FAULT_ROUNDS=${ROUNDS}`)
    process.exit(1)
  }
  console.log(`# all ${ROUNDS} rounds held`)
}

await main()
