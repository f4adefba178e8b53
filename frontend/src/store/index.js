// Access to the page's one MainView store from any component.
import { inject } from 'vue'

export const STORE_KEY = Symbol('quillstow-store')

export function useStore() {
  const store = inject(STORE_KEY)
  if (!store) throw new Error('store not provided')
  return store
}
