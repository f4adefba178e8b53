// The Settings tab's editor of the selected branch: the draft and its save,
// changes made underneath while the user edits, the folder and key pickers,
// the connection test and the server's folder browser, and the question to
// the user when a server's host key is new or changed.

import { toBranchDraft, toBranchUpdate, numberOr, mergeDraft, plainHttpEndpoint } from '../lib/drafts.js'
import { errorText } from '../lib/errors.js'
import { MESSAGE_FADE_MS } from './status.js'

export function editorState() {
  return {
    branchDraft: null,
    // Fields of the draft whose stored value changed while the user edited
    // them (the Settings tab then asks what to keep).
    draftConflicts: [],
    // Set by Create: the Settings tab puts the focus on the source field.
    focusSource: false,
    sftpTestState: '',
    sftpTestMessage: '',
    // The user accepted an unencrypted (http) object-storage endpoint.
    browser: { open: false, path: '.', entries: [], loading: false, error: '' },
    // A server's host key waiting for the user's decision: the "hostKey" of
    // the refused call ({ host, port, fingerprint, keyType, changed,
    // knownFingerprint }), or null.
    hostKeyPrompt: null,
  }
}

export function createEditor({ api, state, ops }) {
  // The draft as made from the stored branch, before the user's edits.
  let draftBase = null

  // Makes the draft from a branch just read. With `keepEdits` the user's
  // edits stay, and the fields changed both here and underneath are added to
  // draftConflicts.
  function takeBranchDraft(branch, keepEdits) {
    const incoming = toBranchDraft(branch)
    if (keepEdits && draftBase) {
      const merged = mergeDraft(draftBase, state.branchDraft, incoming)
      for (const key of Object.keys(merged.draft)) {
        if (state.branchDraft[key] !== merged.draft[key]) state.branchDraft[key] = merged.draft[key]
      }
      const known = new Set(state.draftConflicts)
      for (const key of merged.conflicts) known.add(key)
      state.draftConflicts = [...known]
    } else {
      state.branchDraft = { ...incoming }
      state.draftConflicts = []
      state.formNotice = null
    }
    draftBase = incoming
  }

  // The Settings tab's answer to a change underneath: keep the edits as they
  // are, or take the stored branch and drop them.
  function keepDraftEdits() {
    state.draftConflicts = []
  }

  function loadStoredDraft() {
    if (!state.branch) return
    state.branchDraft = toBranchDraft(state.branch)
    draftBase = toBranchDraft(state.branch)
    state.draftConflicts = []
  }

  // The calls waiting for the user's decision on the prompted host key:
  // each is called with true (accepted and recorded) or false.
  let hostKeyWaiters = []

  // Shows the host key of a refused call and waits for the user: true once
  // the key is accepted (and recorded), false when cancelled or when
  // recording failed (the failure is shown with `what`).
  function askHostKey(hostKey) {
    state.hostKeyPrompt = { ...hostKey }
    return new Promise((resolve) => hostKeyWaiters.push(resolve))
  }

  function answerHostKey(ok) {
    const waiters = hostKeyWaiters
    hostKeyWaiters = []
    state.hostKeyPrompt = null
    for (const w of waiters) w(ok)
  }

  // The user accepts the shown key: it is recorded for the server only while
  // the server still offers that very fingerprint.
  async function acceptHostKey() {
    const p = state.hostKeyPrompt
    if (!p) return
    try {
      await api.call('TrustHostKey', p.host, numberOr(p.port, 22), p.fingerprint)
    } catch (err) {
      state.hostKeyPrompt = { ...p, error: ops.failureText(err) }
      return
    }
    answerHostKey(true)
  }

  function cancelHostKey() {
    answerHostKey(false)
  }

  // Runs a call to the server; when the server's host key needs the user's
  // decision, asks, and after an acceptance runs it again. The call's error
  // goes to the caller otherwise (also after a cancel).
  async function withHostKey(fn) {
    for (;;) {
      try {
        return await fn()
      } catch (err) {
        if (!err || typeof err !== 'object' || !err.hostKey) throw err
        if (!(await askHostKey(err.hostKey))) throw err
      }
    }
  }

  async function saveBranch() {
    const draft = state.branchDraft
    if (!draft) return
    if (draft.destType === 's3' && plainHttpEndpoint(draft.s3Endpoint) && !draft.s3AllowHttp) {
      ops.showStatus(ops.t('s3.http_warning'), 'error')
      state.formNotice = { text: ops.t('s3.http_warning'), kind: 'error' }
      return
    }
    let saved
    try {
      saved = await withHostKey(() => api.call('UpdateBranch', toBranchUpdate(draft)))
    } catch (err) {
      ops.showFailure(err, 'error.save', 'form')
      return
    }
    state.branch = saved
    ops.showStatus(ops.t('Saved'))
    state.formNotice = { text: ops.t('Saved'), kind: 'ok' }
    const shown = state.formNotice
    setTimeout(() => {
      if (state.formNotice === shown) state.formNotice = null
    }, MESSAGE_FADE_MS)
    state.branchDraft = toBranchDraft(saved)
    draftBase = toBranchDraft(saved)
    state.draftConflicts = []
    await ops.reloadJobs().catch((err) => console.error('ListJobs failed:', errorText(err)))
    ops.loadSourceStats()
  }

  async function pickFolder(which) {
    const d = state.branchDraft
    state.pickStart = d ? (which === 'source' ? d.sourcePath : d.destPath) || '' : ''
    try {
      const path = await api.call('PickFolder')
      if (path && state.branchDraft) {
        if (which === 'source') state.branchDraft.sourcePath = path
        else state.branchDraft.destPath = path
      }
    } catch (err) {
      ops.showFailure(err, 'error.pick')
    }
  }

  // Asks the shell for a private key file for the draft's key sign-in.
  async function pickKeyFile() {
    try {
      const path = await api.call('PickKeyFile')
      if (path && state.branchDraft) state.branchDraft.sftpKeyPath = path
    } catch (err) {
      ops.showFailure(err, 'error.pick')
    }
  }

  // The sign-in arguments of TestSftp and ListSftpDirs after the form's
  // password: the draft's method, key file and passphrase.
  function signInArgs(d) {
    const u = toBranchUpdate(d)
    return [u.sftpAuth, u.sftpKeyPath, u.sftpPassphrase]
  }

  function resetConnectionTest() {
    state.sftpTestState = ''
    state.sftpTestMessage = ''
  }

  // Shows the connection test's state ('testing', 'ok' or 'error') beside
  // the Test button and on the status line.
  function showConnectionTest(kind, message) {
    state.sftpTestState = kind
    state.sftpTestMessage = message
    ops.showStatus(message, kind === 'testing' ? 'info' : kind)
  }

  async function testConnection() {
    const d = state.branchDraft
    if (!d) return
    const host = (d.sftpHost || '').trim()
    const user = (d.sftpUser || '').trim()
    if (!host || !user) {
      showConnectionTest('error', ops.t('Enter SFTP host and user first'))
      return
    }
    showConnectionTest('testing', ops.t('Testing connection…'))
    try {
      await withHostKey(() => api.call('TestSftp', host, numberOr(d.sftpPort, 22), user, d.sftpPassword || '', d.destPath || '', d.id, ...signInArgs(d)))
      showConnectionTest('ok', ops.t('Connection OK'))
    } catch (err) {
      showConnectionTest('error', ops.failureText(err))
    }
  }

  // The connection test of object-storage settings: the bucket answers to
  // the keys and an object can be written under the prefix.
  async function testS3Connection() {
    const d = state.branchDraft
    if (!d) return
    const u = toBranchUpdate(d)
    if (!u.s3Endpoint || !u.s3Bucket || !u.s3AccessKeyId) {
      showConnectionTest('error', ops.t('s3.fill_first'))
      return
    }
    if (plainHttpEndpoint(u.s3Endpoint) && !u.s3AllowHttp) {
      showConnectionTest('error', ops.t('s3.http_warning'))
      return
    }
    showConnectionTest('testing', ops.t('Testing connection…'))
    try {
      await api.call('TestS3', u.s3Endpoint, u.s3Region, u.s3Bucket, u.s3AccessKeyId, u.s3SecretKey, u.destPath, u.s3VirtualHost, d.id, u.s3AllowHttp)
      showConnectionTest('ok', ops.t('Connection OK'))
    } catch (err) {
      showConnectionTest('error', ops.failureText(err))
    }
  }

  function openServerBrowser() {
    const d = state.branchDraft
    if (!d) return
    if (!d.sftpHost || !d.sftpUser) {
      ops.showStatus(ops.t('Enter SFTP host and user first'))
      return
    }
    state.browser.open = true
    state.browser.error = ''
    listServerFolder(d.destPath || '.')
  }

  async function listServerFolder(path) {
    const d = state.branchDraft
    if (!d) return
    const b = state.browser
    b.loading = true
    b.error = ''
    b.path = path || '.'
    try {
      const entries = await withHostKey(() => api.call('ListSftpDirs', d.sftpHost, numberOr(d.sftpPort, 22), d.sftpUser, d.sftpPassword || '', b.path, d.id, ...signInArgs(d)))
      b.entries = entries || []
    } catch (err) {
      b.entries = []
      b.error = ops.failureText(err)
    } finally {
      b.loading = false
    }
  }

  function selectServerFolder() {
    if (state.branchDraft) state.branchDraft.destPath = state.browser.path === '.' ? '' : state.browser.path
    state.browser.open = false
  }

  return {
    ops: {
      takeBranchDraft,
      keepDraftEdits,
      loadStoredDraft,
      saveBranch,
      pickFolder,
      pickKeyFile,
      resetConnectionTest,
      testConnection,
      testS3Connection,
      openServerBrowser,
      listServerFolder,
      selectServerFolder,
      acceptHostKey,
      cancelHostKey,
    },
  }
}
