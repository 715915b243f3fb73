import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import * as bridge from '../lib/bridge';
import type { AuthStatus, AuthUser } from '../lib/bridge';
import { useConnectivity } from './connectivity';

export interface UserValue {
  user: AuthUser | null;
  isLoading: boolean;
  offlineMode: boolean;
  logout: () => Promise<void>;
  checkLoginStatus: () => Promise<void>;
}

const UserContext = createContext<UserValue | null>(null);

export function UserProvider({ children }: { children: ReactNode }) {
  const [user, setUser] = useState<AuthUser | null>(null);
  const [isLoading, setIsLoading] = useState(true);
  const [offlineMode, setOfflineMode] = useState(false);
  const online = useConnectivity();

  // The check itself; whoever starts one has already marked the store as loading.
  const runCheck = useCallback(
    () =>
      bridge
        .checkLoginStatus()
        .catch(() => ({ loggedIn: false }) as AuthStatus)
        .then((status) => {
          if (status && status.loggedIn) {
            const u = status.user ?? null;
            setUser(u);
            if (u && u.id) {
              const id = String(u.id);
              bridge.claimAnonymousBatches(id).then(
                () =>
                  bridge
                    .syncCompressionAnalytics()
                    .then(undefined, (e) => console.error('Failed to sync compression analytics after claim:', e)),
                (e) => console.error('Failed to claim anonymous batches:', e),
              );
            }
            setOfflineMode(!!status.offline);
          } else {
            setUser(null);
            setOfflineMode(!!status?.offline);
          }
        })
        .catch((e) => {
          console.error('Error checking login status:', e);
          setUser(null);
          setOfflineMode(false);
        })
        .finally(() => setIsLoading(false)),
    [],
  );

  const checkLoginStatus = useCallback(async () => {
    setIsLoading(true);
    await runCheck();
  }, [runCheck]);

  const logout = useCallback(async () => {
    try {
      await bridge.logout();
      await checkLoginStatus();
    } catch (e) {
      console.error('Logout error:', e);
    }
  }, [checkLoginStatus]);

  // Runs at start and again on every connectivity change. The store starts loading; a change marks it
  // loading while rendering, so the effect only has to run the check.
  const [checkedOnline, setCheckedOnline] = useState(online);
  if (checkedOnline !== online) {
    setCheckedOnline(online);
    setIsLoading(true);
  }
  useEffect(() => {
    void runCheck();
  }, [online, runCheck]);

  const value = useMemo(
    () => ({ user, isLoading, offlineMode, logout, checkLoginStatus }),
    [user, isLoading, offlineMode, logout, checkLoginStatus],
  );
  return <UserContext.Provider value={value}>{children}</UserContext.Provider>;
}

export function useUser(): UserValue {
  const ctx = useContext(UserContext);
  if (!ctx) throw new Error('useUser must be used within a UserProvider');
  return ctx;
}
