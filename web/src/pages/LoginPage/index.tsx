// Sign-in without a password: an e-mail address, a 4-digit code sent to it, and this device remembers
// the user. The native side sends and checks the code; the page never talks to the network itself.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router';
import * as bridge from '../../lib/bridge';
import { errorText } from '../../lib/errors';
import { useUser } from '../../stores/user';
import { Icon } from '../../components/icons';

export const RESEND_SECONDS = 30;
export const SUCCESS_REDIRECT_MS = 3000;
type Step = 'EMAIL' | 'OTP' | 'SUCCESS';

/** The native side's answer when this build names no account service. */
export const NO_ACCOUNT_SERVICE_TEXT = 'No account service is configured in this build';
export const SIGN_IN_UNAVAILABLE_TEXT =
  'Sign-in is not available in this build: it has no account service. Everything else works without an account.';
const noService = (e: unknown) => errorText(e).includes(NO_ACCOUNT_SERVICE_TEXT);

const track = (action: string, category: string, label: string) => bridge.trackEvent({ action, category, label });

function ErrorBox({ text }: { text: string }) {
  if (!text) return null;
  return (
    <div
      data-testid="login-error"
      role="alert"
      className="rounded-lg border border-red-500/40 bg-red-500/10 px-3 py-2 text-sm text-red-300"
    >
      {text}
    </div>
  );
}

function Spin() {
  return <Icon name="spinner" size={18} className="animate-spin" />;
}

export default function LoginPage() {
  const { user, isLoading, checkLoginStatus } = useUser();
  const navigate = useNavigate();
  const [step, setStep] = useState<Step>('EMAIL');
  const [email, setEmail] = useState('');
  const [otp, setOtp] = useState('');
  const [resendCountdown, setResendCountdown] = useState(RESEND_SECONDS);
  const [isBusy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [whyOpen, setWhyOpen] = useState(false);
  // While a fresh sign-in refreshes the store, its user must not send the page away before "SUCCESS".
  const verifying = useRef(false);

  useEffect(() => {
    if (user && step !== 'SUCCESS' && !verifying.current) navigate('/', { replace: true });
  }, [user, step, navigate]);

  useEffect(() => {
    if (step !== 'OTP' || resendCountdown <= 0) return;
    const t = window.setTimeout(() => setResendCountdown((c) => c - 1), 1000);
    return () => window.clearTimeout(t);
  }, [step, resendCountdown]);

  useEffect(() => {
    if (step !== 'SUCCESS') return;
    const t = window.setTimeout(() => navigate('/'), SUCCESS_REDIRECT_MS);
    return () => window.clearTimeout(t);
  }, [step, navigate]);

  const normalEmail = () => email.trim().toLowerCase();
  const disabled = isBusy || isLoading;

  const sendCode = async (e: FormEvent) => {
    e.preventDefault();
    if (!email) return;
    const address = normalEmail();
    setEmail(address);
    setError('');
    setBusy(true);
    try {
      const sent = await bridge.sendOtp(address);
      track('ipc_invoke', 'IPC', 'sendOtp');
      if (sent === true) {
        track('otp_sent', 'Auth', 'OTP sent successfully');
        setStep('OTP');
        setResendCountdown(RESEND_SECONDS);
      } else {
        track('otp_send_fail', 'Auth', 'OTP send failed');
        setError('OTP failed. Please try again.');
      }
    } catch (err) {
      console.error('Error sending OTP:', err);
      track('ipc_invoke', 'IPC', 'sendOtp');
      track('otp_send_fail', 'Auth', 'OTP send failed');
      setError(
        noService(err)
          ? SIGN_IN_UNAVAILABLE_TEXT
          : 'Delivery issue: Code not arriving? Check spam, or try again in a minute.',
      );
    }
    setBusy(false);
  };

  const resend = async () => {
    setError('');
    setBusy(true);
    try {
      const sent = await bridge.sendOtp(normalEmail());
      track('ipc_invoke', 'IPC', 'sendOtp_resend');
      if (sent === true) {
        track('otp_resent', 'Auth', 'OTP resent successfully');
        setResendCountdown(RESEND_SECONDS);
      } else {
        track('otp_resend_fail', 'Auth', 'OTP resend failed');
        setError("We couldn't resend the code right now. Please wait a moment and try again.");
      }
    } catch (err) {
      console.error('Error resending OTP:', err);
      track('ipc_invoke', 'IPC', 'sendOtp_resend');
      track('otp_resend_fail', 'Auth', 'OTP resend failed');
      setError(
        noService(err)
          ? SIGN_IN_UNAVAILABLE_TEXT
          : 'Delivery issue: Code not arriving? Check spam, or contact support.',
      );
    }
    setBusy(false);
  };

  const verify = async (e: FormEvent) => {
    e.preventDefault();
    if (!otp) return;
    setError('');
    setBusy(true);
    try {
      const ok = await bridge.verifyOtp(normalEmail(), otp.trim());
      track('ipc_invoke', 'IPC', 'verifyOtp');
      if (ok === true) {
        track('login', 'Auth', 'User logged in via OTP');
        verifying.current = true;
        await checkLoginStatus();
        setStep('SUCCESS');
        verifying.current = false;
      } else {
        track('login_fail', 'Auth', 'Invalid OTP');
        setError('OTP failed. Please try again.');
      }
    } catch (err) {
      verifying.current = false;
      console.error('Error verifying OTP:', err);
      track('ipc_invoke', 'IPC', 'verifyOtp');
      track('login_fail', 'Auth', 'Invalid OTP');
      setError(noService(err) ? SIGN_IN_UNAVAILABLE_TEXT : 'OTP failed. Please try again.');
    }
    setBusy(false);
  };

  const input =
    'w-full rounded-xl border border-slate-600 bg-slate-800 px-4 py-3 text-white placeholder-slate-500 outline-none focus:border-indigo-400 disabled:opacity-50';
  const primary =
    'flex w-full items-center justify-center gap-2 rounded-xl bg-indigo-500 px-4 py-3 font-semibold text-white hover:bg-indigo-400 disabled:cursor-not-allowed disabled:opacity-50';

  return (
    <div data-testid="page-login" data-step={step} className="flex min-h-full bg-slate-950 text-slate-100">
      <div
        aria-hidden="true"
        className="hidden w-[45%] shrink-0 bg-[radial-gradient(circle_at_30%_30%,#4f46e5_0,transparent_45%),radial-gradient(circle_at_70%_75%,#7c3aed_0,transparent_40%),linear-gradient(160deg,#0f172a,#1e1b4b)] lg:block"
      />
      <div className="flex flex-1 items-center justify-center p-8">
        <div className="w-full max-w-sm space-y-6">
          {step === 'EMAIL' ? (
            <>
              <form onSubmit={(e) => void sendCode(e)} className="space-y-4">
                <h1 className="text-2xl font-bold">One last thing before you start</h1>
                <p className="text-sm text-slate-400">
                  Verify your email once. No password, no repeat logins — this device remembers you after that.
                </p>
                <label className="block text-sm">
                  <span className="mb-1 block font-medium text-slate-300">Email address</span>
                  <input
                    type="email"
                    required
                    autoFocus
                    data-testid="email-field"
                    value={email}
                    disabled={disabled}
                    onChange={(e) => setEmail(e.target.value)}
                    placeholder="you@example.com"
                    className={input}
                  />
                  <span className="mt-1 block text-xs text-slate-500">This is the last time we'll ask.</span>
                </label>
                <ErrorBox text={error} />
                <button type="submit" data-testid="send-code" disabled={!email || disabled} className={primary}>
                  {isBusy ? <Spin /> : null}
                  Send code
                </button>
              </form>
              <div className="flex gap-4 text-xs text-slate-400">
                <span>✓ Files never leave this device</span>
                <span>✓ One-time step</span>
              </div>
              <div className="rounded-xl border border-slate-800">
                <button
                  type="button"
                  aria-expanded={whyOpen}
                  onClick={() => setWhyOpen(!whyOpen)}
                  className="flex w-full items-center justify-between px-4 py-3 text-left text-sm text-slate-300"
                >
                  Why we ask for your email
                  <Icon name="chevronDown" size={16} className={whyOpen ? 'rotate-180' : ''} />
                </button>
                {whyOpen ? (
                  <div className="space-y-3 px-4 pb-4 text-sm">
                    <div>
                      <div className="font-medium text-slate-200">No password to remember.</div>
                      <p className="text-slate-400">
                        We use a one-time code instead of a password — nothing to forget, nothing to reset, nothing for
                        anyone else to guess.
                      </p>
                    </div>
                    <div>
                      <div className="font-medium text-slate-200">Nothing about your files, ever.</div>
                      <p className="text-slate-400">
                        Everything you compress stays on your device. We never see it, upload it, or store it.
                      </p>
                    </div>
                  </div>
                ) : null}
              </div>
            </>
          ) : null}
          {step === 'OTP' ? (
            <form onSubmit={(e) => void verify(e)} className="space-y-4">
              <button
                type="button"
                aria-label="Back"
                data-testid="otp-back"
                onClick={() => {
                  setStep('EMAIL');
                  setOtp('');
                  setError('');
                }}
                className="rounded-lg p-1 text-slate-400 hover:bg-slate-800 hover:text-white"
              >
                ←
              </button>
              <h1 className="text-2xl font-bold">Just confirming it's you.</h1>
              <p className="text-sm text-slate-400">
                Enter the code we sent to <strong className="text-slate-100">{email}</strong>
              </p>
              <input
                autoFocus
                inputMode="numeric"
                maxLength={4}
                data-testid="otp-field"
                value={otp}
                disabled={disabled}
                onChange={(e) => setOtp(e.target.value.replace(/\D/g, '').slice(0, 4))}
                placeholder="••••"
                className={`${input} text-center text-2xl tracking-[0.5em]`}
              />
              <ErrorBox text={error} />
              <button type="submit" data-testid="verify-code" disabled={otp.length < 4 || disabled} className={primary}>
                {isBusy ? <Spin /> : null}
                Verify and continue
              </button>
              <div className="flex items-center justify-center gap-2 text-sm text-slate-400">
                Didn't get it?
                <button
                  type="button"
                  data-testid="resend-code"
                  disabled={resendCountdown > 0 || isBusy}
                  onClick={() => void resend()}
                  className="font-medium text-indigo-300 hover:text-indigo-200 disabled:cursor-not-allowed disabled:opacity-50"
                >
                  Resend code{resendCountdown > 0 ? ` (${resendCountdown}s)` : ''}
                </button>
              </div>
            </form>
          ) : null}
          {step === 'SUCCESS' ? (
            <div className="space-y-4 text-center">
              <div className="mx-auto flex h-14 w-14 items-center justify-center rounded-full bg-green-500/20 text-green-400">
                <Icon name="check" size={28} />
              </div>
              <h1 className="text-2xl font-bold">That's it. Let's go.</h1>
              <p className="text-sm text-slate-400">
                You're all set. Welcome back anytime,
                <br />
                <strong className="text-slate-100">{email}</strong>.
              </p>
              <button type="button" onClick={() => navigate('/')} className={primary}>
                Enter workspace
              </button>
            </div>
          ) : null}
        </div>
      </div>
    </div>
  );
}
