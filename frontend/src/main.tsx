import { render } from 'preact';
import { api } from './api';
import { windowLabel } from './bridge';
import { App } from './app';
import { NotifApp } from './screens/Notif';
import './styles.css';

// A drop that no chat takes must not navigate the window away from the program's page.
window.addEventListener('dragover', (e) => e.preventDefault());
window.addEventListener('drop', (e) => e.preventDefault());

// Every window of the program loads this page; the label says which one it is.
const label = windowLabel();
render(label === 'notif' ? <NotifApp /> : <App />, document.getElementById('app')!);
// The main window starts hidden; it appears once the page's first screen is laid out. Not
// through requestAnimationFrame: a hidden web view draws no frames, so the callback would
// wait for the shell's late fallback. The pop-up shows itself through notif_present.
if (label === 'main') setTimeout(() => void api.windowShow().catch(() => undefined), 0);
