import { createApp } from 'vue'
import './style.css'
import MainView from './components/MainView.vue'
import { call, on, answerDialog, setWindowTheme } from './lib/bridge.js'
import { createMainStore, STORE_KEY } from './store/index.js'

// The access token arrives once in the address and is kept by the server as
// an HttpOnly cookie; take it out of the visible address (and the history).
if (new URLSearchParams(window.location.search).has('token')) {
  window.history.replaceState(null, '', window.location.pathname)
}

const store = createMainStore({ call, on, answerDialog }, { setWindowTheme })
createApp(MainView).provide(STORE_KEY, store).mount('#app')
