import './index.css';
import { installBaseErrorReporting, loadNativePlatform } from './lib/bridge';
import { mount } from './App';
import { installContextMenuGuard } from './lib/contextMenu';

installBaseErrorReporting();

installContextMenuGuard();

const root = document.getElementById('root');
// The body class and title bar follow the native platform, so wait briefly for its answer.
const platformReady = Promise.race([loadNativePlatform(), new Promise((r) => setTimeout(r, 300))]);
void platformReady.then(() => {
  if (root) mount(root);
});
