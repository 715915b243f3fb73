import { lazy, StrictMode, Suspense, useEffect, useLayoutEffect, useRef } from 'react';
import { createRoot } from 'react-dom/client';
import { HashRouter, Route, Routes, useLocation } from 'react-router';
import { getPlatform, installErrorReporting } from './lib/bridge';
import { readStorage, writeStorage, STORAGE_KEYS } from './lib/storage';
import { ToastProvider } from './components/toast/ToastProvider';
import { UserProvider } from './stores/user';
import { FilesProvider } from './stores/files';
import { CompressionSettingsProvider } from './stores/settings';
import { FolderWatchProvider } from './stores/folderWatch';
import { ConnectivityProvider } from './stores/connectivity';
import { TitleBar } from './components/TitleBar';
import { Sidebar } from './components/Sidebar';
import { TopBar } from './components/TopBar';
import { Spinner } from './components/PagePlaceholder';
import { installTooltips } from './lib/tooltips';

const HomePage = lazy(() => import('./pages/Home'));
const LoginPage = lazy(() => import('./pages/LoginPage'));
const Profile = lazy(() => import('./pages/Profile'));
const Settings = lazy(() => import('./pages/Settings'));
const FolderWatchPage = lazy(() => import('./pages/FolderWatchPage'));
const Versions = lazy(() => import('./pages/Versions'));
const FloatingDropzone = lazy(() => import('./pages/FloatingDropzone'));

declare global {
  interface Window {
    __SPLASH_START_TIME__?: number;
  }
}

export const SPLASH_FIRST_LAUNCH_MS = 4000;
export const SPLASH_EXIT_MS = 700;

export function isDropzoneMode(loc: Location = window.location): boolean {
  return loc.hash.includes('floating-dropzone') || loc.pathname.includes('floating-dropzone');
}

function splashElement(): HTMLElement | null {
  return document.getElementById('native-splash');
}

let splashScheduled = false;

/** The splash stays at least 4 s from document start on the first launch, and not at all afterwards. */
export function scheduleSplashExit(): void {
  if (splashScheduled) return;
  splashScheduled = true;
  const firstLaunch = readStorage(STORAGE_KEYS.hasLaunchedBefore) === null;
  if (firstLaunch) writeStorage(STORAGE_KEYS.hasLaunchedBefore, 'true');
  const minimum = firstLaunch ? SPLASH_FIRST_LAUNCH_MS : 0;
  const start = typeof window.__SPLASH_START_TIME__ === 'number' ? window.__SPLASH_START_TIME__ : Date.now();
  const wait = Math.max(0, minimum - (Date.now() - start));
  window.setTimeout(() => {
    const splash = splashElement();
    if (!splash) return;
    splash.classList.add('splash-leaving');
    splash.style.pointerEvents = 'none';
    window.setTimeout(() => splash.remove(), SPLASH_EXIT_MS);
  }, wait);
}

function platformClass(p: string): string {
  if (p === 'darwin') return 'os-mac';
  if (p === 'win32') return 'os-win';
  return 'os-linux';
}

export function AppShell() {
  const mac = getPlatform() === 'darwin';
  // The pages share one scroll box: each route opens at its top, not where the last one was left.
  const pageBox = useRef<HTMLDivElement>(null);
  const { pathname } = useLocation();
  useLayoutEffect(() => {
    if (pageBox.current) pageBox.current.scrollTop = 0;
  }, [pathname]);
  return (
    <ToastProvider>
      <UserProvider>
        <FilesProvider>
          <CompressionSettingsProvider>
            <FolderWatchProvider>
              <TitleBar />
              <div className="flex h-screen w-full bg-[#1a1c23]" data-testid="app-frame">
                <Sidebar />
                <main
                  data-testid="main-panel"
                  className={`relative mb-1 mr-1 flex min-w-0 flex-1 flex-col overflow-hidden rounded-2xl bg-white shadow-[inset_0_2px_12px_rgba(0,0,0,0.06)] sm:mb-2 sm:mr-2 sm:rounded-[2rem] ${
                    mac ? 'mt-1 sm:mt-2' : 'mt-11'
                  }`}
                >
                  <TopBar />
                  {/* The panel clips; each page scrolls inside this box (the Home page by its parts). */}
                  <div ref={pageBox} data-testid="page-box" className="relative min-h-0 flex-1 overflow-y-auto">
                    <Suspense fallback={<Spinner />}>
                      <Routes>
                        <Route path="/" element={<HomePage />} />
                        <Route path="/login" element={<LoginPage />} />
                        <Route path="/profile" element={<Profile />} />
                        <Route path="/settings" element={<Settings />} />
                        <Route path="/folder-watch" element={<FolderWatchPage />} />
                        <Route path="/versions" element={<Versions />} />
                        <Route path="/floating-dropzone" element={<FloatingDropzone />} />
                        <Route path="*" element={<HomePage />} />
                      </Routes>
                    </Suspense>
                  </div>
                </main>
              </div>
            </FolderWatchProvider>
          </CompressionSettingsProvider>
        </FilesProvider>
      </UserProvider>
    </ToastProvider>
  );
}

function DropzoneRoot() {
  useEffect(() => {
    for (const el of [document.documentElement, document.body]) {
      el.classList.add('is-floating-dropzone');
      el.style.background = 'transparent';
    }
    splashElement()?.remove();
  }, []);
  useEffect(() => installTooltips(), []);
  return (
    <div className="h-screen w-screen select-none bg-transparent" data-testid="dropzone-root">
      <Suspense fallback={null}>
        <FloatingDropzone />
      </Suspense>
    </div>
  );
}

function MainRoot() {
  useEffect(() => {
    installErrorReporting();
    scheduleSplashExit();
    document.body.classList.add(platformClass(getPlatform()));
  }, []);
  useEffect(() => installTooltips(), []);
  return (
    <ConnectivityProvider>
      <HashRouter>
        <AppShell />
      </HashRouter>
    </ConnectivityProvider>
  );
}

export function AppRoot() {
  return isDropzoneMode() ? <DropzoneRoot /> : <MainRoot />;
}

export function mount(container: HTMLElement): void {
  createRoot(container).render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
}
