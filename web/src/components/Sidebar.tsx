import { useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { useUser } from '../stores/user';
import { useFiles } from '../stores/files';
import { LINKS } from '../lib/links';
import { Icon, LOGO_URL, type IconName } from './icons';
import { SIDEBAR_WIDTH_CLASSES } from './TitleBar';

interface NavItem {
  label: string;
  to: string;
  title: string;
  icon: IconName;
  badge?: string;
}

const NAV: NavItem[] = [
  { label: 'Compress', to: '/', title: 'Compress Queue', icon: 'compress' },
  { label: 'Watcher', to: '/folder-watch', title: 'Folder Watcher (Auto-Compress)', icon: 'eye', badge: 'AUTO' },
  { label: 'Insights', to: '/profile', title: 'Insights & History', icon: 'chart' },
  { label: 'Settings', to: '/settings', title: 'App Settings', icon: 'settings' },
];

function AccountMenu({ onClose }: { onClose: () => void }) {
  const { user, logout } = useUser();
  const { clearAllFiles } = useFiles();
  const navigate = useNavigate();
  const item =
    'flex w-full items-center gap-2 rounded-lg px-3 py-2 text-left text-sm text-slate-700 hover:bg-slate-100';
  return (
    <div
      role="menu"
      data-testid="account-menu"
      className="absolute bottom-0 left-full z-50 ml-3 w-60 rounded-xl border border-slate-200 bg-white p-2 shadow-2xl"
    >
      {user ? (
        <>
          <div className="px-3 py-2">
            <div className="text-xs text-slate-500">Signed in as</div>
            <div className="truncate text-sm font-semibold text-slate-800">{String(user.email ?? '')}</div>
          </div>
          <a className={item} href={LINKS.featureRequest} target="_blank" rel="noreferrer">
            <Icon name="lightbulb" size={16} /> Feature Request
          </a>
          <a className={item} href={LINKS.reportBug} target="_blank" rel="noreferrer">
            <Icon name="bug" size={16} /> Report Bug
          </a>
          <a className={item} href={LINKS.help} target="_blank" rel="noreferrer">
            <Icon name="help" size={16} /> Help &amp; Docs
          </a>
          <button
            type="button"
            className={`${item} text-red-600`}
            onClick={() => {
              void logout();
              onClose();
              clearAllFiles();
            }}
          >
            <Icon name="logout" size={16} /> Sign out
          </button>
        </>
      ) : (
        <button
          type="button"
          className={item}
          onClick={() => {
            onClose();
            navigate('/login');
          }}
        >
          <Icon name="mail" size={16} /> Legacy Email Login
        </button>
      )}
    </div>
  );
}

export function Sidebar() {
  const location = useLocation();
  const navigate = useNavigate();
  const [menuOpen, setMenuOpen] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!menuOpen) return;
    const onDown = (e: MouseEvent) => {
      if (menuRef.current && !menuRef.current.contains(e.target as Node)) setMenuOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [menuOpen]);

  return (
    <nav
      data-testid="sidebar"
      className={`${SIDEBAR_WIDTH_CLASSES} flex h-full shrink-0 select-none flex-col items-center pb-3 pt-3 text-white`}
    >
      <button
        type="button"
        title="Quorvane Home"
        className="mb-6 mt-1 h-9 w-9 sm:h-10 sm:w-10"
        onClick={() => navigate('/')}
      >
        <img src={LOGO_URL} alt="" className="h-full w-full rounded-xl" draggable={false} />
      </button>
      <div className="flex w-full flex-1 flex-col items-center gap-2">
        {NAV.map((n) => {
          const active = location.pathname === n.to;
          const inactive = n.badge ? 'opacity-60' : 'opacity-50';
          return (
            <button
              key={n.to}
              type="button"
              title={n.title}
              data-nav={n.to}
              aria-current={active ? 'page' : undefined}
              onClick={() => navigate(n.to)}
              className={`relative flex w-full flex-col items-center gap-1 py-2 transition-opacity hover:opacity-100 ${
                active ? 'opacity-100' : inactive
              }`}
            >
              {active && <span className="absolute left-0 top-1/2 h-8 w-1 -translate-y-1/2 rounded-r bg-white" />}
              <span className="relative">
                <Icon name={n.icon} size={22} />
                {n.badge && (
                  <span className="absolute -right-3 -top-2 animate-pulse rounded bg-emerald-500 px-1 text-[8px] font-bold">
                    {n.badge}
                  </span>
                )}
              </span>
              <span className="text-[10px] font-medium">{n.label}</span>
            </button>
          );
        })}
      </div>
      <div className="flex w-full flex-col items-center gap-2">
        <a
          href={LINKS.reportBug}
          target="_blank"
          rel="noreferrer"
          title="Report an Issue"
          className="flex flex-col items-center gap-1 py-2 opacity-50 hover:opacity-100"
        >
          <Icon name="bug" size={20} />
          <span className="text-[10px] font-medium">Report Bug</span>
        </a>
        <div ref={menuRef} className="relative">
          <button
            type="button"
            title="Account Menu"
            className="flex flex-col items-center gap-1 py-1"
            onClick={() => setMenuOpen((o) => !o)}
          >
            <span className="flex h-8 w-8 items-center justify-center rounded-full bg-white/15">
              <Icon name="user" size={18} />
            </span>
            <span className="text-[10px] font-medium">Account</span>
          </button>
          {menuOpen && <AccountMenu onClose={() => setMenuOpen(false)} />}
        </div>
      </div>
    </nav>
  );
}
