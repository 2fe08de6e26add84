// The account's devices: the list with names and last activity, revocation, and linking a
// new device by the address it shows.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { errorText } from '../bridge';
import { deviceName, listTime } from '../format';
import { attempt, toast } from '../store';
import type { Device } from '../types';
import { ErrorLine, Field, Icon, Spinner, Toggle, useRun, val } from '../ui';
import { Confirm } from './ChatView';

export function DevicesSection() {
  const [devices, setDevices] = useState<Device[] | null>(null);
  const { busy, error, setError, run } = useRun();
  const [uri, setUri] = useState('');
  const [history, setHistory] = useState(true);
  const [revoke, setRevoke] = useState<Device | null>(null);
  const load = () => void api.listDevices().then(setDevices).catch((e) => setError(errorText(e)));
  useEffect(load, []);
  const link = () => run(async () => {
    const { linkCode } = await api.linkRespond(uri.trim(), history);
    setUri('');
    toast(`Check that the new device shows ${linkCode.slice(0, 3)} ${linkCode.slice(3)}, then confirm there`);
    load();
  });
  return (
    <div class="settings-stack">
      <section class="card">
        <div class="row-between">
          <h3>Your devices</h3>
          <button type="button" class="btn small" onClick={() => void attempt(async () => {
            const n = await api.refreshRevocations();
            toast(n ? `${n} revoked ${n === 1 ? 'device' : 'devices'} recorded` : 'Revocations are up to date');
            load();
          })}>Refresh revocations</button>
        </div>
        {!devices && !error && <Spinner label="Loading devices" />}
        <ul class="device-list">
          {devices?.map((d) => (
            <li>
              <Icon name="window" />
              <span class="device-meta">
                <strong>{deviceName(d.name)}{d.isSelf ? ' · this device' : ''}</strong>
                <small class="muted">{d.platform || 'Unknown system'} · linked {listTime(d.linkedAt)} · seen {listTime(d.lastSeen)}</small>
                {d.fpr && <small class="mono muted">{d.fpr.slice(0, 16)}…</small>}
              </span>
              {d.revokedAt ? <span class="tag">revoked</span> : !d.isSelf && <button type="button" class="btn small danger" onClick={() => setRevoke(d)}>Revoke</button>}
            </li>
          ))}
        </ul>
        <ErrorLine text={error} />
      </section>
      <section class="card">
        <h3>Link a device</h3>
        <p class="muted small">On the new device choose “Link to a device you already use”, then paste the address it shows.</p>
        <Field label="Link address"><textarea class="mono" rows={3} value={uri} onInput={(e) => setUri(val(e))} placeholder="mavo://link/v1?…" spellcheck={false} /></Field>
        <Toggle label="Send my message history to it" checked={history} onChange={setHistory} />
        <div class="btn-row"><button type="button" class="btn primary" disabled={!uri.trim().startsWith('mavo://link/v1') || busy} onClick={() => void link()}>{busy ? <Spinner /> : null} Link device</button></div>
      </section>
      {revoke && (
        <Confirm title="Revoke device" text={`“${deviceName(revoke.name)}” will no longer be able to read or send messages of this account.`} action="Revoke" danger onClose={() => setRevoke(null)} onConfirm={() => attempt(async () => (await api.revokeDevice(revoke.fpr), load()))} />
      )}
    </div>
  );
}
