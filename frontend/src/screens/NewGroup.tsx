// Making a group or a channel, and asking to join one found by its public username.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { normalizeAccountId, shortId } from '../format';
import { cleanUsername, memberIdsOf } from '../group';
import { getState, knowChat, learnNames, refreshChats, senderName, setState, toast, useStore } from '../store';
import type { UserProfile } from '../types';
import { Avatar, ErrorLine, Field, Icon, IconButton, Modal, Spinner, useRun, val } from '../ui';
import { UsernameLookup } from './People';
import './groups.css';

export function NewGroupDialog({ channel, onClose }: { channel: boolean; onClose: () => void }) {
  const own = useStore((s) => s.profile?.mavoId ?? '');
  useStore((s) => s.profileNames);
  const [name, setName] = useState('');
  const [text, setText] = useState('');
  const { busy, error, run } = useRun();
  const { ids, bad } = memberIdsOf(text, normalizeAccountId);
  const members = ids.filter((id) => id !== own);
  const what = channel ? 'channel' : 'group';
  useEffect(() => learnNames(members), [members.join(',')]);

  const create = () => {
    if (!name.trim() || bad.length || busy) return;
    return run(async () => {
      const made = await api.groupCreate(name.trim(), members, channel);
      const added = members.filter((m) => !made.skipped.includes(m));
      knowChat(made.chatId, { name: name.trim(), isGroup: true, isChannel: channel, owner: own, members: [own, ...added] });
      await refreshChats().catch(() => undefined);
      setState({ openChat: made.chatId });
      if (made.skipped.length) {
        toast(`Not added: ${made.skipped.map((m) => senderName(m)).join(', ')}. They have no invitation key on the relay yet; add them later from the members list.`, true);
      } else toast(channel ? 'Channel created' : 'Group created');
      onClose();
    });
  };
  const addFound = (id: string) => setText((t) => (t.trim() ? `${t.trim()}\n${id}` : id));

  return (
    <Modal title={channel ? 'New channel' : 'New group'} onClose={onClose} footer={<>
      <button type="button" class="btn" onClick={onClose}>Cancel</button>
      <button type="button" class="btn primary" disabled={!name.trim() || bad.length > 0 || busy} onClick={() => void create()}>
        {busy ? <Spinner label={`Creating the ${what}`} /> : null} Create {what}
      </button>
    </>}>
      <form onSubmit={(e) => (e.preventDefault(), void create())}>
        <Field label={channel ? 'Channel name' : 'Group name'}>
          <input value={name} maxLength={128} onInput={(e) => setName(val(e))} placeholder={channel ? 'Trail news' : 'Weekend hikers'} />
        </Field>
        <p class="muted small">
          {channel
            ? 'Only you and the admins you choose post in a channel; subscribers read, comment and like.'
            : 'Everybody in a group can write; you decide who administers it.'}
        </p>
        <Field label={channel ? 'Subscribers (account ids, one per line)' : 'Members (account ids, one per line)'} error={bad.length ? `Not an account id: ${bad.join(', ')}` : null} hint="You can add more people later.">
          <textarea class="mono" rows={3} value={text} onInput={(e) => setText(val(e))} placeholder="MAVO-…" spellcheck={false} />
        </Field>
      </form>
      <UsernameLookup onFound={addFound} />
      {members.length > 0 && (
        <ul class="member-chips" aria-label={channel ? 'Subscribers to add' : 'Members to add'}>
          {members.map((id) => (
            <li>
              <Avatar id={id} name={senderName(id)} size={22} />
              <span>{senderName(id)}</span>
            </li>
          ))}
        </ul>
      )}
      <ErrorLine text={error} />
    </Modal>
  );
}

export function JoinGroupDialog({ onClose }: { onClose: () => void }) {
  const [name, setName] = useState('');
  const { busy, error, setError, run } = useRun();
  const [found, setFound] = useState<{ id: string; profile: UserProfile | null } | null>(null);
  const [asked, setAsked] = useState(false);
  const find = () => {
    const n = cleanUsername(name);
    if (!n) return;
    setFound(null);
    setAsked(false);
    return run(async () => {
      const id = await api.usernameResolve(n);
      if (!id) return setError(`No group or channel has the username @${n}`);
      const profile = await api.userProfile(id).catch(() => null);
      if (profile && profile.kind !== 'group' && profile.kind !== 'channel') return setError(`@${n} is a person, not a group. Start a chat with them instead.`);
      if (getState().chats.some((c) => c.chatId === id)) return setError('You are already in it: it is in your chat list.');
      setFound({ id, profile });
    });
  };
  const join = () => found && run(async () => {
    await api.groupRequestJoin(found.id);
    setAsked(true);
  });
  const kind = found?.profile?.kind === 'channel' ? 'channel' : 'group';
  return (
    <Modal title="Join a group or channel" onClose={onClose} footer={<>
      <button type="button" class="btn" onClick={onClose}>{asked ? 'Done' : 'Cancel'}</button>
      {found && !asked && <button type="button" class="btn primary" disabled={busy} onClick={() => void join()}>{busy ? <Spinner /> : null} Ask to join</button>}
    </>}>
      <form onSubmit={(e) => (e.preventDefault(), void find())}>
        <Field label="Public username" hint="Public groups and channels have a username, like @trail_news.">
          <div class="btn-row">
            <input value={name} onInput={(e) => setName(val(e))} placeholder="@username" spellcheck={false} aria-label="Group username" />
            <button type="submit" class="btn" disabled={!cleanUsername(name) || busy}>{busy && !found ? <Spinner /> : null} Find</button>
          </div>
        </Field>
      </form>
      {found && (
        <div class="found-group" role="status">
          <Avatar id={found.id} name={found.profile?.display || cleanUsername(name)} src={found.profile?.avatar || null} size={44} />
          <div>
            <strong>{found.profile?.display || `@${cleanUsername(name)}`}</strong>
            <span class="muted small">{kind === 'channel' ? 'Channel' : 'Group'} · @{cleanUsername(name)} · {shortId(found.id)}</span>
          </div>
        </div>
      )}
      {asked && (
        <p class="ok-line" role="status">
          <Icon name="check" size={16} /> Request sent. The {kind}'s admins let people in from their devices; it appears in your chat list once they have.
        </p>
      )}
      <ErrorLine text={error} />
    </Modal>
  );
}

/** The list's second "new" button: a group, a channel, or joining one by its username. */
export function NewGroupMenu() {
  const [open, setOpen] = useState(false);
  const [dialog, setDialog] = useState<'group' | 'channel' | 'join' | null>(null);
  const pick = (d: 'group' | 'channel' | 'join') => (setOpen(false), setDialog(d));
  return (
    <>
      <IconButton icon="users" label="New group or channel" active={open} onClick={() => setOpen(!open)} />
      {open && (
        <div class="menu new-menu" role="menu" aria-label="New group or channel"
          ref={(el) => void (el && !el.contains(document.activeElement) && el.querySelector<HTMLElement>('button')?.focus())}
          onKeyDown={(e) => {
            if (e.key === 'Escape') (e.stopPropagation(), setOpen(false));
            if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
              e.preventDefault();
              const items = [...(e.currentTarget as HTMLElement).querySelectorAll<HTMLElement>('button')];
              const at = items.indexOf(document.activeElement as HTMLElement);
              items[(at + (e.key === 'ArrowDown' ? 1 : -1) + items.length) % items.length]?.focus();
            }
          }}>
          <button type="button" role="menuitem" onClick={() => pick('group')}><Icon name="users" size={16} /> New group</button>
          <button type="button" role="menuitem" onClick={() => pick('channel')}><Icon name="megaphone" size={16} /> New channel</button>
          <button type="button" role="menuitem" onClick={() => pick('join')}><Icon name="search" size={16} /> Join by username</button>
        </div>
      )}
      {(dialog === 'group' || dialog === 'channel') && <NewGroupDialog channel={dialog === 'channel'} onClose={() => setDialog(null)} />}
      {dialog === 'join' && <JoinGroupDialog onClose={() => setDialog(null)} />}
    </>
  );
}
