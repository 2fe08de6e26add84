// Finding people by username, the own username, contacts, blocks and privacy.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { errorText } from '../bridge';
import { shortId } from '../format';
import { toast } from '../store';
import type { UserProfile } from '../types';
import { ErrorLine, Field, Spinner, val } from '../ui';

/** "@name" or "name": looks the name up and hands the account id on. */
export function UsernameLookup({ onFound }: { onFound: (id: string) => void }) {
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [found, setFound] = useState<{ id: string; profile: UserProfile | null } | null>(null);
  const find = async () => {
    const n = name.trim().replace(/^@/, '');
    if (!n) return;
    setBusy(true);
    setError(null);
    setFound(null);
    try {
      const id = await api.usernameResolve(n);
      if (!id) {
        setError(`Nobody has the username @${n}`);
        return;
      }
      const profile = await api.userProfile(id).catch(() => null);
      setFound({ id, profile });
      onFound(id);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="username-lookup" onSubmit={(e) => (e.preventDefault(), void find())}>
      <Field label="Or find them by username">
        <div class="btn-row">
          <input value={name} onInput={(e) => setName(val(e))} placeholder="@username" spellcheck={false} aria-label="Username" />
          <button type="submit" class="btn" disabled={!name.trim() || busy}>{busy ? <Spinner /> : null} Find</button>
        </div>
      </Field>
      {found && <p class="muted small" role="status">Found {found.profile?.display || shortId(found.id)}{found.profile?.username ? ` (@${found.profile.username})` : ''}</p>}
      <ErrorLine text={error} />
    </form>
  );
}

const AUDIENCES: [number, string][] = [[0, 'Everybody'], [1, 'My contacts'], [2, 'Nobody']];

export function PeopleSection() {
  const [me, setMe] = useState<UserProfile | null | undefined>(undefined);
  const [name, setName] = useState('');
  const [contacts, setContacts] = useState<string[]>([]);
  const [blocks, setBlocks] = useState<string[] | null>(null);
  const [newId, setNewId] = useState('');
  const [lastSeen, setLastSeen] = useState(0);
  const [photo, setPhoto] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const attempt = async (f: () => Promise<void>) => {
    setError(null);
    try {
      await f();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const load = () => {
    void api.myUsername().then(setMe).catch(() => setMe(null));
    void api.contactList().then(setContacts).catch((e) => setError(errorText(e)));
    void api.blockList().then(setBlocks).catch((e) => setError(errorText(e)));
  };
  useEffect(load, []);
  const claim = () => attempt(async () => {
    if (await api.usernameSet(name.trim())) {
      toast(`You are @${name.trim().toLowerCase()} now`);
      setName('');
      load();
    } else {
      setError('That username is taken');
    }
  });
  return (
    <div class="settings-stack">
      <section class="card">
        <h3>Username</h3>
        <p class="muted small">{me?.username ? `Others find you as @${me.username}.` : 'Without a username others need your account id to find you.'}</p>
        <form class="btn-row" onSubmit={(e) => (e.preventDefault(), void claim())}>
          <input value={name} onInput={(e) => setName(val(e))} placeholder="new_username" aria-label="New username" spellcheck={false} />
          <button type="submit" class="btn primary" disabled={!name.trim()}>Claim</button>
          <button type="button" class="btn" onClick={() => void attempt(async () => (await api.profilePublish(), toast('Profile published')))}>Publish profile</button>
        </form>
      </section>
      <section class="card">
        <h3>Contacts and blocks</h3>
        <Field label="Account id">
          <input class="mono" value={newId} onInput={(e) => setNewId(val(e))} placeholder="MAVO-…" spellcheck={false} />
        </Field>
        <div class="btn-row">
          <button type="button" class="btn" disabled={!newId.trim()} onClick={() => void attempt(async () => (await api.contactAdd(newId.trim()), setNewId(''), load()))}>Add contact</button>
          <button type="button" class="btn danger" disabled={!newId.trim()} onClick={() => void attempt(async () => (await api.blockAdd(newId.trim()), setNewId(''), load()))}>Block</button>
        </div>
        <h4>Contacts</h4>
        <ul class="device-list" aria-label="Contacts">
          {contacts.map((id) => (
            <li><span class="mono">{shortId(id)}</span>
              <button type="button" class="btn small" onClick={() => void attempt(async () => (await api.contactRemove(id), load()))}>Remove</button></li>
          ))}
          {contacts.length === 0 && <li class="muted small">No contacts yet</li>}
        </ul>
        <h4>Blocked</h4>
        {!blocks && !error && <Spinner label="Loading blocks" />}
        <ul class="device-list" aria-label="Blocked accounts">
          {blocks?.map((id) => (
            <li><span class="mono">{shortId(id)}</span>
              <button type="button" class="btn small" onClick={() => void attempt(async () => (await api.blockRemove(id), load()))}>Unblock</button></li>
          ))}
          {blocks?.length === 0 && <li class="muted small">Nobody is blocked</li>}
        </ul>
      </section>
      <section class="card">
        <h3>Who can see</h3>
        <Field label="My last seen time">
          <select value={lastSeen} onChange={(e) => setLastSeen(Number(val(e)))}>{AUDIENCES.map(([v, l]) => <option value={v}>{l}</option>)}</select>
        </Field>
        <Field label="My profile photo">
          <select value={photo} onChange={(e) => setPhoto(Number(val(e)))}>{AUDIENCES.map(([v, l]) => <option value={v}>{l}</option>)}</select>
        </Field>
        <div class="btn-row">
          <button type="button" class="btn primary" onClick={() => void attempt(async () => {
            // The relay judges "my contacts" by its own copy of the list.
            await api.setContacts(contacts);
            await api.setPrivacy(lastSeen, photo);
            toast('Privacy saved');
          })}>Save</button>
        </div>
      </section>
      <ErrorLine text={error} />
    </div>
  );
}
