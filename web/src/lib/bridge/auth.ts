// Sign-in by one-time code and the login state.
import { call } from './call';

export interface AuthUser {
  id?: string;
  email?: string;
  [key: string]: unknown;
}

export interface AuthStatus {
  loggedIn: boolean;
  user?: AuthUser | null;
  offline?: boolean;
  [key: string]: unknown;
}

export const checkLoginStatus = () => call('check_login_status') as Promise<AuthStatus>;
export const sendOtp = (email: string) => call('send_otp', { email });
export const verifyOtp = (email: string, otp: string) => call('verify_otp', { email, otp });
export const logout = () => call('logout');
