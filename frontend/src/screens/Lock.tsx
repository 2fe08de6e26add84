// The lock screen: the account stays sealed until the passcode opens it.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { errorText } from '../bridge';
import type { AppLockStatus } from '../types';
import { ErrorLine, Icon, Spinner, val } from '../ui';

export function LockScreen({ onUnlocked }: { onUnlocked: () => void }) {
  const [passcode, setPasscode] = useState('');
  const [status, setStatus] = useState<AppLockStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => void api.applockStatus().then(setStatus).catch(() => undefined), []);

  const unlock = async () => {
    setBusy(true);
    setError(null);
    try {
      if (await api.applockUnlock(passcode)) return onUnlocked();
      const s = await api.applockStatus();
      setStatus(s);
      setPasscode('');
      setError(s.lockedOut ? 'Too many attempts.' : `Wrong passcode. ${s.remaining} ${s.remaining === 1 ? 'try' : 'tries'} left.`);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="lock">
      <form class="lock-card" onSubmit={(e) => (e.preventDefault(), passcode && void unlock())}>
        <div class="lock-icon" aria-hidden="true"><Icon name="lock" size={28} /></div>
        <h1>Mavo is locked</h1>
        <p class="muted">Enter your passcode to open your account.</p>
        <input
          type="password"
          class="passcode"
          aria-label="Passcode"
          autoFocus
          value={passcode}
          disabled={busy || status?.lockedOut}
          onInput={(e) => setPasscode(val(e))}
        />
        <ErrorLine text={error} />
        <button class="btn primary" type="submit" disabled={!passcode || busy || status?.lockedOut}>
          {busy ? <><Spinner /> Unlocking…</> : 'Unlock'}
        </button>
      </form>
    </div>
  );
}
