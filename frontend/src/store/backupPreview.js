// The backup preview: what a run of the selected version would copy and
// delete, asked of the backend without running anything.

import { markRaw } from 'vue'

export function backupPreviewState() {
  return {
    backupPlan: null,
    backupPlanOpen: false,
    backupPlanLoading: false,
    backupPlanError: '',
  }
}

export function createBackupPreview({ api, state, status }) {
  async function previewBackup() {
    const id = state.selectedBranchId
    if (!id) return
    state.backupPlanOpen = true
    state.backupPlanLoading = true
    state.backupPlan = null
    state.backupPlanError = ''
    try {
      const plan = await api.call('PreviewBackup', id)
      state.backupPlan = plan ? markRaw(plan) : null
    } catch (err) {
      state.backupPlanError = status.failureText(err)
    } finally {
      state.backupPlanLoading = false
    }
  }

  function closeBackupPreview() {
    state.backupPlanOpen = false
  }

  return { ops: { previewBackup, closeBackupPreview } }
}
