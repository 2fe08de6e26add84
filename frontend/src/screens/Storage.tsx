// Storage settings: what fills the account's database on this device, and the vacuum.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { errorText } from '../bridge';
import { formatSize } from '../format';
import { toast } from '../store';
import type { StorageFigures } from '../types';
import { ErrorLine, Spinner } from '../ui';

const ROWS: [keyof StorageFigures, string][] = [
  ['media', 'Pictures'],
  ['files', 'Files and voice notes'],
  ['cache', 'Free space to give back'],
  ['other', 'Messages and everything else'],
];

export function StorageSection() {
  const [figures, setFigures] = useState<StorageFigures | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const load = () => api.storageUsage().then((f) => (setFigures(f), setError(null)), (e) => setError(errorText(e)));
  useEffect(() => void load(), []);
  const clear = async () => {
    setBusy(true);
    try {
      const gained = await api.clearCache();
      toast(gained > 0 ? `${formatSize(gained)} given back to the disk` : 'Nothing to give back');
      await load();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="settings-stack">
      <section class="card" aria-label="Storage">
        <h2>Storage on this device</h2>
        {!figures && !error && <Spinner label="Reading the storage figures" />}
        {figures && (
          <table class="storage-table">
            <tbody>
              {ROWS.map(([k, label]) => <tr><th scope="row">{label}</th><td>{formatSize(figures[k])}</td></tr>)}
              <tr class="total"><th scope="row">Database in all</th><td>{formatSize(figures.total)}</td></tr>
            </tbody>
          </table>
        )}
        <p class="muted small">Everything is kept encrypted. Clearing rebuilds the database file; chats wait meanwhile.</p>
        <button type="button" class="btn" disabled={busy || !figures} onClick={() => void clear()}>{busy ? <Spinner /> : null} Clear cache</button>
        <ErrorLine text={error} />
      </section>
    </div>
  );
}
