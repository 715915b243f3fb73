import './index.css';
import { installBaseErrorReporting, loadNativePlatform } from './lib/bridge';
import { mount } from './App';

installBaseErrorReporting();

// The web view's own menu only where text can be edited.
document.addEventListener('contextmenu', (e) => {
  const t = e.target as Element | null;
  if (t && typeof t.closest === 'function' && t.closest('input, textarea, [contenteditable]:not([contenteditable="false"])'))
    return;
  e.preventDefault();
});

const root = document.getElementById('root');
// The body class and title bar follow the native platform, so wait briefly for its answer.
const platformReady = Promise.race([loadNativePlatform(), new Promise((r) => setTimeout(r, 300))]);
void platformReady.then(() => {
  if (root) mount(root);
});
