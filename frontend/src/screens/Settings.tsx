// Settings: profile, security, connection, devices, accounts and diagnostics.
import { useEffect, useState } from 'preact/hooks';
import { api, events } from '../api';
import { errorText } from '../bridge';
import { formatSize, shortId } from '../format';
import { attempt, setState, toast, useStore } from '../store';
import type { AccountSlot, AppInfo, AppLockStatus, DeviceBindingStatus, UpdateProgress } from '../types';
import { Avatar, ErrorLine, Field, Icon, Modal, Spinner, Toggle, avatarFromFile, useRun, val } from '../ui';
import { Confirm } from './ChatView';
import { ConnectionSettings } from './Connection';
import { PeopleSection } from './People';
import { BotsSection } from './Bots';
import { StorageSection } from './Storage';
import { DevicesSection } from './Devices';

type Section = 'profile' | 'people' | 'bots' | 'storage' | 'security' | 'connection' | 'devices' | 'accounts' | 'diagnostics';
const SECTIONS: [Section, string, string][] = [
  ['profile', 'Profile', 'user'],
  ['security', 'Privacy and security', 'lock'],
  ['connection', 'Connection', 'wifi'],
  ['devices', 'Devices', 'link'],
  ['accounts', 'Accounts', 'saved'],
  ['diagnostics', 'Diagnostics', 'gear'],
  ['people', 'Username, contacts and blocks', 'user'],
  ['bots', 'Bots', 'gear'],
  ['storage', 'Storage', 'saved'],
];

export function SettingsScreen({ onSession }: { onSession: () => void }) {
  const [section, setSection] = useState<Section>('profile');
  return (
    <section class="page settings" aria-label="Settings">
      <nav class="settings-nav" aria-label="Settings sections">
        <h1>Settings</h1>
        {SECTIONS.map(([id, label, icon]) => (
          <button type="button" class={`settings-nav-item ${section === id ? 'on' : ''}`} aria-current={section === id ? 'page' : undefined} onClick={() => setSection(id)}>
            <Icon name={icon} size={18} /> {label}
          </button>
        ))}
      </nav>
      <div class="page-body">
        {section === 'profile' && <ProfileSection />}
        {section === 'people' && <PeopleSection />}
        {section === 'bots' && <BotsSection />}
        {section === 'storage' && <StorageSection />}
        {section === 'security' && <SecuritySection onSession={onSession} />}
        {section === 'connection' && <ConnectionSettings />}
        {section === 'devices' && <DevicesSection />}
        {section === 'accounts' && <AccountsSection onSession={onSession} />}
        {section === 'diagnostics' && <DiagnosticsSection />}
      </div>
    </section>
  );
}

async function refreshProfile() {
  const p = await api.currentAccount();
  if (p) setState({ profile: p });
}

function ProfileSection() {
  const profile = useStore((s) => s.profile)!;
  const [name, setName] = useState(profile.displayName);
  const [bio, setBio] = useState(profile.bio ?? '');
  const [birthday, setBirthday] = useState(profile.birthday ?? '');
  const [status, setStatus] = useState(profile.emojiStatus ?? '');
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const save = async () => {
    setBusy(true);
    const ok = await attempt(async () => {
      if (name !== profile.displayName) await api.setDisplayName(name.trim());
      if (bio !== (profile.bio ?? '')) await api.setProfileField('bio', bio);
      if (birthday !== (profile.birthday ?? '')) await api.setProfileField('birthday', birthday);
      if (status !== (profile.emojiStatus ?? '')) await api.setProfileField('emoji_status', status);
      await refreshProfile();
      return true;
    });
    setBusy(false);
    if (ok) toast('Profile saved');
  };
  return (
    <div class="settings-stack">
      <section class="card profile-card">
        <label class="avatar-pick" aria-label="Change profile picture">
          <Avatar id={profile.mavoId} name={profile.displayName || profile.mavoId} src={profile.avatar} size={88} />
          <input type="file" accept="image/*" hidden onChange={async (e) => {
            const f = (e.target as HTMLInputElement).files?.[0];
            if (!f) return;
            await attempt(async () => (await api.setAvatar(await avatarFromFile(f)), await refreshProfile()));
          }} />
          <span class="avatar-edit"><Icon name="image" size={16} /></span>
        </label>
        <div class="profile-id">
          <h2>{profile.displayName || 'No name'}</h2>
          <code class="mono small">{profile.mavoId}</code>
          <button type="button" class="btn small" onClick={async () => (await navigator.clipboard?.writeText(profile.mavoId).catch(() => undefined), setCopied(true))}>
            <Icon name="copy" size={14} /> {copied ? 'Copied' : 'Copy account id'}
          </button>
        </div>
      </section>
      <form class="card" onSubmit={(e) => (e.preventDefault(), void save())}>
        <Field label="Display name"><input value={name} onInput={(e) => setName(val(e))} maxLength={64} /></Field>
        <Field label="About"><textarea rows={3} value={bio} onInput={(e) => setBio(val(e))} maxLength={300} /></Field>
        <div class="row2">
          <Field label="Birthday"><input type="date" value={birthday} onInput={(e) => setBirthday(val(e))} /></Field>
          <Field label="Emoji status"><input value={status} onInput={(e) => setStatus(val(e))} maxLength={8} placeholder="🙂" /></Field>
        </div>
        <div class="btn-row"><button type="submit" class="btn primary" disabled={busy}>{busy ? <Spinner /> : null} Save profile</button></div>
      </form>
    </div>
  );
}

function PasscodeDialog({ mode, onClose, onDone }: { mode: 'set' | 'change' | 'disable'; onClose: () => void; onDone: () => void }) {
  const [old, setOld] = useState('');
  const [next, setNext] = useState('');
  const [again, setAgain] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const needsNew = mode !== 'disable';
  const mismatch = needsNew && again !== '' && again !== next;
  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      if (mode === 'set') await api.applockSet(next);
      else if (mode === 'change') await api.applockChange(old, next);
      else await api.applockDisable(old);
      onDone();
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const title = mode === 'set' ? 'Set a passcode' : mode === 'change' ? 'Change passcode' : 'Turn off passcode';
  return (
    <Modal title={title} onClose={onClose} footer={<>
      <button type="button" class="btn" onClick={onClose}>Cancel</button>
      <button type="button" class="btn primary" disabled={busy || mismatch || (needsNew && !next) || (mode !== 'set' && !old)} onClick={() => void submit()}>{busy ? <Spinner /> : null} {mode === 'disable' ? 'Turn off' : 'Save'}</button>
    </>}>
      <form onSubmit={(e) => (e.preventDefault(), void submit())}>
        {mode !== 'set' && <Field label="Current passcode"><input type="password" value={old} onInput={(e) => setOld(val(e))} autoComplete="current-password" /></Field>}
        {needsNew && (
          <>
            <Field label="New passcode" hint="At least 6 characters."><input type="password" value={next} onInput={(e) => setNext(val(e))} autoComplete="new-password" /></Field>
            <Field label="Repeat it" error={mismatch ? 'The two passcodes differ' : null}><input type="password" value={again} onInput={(e) => setAgain(val(e))} autoComplete="new-password" /></Field>
          </>
        )}
        <button type="submit" hidden />
      </form>
      <ErrorLine text={error} />
    </Modal>
  );
}

// Showing the phrase asks for the passcode first when one is set.
function PhraseGate({ onClose, onPhrase }: { onClose: () => void; onPhrase: (words: string[] | null) => void }) {
  const [passcode, setPasscode] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      if (!(await api.applockUnlock(passcode))) return setError('Wrong passcode.');
      onPhrase(await api.getSecretPhrase());
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal title="Show recovery phrase" onClose={onClose} footer={<>
      <button type="button" class="btn" onClick={onClose}>Cancel</button>
      <button type="button" class="btn primary" disabled={busy || !passcode} onClick={() => void submit()}>{busy ? <Spinner /> : null} Show</button>
    </>}>
      <form onSubmit={(e) => (e.preventDefault(), void submit())}>
        <Field label="Passcode"><input type="password" value={passcode} onInput={(e) => setPasscode(val(e))} autoComplete="current-password" /></Field>
        <button type="submit" hidden />
      </form>
      <ErrorLine text={error} />
    </Modal>
  );
}

function SecuritySection({ onSession }: { onSession: () => void }) {
  const [status, setStatus] = useState<AppLockStatus | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [binding, setBinding] = useState<DeviceBindingStatus | null>(null);
  const [dialog, setDialog] = useState<'set' | 'change' | 'disable' | null>(null);
  const [phrase, setPhrase] = useState<string[] | null | undefined>(undefined);
  const [gate, setGate] = useState(false);
  const load = () => {
    void api.applockStatus().then((st) => (setStatus(st), setStatusError(null))).catch((e) => setStatusError(errorText(e)));
    void api.deviceBindingStatus().then(setBinding).catch(() => undefined);
  };
  useEffect(load, []);
  return (
    <div class="settings-stack">
      {status?.available !== false && <section class="card">
        <h3>App lock</h3>
        <p class="muted small">With a passcode, Mavo keeps your account sealed until you unlock it.</p>
        {/* The buttons wait for the status, so none is offered that does not fit it and
            nothing moves under the pointer when it arrives. */}
        {status ? (
          <>
            <p>{status.enabled ? 'A passcode is set.' : 'No passcode is set.'}</p>
            <div class="btn-row">
              {!status.enabled && <button type="button" class="btn primary" onClick={() => setDialog('set')}>Set passcode</button>}
              {status.enabled && <button type="button" class="btn" onClick={() => setDialog('change')}>Change passcode</button>}
              {status.enabled && <button type="button" class="btn" onClick={() => setDialog('disable')}>Turn off</button>}
              {status.enabled && <button type="button" class="btn" onClick={() => void attempt(async () => (await api.applockLock(), onSession()))}><Icon name="lock" size={16} /> Lock now</button>}
            </div>
          </>
        ) : statusError ? (
          <ErrorLine text={statusError} />
        ) : (
          <Spinner label="Reading the app lock" />
        )}
        {binding && (
          <p class="muted small">
            Device binding: {binding.active ? 'the passcode-sealed secret is also bound to this device' : binding.fellBack ? 'on, but the secret could not be bound to this device' : binding.available ? 'available, not in use' : 'not available here'}
            {binding.hardware ? ' (hardware key store present)' : ''}.
          </p>
        )}
      </section>}
      <section class="card">
        <h3>Recovery phrase</h3>
        <p class="muted small">Show it only where nobody can look over your shoulder.</p>
        {phrase === undefined && <button type="button" class="btn" onClick={() => (status?.enabled ? setGate(true) : void attempt(async () => setPhrase(await api.getSecretPhrase())))}>Show recovery phrase</button>}
        {phrase === null && <p class="muted">This device has no recovery phrase (it was linked to your account, or the app is locked).</p>}
        {phrase && (
          <>
            <ol class="phrase-grid">{phrase.map((w, i) => <li><span class="phrase-n">{i + 1}</span><span class="phrase-w">{w}</span></li>)}</ol>
            <button type="button" class="btn" onClick={() => setPhrase(undefined)}>Hide</button>
          </>
        )}
      </section>
      {gate && <PhraseGate onClose={() => setGate(false)} onPhrase={setPhrase} />}
      {dialog && <PasscodeDialog mode={dialog} onClose={() => setDialog(null)} onDone={() => (toast('Passcode updated'), load())} />}
    </div>
  );
}

function AccountsSection({ onSession }: { onSession: () => void }) {
  const profile = useStore((s) => s.profile);
  const [slots, setSlots] = useState<AccountSlot[]>([]);
  const [confirm, setConfirm] = useState<'logout' | 'delete' | null>(null);
  const [typed, setTyped] = useState('');
  const load = () => void api.accountsList().then(setSlots).catch(() => undefined);
  useEffect(load, []);
  const switchTo = (id: string) => attempt(async () => (await api.accountsSwitch(id), onSession()));
  return (
    <div class="settings-stack">
      <section class="card">
        <h3>Accounts on this computer</h3>
        <ul class="device-list">
          {slots.map((s) => {
            const current = !!profile && s.mavo_id === profile.mavoId;
            return (
              <li>
                <Avatar id={s.mavo_id ?? s.id} name={s.display_name || 'New account'} src={s.avatar} size={36} />
                <span class="device-meta">
                  <strong>{s.display_name || (s.mavo_id ? shortId(s.mavo_id) : 'Empty slot')}{current ? ' · in use' : ''}</strong>
                  <small class="muted mono">{s.mavo_id ? shortId(s.mavo_id) : 'No account yet'}</small>
                </span>
                {!current && <button type="button" class="btn small" onClick={() => void switchTo(s.id)}>Switch</button>}
                {!current && <button type="button" class="btn small" onClick={() => void attempt(async () => (await api.accountsRemove(s.id), load()))}>Remove</button>}
              </li>
            );
          })}
        </ul>
        <div class="btn-row">
          <button type="button" class="btn" disabled={slots.length >= 3} onClick={() => void attempt(async () => switchTo(await api.accountsAddSlot()))}>
            <Icon name="plus" size={16} /> Add account
          </button>
        </div>
        <p class="muted small">Up to three accounts. Removing a slot keeps its data on disk.</p>
      </section>
      <section class="card">
        <h3>Leave this account</h3>
        <p class="muted small">Logging out removes the account and its messages from this computer. You can come back with your recovery phrase.</p>
        <div class="btn-row">
          <button type="button" class="btn" onClick={() => setConfirm('logout')}>Log out</button>
          <button type="button" class="btn danger" onClick={() => setConfirm('delete')}>Delete account</button>
        </div>
      </section>
      {confirm === 'logout' && <Confirm title="Log out" text="Remove this account and its messages from this computer?" action="Log out" danger onClose={() => setConfirm(null)} onConfirm={() => attempt(async () => (await api.logout(), onSession()))} />}
      {confirm === 'delete' && (
        <Modal title="Delete account" onClose={() => setConfirm(null)} footer={<>
          <button type="button" class="btn" onClick={() => setConfirm(null)}>Cancel</button>
          <button type="button" class="btn danger" disabled={typed !== 'DELETE'} onClick={() => void attempt(async () => (await api.accountDelete(), onSession()))}>Delete for good</button>
        </>}>
          <p>Your account is deleted on the relay and on this computer. This cannot be undone.</p>
          <Field label="Type DELETE to confirm"><input value={typed} onInput={(e) => setTyped(val(e))} /></Field>
        </Modal>
      )}
    </div>
  );
}

function DiagnosticsSection() {
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [portable, setPortable] = useState<boolean | null>(null);
  const [verbose, setVerbose] = useState(false);
  const [autostart, setAutostart] = useState<boolean | null>(null);
  const [path, setPath] = useState('');
  const [tail, setTail] = useState<string | null>(null);
  useEffect(() => {
    void api.appInfo().then(setInfo).catch(() => undefined);
    void api.isPortable().then(setPortable).catch(() => undefined);
    void api.diagLoggingGet().then(setVerbose).catch(() => undefined);
    void api.diagLogPath().then(setPath).catch(() => undefined);
    void api.autostartIsEnabled().then(setAutostart).catch(() => undefined);
  }, []);
  return (
    <div class="settings-stack">
      <section class="card">
        <h3>About</h3>
        <p>{info ? `${info.name} ${info.version}` : '…'}{portable !== null ? ` · ${portable ? 'portable' : 'installed'}` : ''}</p>
        {autostart !== null && (
          <Toggle label="Start Mavo when I log in" checked={autostart} onChange={(on) => void attempt(async () => (on ? await api.autostartEnable() : await api.autostartDisable(), setAutostart(on)))} />
        )}
        <div class="btn-row">
          <button type="button" class="btn" onClick={() => void attempt(() => api.quit())}>Quit Mavo</button>
        </div>
      </section>
      {portable && <PortableUpdate />}
      <section class="card">
        <h3>Logs</h3>
        <Toggle label="Verbose logging" checked={verbose} onChange={(on) => void attempt(async () => (await api.diagLoggingSet(on), setVerbose(on)))} />
        <p class="muted small mono">{path || 'No log folder'}</p>
        <div class="btn-row">
          <button type="button" class="btn" onClick={() => void attempt(() => api.diagOpenLogs())}>Open log folder</button>
          <button type="button" class="btn" onClick={() => void attempt(async () => setTail(await api.diagLogTail(300)))}>Show recent log</button>
        </div>
        {tail !== null && <pre class="log" tabIndex={0} aria-label="Recent log lines">{tail || 'The log is empty.'}</pre>}
      </section>
    </div>
  );
}

/** A portable copy updates itself: the newer files are staged beside it, then the Updater
 *  puts them in place once Mavo has ended and starts it again. */
function PortableUpdate() {
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [ready, setReady] = useState(false);
  const { busy, error, run } = useRun();
  useEffect(() => events.updateProgress(setProgress), []);
  const apply = () => run(async () => {
    setProgress(null);
    await api.applyPortableUpdate();
    setReady(true);
  });
  const pct = progress && progress.total ? Math.min(100, Math.round((progress.done / progress.total) * 100)) : 0;
  return (
    <section class="card" aria-label="Updates">
      <h3>Updates</h3>
      {ready ? (
        <>
          <p role="status">The update is ready. Mavo closes, the new version is put in place and Mavo starts again.</p>
          <div class="btn-row"><button type="button" class="btn primary" onClick={() => void attempt(() => api.quit())}>Restart now</button></div>
        </>
      ) : (
        <>
          <p class="muted small">This is a portable copy: it updates the files in its own folder. Only a release signed by Mavo’s makers is applied.</p>
          {busy && progress && (
            <div role="status" aria-label="Downloading the update">
              <div class="update-bar" aria-hidden="true"><span style={{ width: `${pct}%` }} /></div>
              <p class="muted small">Downloading {formatSize(progress.done)} of {formatSize(progress.total)}</p>
            </div>
          )}
          <div class="btn-row">
            <button type="button" class="btn" disabled={busy} onClick={() => void apply()}>{busy ? <Spinner /> : null} Check and update</button>
          </div>
        </>
      )}
      <ErrorLine text={error} />
    </section>
  );
}
