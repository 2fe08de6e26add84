// A group's or channel's own page: who is in it, with which role and who of them is online,
// who is banned, its name, description, picture, public username and permissions, and
// leaving it.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { normalizeAccountId, shortId } from '../format';
import {
  type MemberActions, type Perms, type SettableRole, SLOW_CHOICES, USERNAME_RULE, cleanUsername, mayAdd, mayEditInfo, maySetPerms, mayUnban,
  memberActions, rank, readPerms, roleLabel, roleOf, writePerms,
} from '../group';
import { groupActivity } from '../presence';
import { attempt, chatTitle, learnNames, refreshChats, senderName, setState, toast, useStore } from '../store';
import type { ChatListItem, GroupPresence } from '../types';
import { Avatar, ErrorLine, Field, Icon, Modal, Spinner, useRun, val } from '../ui';
import './groups.css';

type Tab = 'members' | 'banned' | 'settings';

export function GroupInfo({ chatId, onClose }: { chatId: string; onClose: () => void }) {
  const chat = useStore((s) => s.chats.find((c) => c.chatId === chatId));
  const own = useStore((s) => s.profile?.mavoId ?? '');
  const title = useStore((s) => chatTitle(chatId, s));
  const [tab, setTab] = useState<Tab>('members');
  const [members, setMembers] = useState<string[] | null>(null);
  const [leaving, setLeaving] = useState(false);
  useStore((s) => s.profileNames);
  useStore((s) => s.names);

  const reload = async () => {
    await refreshChats().catch(() => undefined);
    const list = await api.chatMembers(chatId).catch(() => null);
    if (list) setMembers(list);
  };
  useEffect(() => void reload(), [chatId]);

  if (!chat) return null;
  const channel = chat.isChannel;
  const what = channel ? 'channel' : 'group';
  const shown = members ?? chat.members;
  const tabs: [Tab, string][] = [['members', channel ? `Subscribers (${shown.length})` : `Members (${shown.length})`]];
  if (chat.banned.length || mayUnban(chat, own)) tabs.push(['banned', `Banned (${chat.banned.length})`]);
  if (mayEditInfo(chat, own) || maySetPerms(chat, own)) tabs.push(['settings', 'Settings']);

  return (
    <Modal title={channel ? 'Channel info' : 'Group info'} wide onClose={onClose}>
      <div class="group-head">
        <Avatar id={chatId} name={title} src={chat.avatar} size={64} />
        <div class="group-head-text">
          <h2>{title}</h2>
          <span class="muted small">
            {channel ? 'Channel' : 'Group'} · {shown.length} {channel ? (shown.length === 1 ? 'subscriber' : 'subscribers') : shown.length === 1 ? 'member' : 'members'}
            {chat.username ? <> · <span class="mono">@{chat.username}</span></> : null} · you are {roleLabel(roleOf(chat, own), channel).toLowerCase()}
          </span>
          {chat.descr && <p class="group-descr">{chat.descr}</p>}
        </div>
      </div>
      <div class="tabs" role="tablist" aria-label={`${channel ? 'Channel' : 'Group'} sections`}>
        {tabs.map(([id, label]) => (
          <button type="button" role="tab" id={`tab-${id}`} aria-selected={tab === id} aria-controls={`panel-${id}`} class={tab === id ? 'on' : ''} onClick={() => setTab(id)}
            onKeyDown={(e) => {
              const at = tabs.findIndex(([t]) => t === id);
              const next = e.key === 'ArrowRight' ? at + 1 : e.key === 'ArrowLeft' ? at - 1 : -2;
              if (next === -2) return;
              e.preventDefault();
              const t = tabs[(next + tabs.length) % tabs.length][0];
              setTab(t);
              requestAnimationFrame(() => document.getElementById(`tab-${t}`)?.focus());
            }}>
            {label}
          </button>
        ))}
      </div>
      <div role="tabpanel" id={`panel-${tab}`} aria-labelledby={`tab-${tab}`} class="tab-panel">
        {tab === 'members' && <MembersPanel chat={chat} own={own} members={shown} onChanged={reload} />}
        {tab === 'banned' && <BannedPanel chat={chat} own={own} onChanged={reload} />}
        {tab === 'settings' && <SettingsPanel chat={chat} own={own} onChanged={reload} />}
      </div>
      <div class="leave-row">
        {!leaving ? (
          <button type="button" class="btn danger" onClick={() => setLeaving(true)}><Icon name="back" size={16} /> Leave {what}</button>
        ) : (
          <LeaveConfirm chat={chat} own={own} members={shown} onCancel={() => setLeaving(false)} onLeft={onClose} />
        )}
      </div>
    </Modal>
  );
}

/** Who takes over when the owner leaves: the first admin by account id, else the first member. */
export function successorOf(chat: Pick<ChatListItem, 'roles'>, own: string, members: string[]): string | null {
  const rest = members.filter((m) => m !== own).sort();
  return rest.find((m) => chat.roles[m] === 'admin') ?? rest[0] ?? null;
}

function LeaveConfirm({ chat, own, members, onCancel, onLeft }: { chat: ChatListItem; own: string; members: string[]; onCancel: () => void; onLeft: () => void }) {
  const { busy, error, run } = useRun();
  const what = chat.isChannel ? 'channel' : 'group';
  const next = chat.owner === own ? successorOf(chat, own, members) : null;
  const leave = () => run(async () => {
    await api.groupLeave(chat.chatId);
    setState((s) => ({ chats: s.chats.filter((c) => c.chatId !== chat.chatId), openChat: s.openChat === chat.chatId ? null : s.openChat }));
    toast(`You left ${chatTitle(chat.chatId)}`);
    onLeft();
  });
  return (
    <div class="confirm-box" role="group" aria-label={`Leave the ${what}`}>
      <p>
        Leave this {what}? Its messages are removed from this device.
        {chat.owner === own && (next ? ` You own it: ${senderName(next)} becomes the owner.` : ` Nobody else is in it.`)}
      </p>
      <div class="btn-row">
        <button type="button" class="btn" onClick={onCancel}>Stay</button>
        <button type="button" class="btn danger" disabled={busy} onClick={() => void leave()}>{busy ? <Spinner /> : null} Leave</button>
      </div>
      <ErrorLine text={error} />
    </div>
  );
}

// A big group draws (and asks the relay for the names of) one page of rows at a time.
const MEMBER_PAGE = 100;

function MembersPanel({ chat, own, members, onChanged }: { chat: ChatListItem; own: string; members: string[]; onChanged: () => Promise<void> }) {
  const [filter, setFilter] = useState('');
  const [limit, setLimit] = useState(MEMBER_PAGE);
  const wanted = filter.trim().toLowerCase();
  const sorted = [...members]
    .filter((m) => !wanted || m.toLowerCase().includes(wanted) || senderName(m).toLowerCase().includes(wanted))
    .sort((a, b) => rank(roleOf(chat, b)) - rank(roleOf(chat, a)) || (a === own ? -1 : b === own ? 1 : senderName(a).localeCompare(senderName(b))));
  const shown = sorted.slice(0, limit);
  useEffect(() => learnNames(shown), [shown.join(',')]);
  // The relay is asked member by member: only for the rows in view, once they are drawn;
  // the open chat's watch keeps the dots fresh after that.
  const [asked, setAsked] = useState<GroupPresence | null>(null);
  useEffect(() => {
    let live = true;
    void api.groupPresence(chat.chatId, shown.filter((m) => m !== own)).then((p) => live && setAsked(p)).catch(() => undefined);
    return () => void (live = false);
  }, [chat.chatId, [...shown].sort().join(',')]);
  const watched = useStore((s) => s.presence);
  const online = members.filter((m) => m !== own && (asked?.online.includes(m) || watched[m]?.online));
  const typing = asked?.typing ?? [];
  const activity = groupActivity(online, typing, senderName);
  return (
    <>
      {mayAdd(chat, own) && <AddMember chat={chat} onChanged={onChanged} />}
      {activity && <p class="presence online small" aria-live="polite">{activity}</p>}
      {members.length > 12 && (
        <input class="search-input" type="search" value={filter} onInput={(e) => (setFilter(val(e)), setLimit(MEMBER_PAGE))} placeholder="Search by name or account id" aria-label={chat.isChannel ? 'Search subscribers' : 'Search members'} />
      )}
      <ul class="member-list" aria-label={chat.isChannel ? 'Subscribers' : 'Members'}>
        {shown.map((m) => <MemberRow key={m} chat={chat} own={own} member={m} actions={memberActions(chat, own, m)} onChanged={onChanged} state={typing.includes(m) ? 'typing' : online.includes(m) ? 'online' : null} />)}
      </ul>
      {sorted.length > shown.length && <button type="button" class="link-btn" onClick={() => setLimit((n) => n + MEMBER_PAGE)}>Show {Math.min(MEMBER_PAGE, sorted.length - shown.length)} more of {sorted.length - shown.length}</button>}
      {wanted && sorted.length === 0 && <p class="muted pad">Nobody here matches “{filter.trim()}”.</p>}
    </>
  );
}

function AddMember({ chat, onChanged }: { chat: ChatListItem; onChanged: () => Promise<void> }) {
  const [text, setText] = useState('');
  const { busy, error, setError, run } = useRun();
  const add = () => run(async () => {
    const typed = text.trim();
    if (!typed) return;
    let id = normalizeAccountId(typed);
    if (!id) {
      const name = cleanUsername(typed);
      id = USERNAME_RULE.test(name) ? await api.usernameResolve(name) : null;
      if (!id) return setError(USERNAME_RULE.test(name) ? `Nobody has the username @${name}` : 'Type an account id (MAVO-…) or a @username');
    }
    await api.groupAddMember(chat.chatId, id);
    toast(`${senderName(id)} added`);
    setText('');
    await onChanged();
  });
  return (
    <form class="inline-form" onSubmit={(e) => (e.preventDefault(), void add())}>
      <Field label={chat.isChannel ? 'Add a subscriber' : 'Add a member'}>
        <input value={text} onInput={(e) => setText(val(e))} placeholder="MAVO-… or @username" spellcheck={false} />
      </Field>
      <button type="submit" class="btn primary" disabled={!text.trim() || busy}>{busy ? <Spinner /> : <Icon name="plus" size={16} />} Add</button>
      <ErrorLine text={error} />
    </form>
  );
}

function MemberRow({ chat, own, member, actions, onChanged, state }: { chat: ChatListItem; own: string; member: string; actions: MemberActions; onChanged: () => Promise<void>; state: 'online' | 'typing' | null }) {
  const [asking, setAsking] = useState<'remove' | 'ban' | null>(null);
  const [busy, setBusy] = useState(false);
  const role = roleOf(chat, member);
  const name = senderName(member);
  const run = async (f: () => Promise<unknown>, done: string) => {
    setBusy(true);
    const r = await attempt(f);
    setBusy(false);
    setAsking(null);
    if (r !== undefined) {
      toast(done);
      await onChanged();
    }
  };
  const setRole = (next: SettableRole) => void run(() => api.groupSetRole(chat.chatId, member, next), `${name} is now ${roleLabel(next, chat.isChannel).toLowerCase()}`);
  return (
    <li class="member-row" aria-label={`${name}, ${roleLabel(role, chat.isChannel)}${state ? `, ${state}` : ''}`}>
      <Avatar id={member} name={name} size={36} />
      <span class="member-main">
        <span class="member-name">
          {name}{member === own ? <span class="muted"> (you)</span> : null}
          {state && <span class="online-dot" role="img" aria-label="online" />}
          {state === 'typing' && <span class="member-state"> typing…</span>}
        </span>
        <span class="muted small mono" title={member}>{shortId(member)}</span>
      </span>
      {asking ? (
        <span class="member-confirm" role="group" aria-label={`${asking === 'ban' ? 'Ban' : 'Remove'} ${name}`}>
          <span class="small">{asking === 'ban' ? `Ban ${name}? They are removed and cannot come back until unbanned.` : `Remove ${name}?`}</span>
          <button type="button" class="btn small" onClick={() => setAsking(null)}>Cancel</button>
          <button type="button" class="btn small danger" disabled={busy} onClick={() => void run(
            () => (asking === 'ban' ? api.groupBanMember(chat.chatId, member) : api.groupRemoveMember(chat.chatId, member)),
            asking === 'ban' ? `${name} is banned` : `${name} removed`,
          )}>{busy ? <Spinner /> : null} {asking === 'ban' ? 'Ban' : 'Remove'}</button>
        </span>
      ) : (
        <span class="member-tools">
          {actions.roles.length > 0 ? (
            <select aria-label={`Role of ${name}`} value={role} disabled={busy} onChange={(e) => setRole(val(e) as SettableRole)}>
              {!actions.roles.includes(role as SettableRole) && <option value={role}>{roleLabel(role, chat.isChannel)}</option>}
              {actions.roles.map((r) => <option value={r}>{roleLabel(r, chat.isChannel)}</option>)}
            </select>
          ) : (
            <span class={`tag role-${role}`}>{roleLabel(role, chat.isChannel)}</span>
          )}
          {actions.remove && <button type="button" class="btn small" aria-label={`Remove ${name}`} onClick={() => setAsking('remove')}>Remove</button>}
          {actions.ban && <button type="button" class="btn small danger" aria-label={`Ban ${name}`} onClick={() => setAsking('ban')}>Ban</button>}
        </span>
      )}
    </li>
  );
}

function BannedPanel({ chat, own, onChanged }: { chat: ChatListItem; own: string; onChanged: () => Promise<void> }) {
  const [banned, setBanned] = useState<string[]>(chat.banned);
  useEffect(() => {
    void api.groupBanned(chat.chatId).then((b) => (setBanned(b), learnNames(b))).catch(() => undefined);
  }, [chat.chatId, chat.banned.join(',')]);
  if (banned.length === 0) return <p class="muted pad">Nobody is banned. A banned person is removed and cannot be added or let in again until unbanned.</p>;
  return (
    <ul class="member-list" aria-label="Banned">
      {banned.map((m) => (
        <li class="member-row">
          <Avatar id={m} name={senderName(m)} size={36} />
          <span class="member-main">
            <span class="member-name">{senderName(m)}</span>
            <span class="muted small mono" title={m}>{shortId(m)}</span>
          </span>
          {mayUnban(chat, own) && (
            <button type="button" class="btn small" aria-label={`Unban ${senderName(m)}`} onClick={() => void attempt(async () => {
              await api.groupUnbanMember(chat.chatId, m);
              toast(`${senderName(m)} is no longer banned; add them again to let them back in`);
              await onChanged();
            })}>Unban</button>
          )}
        </li>
      ))}
    </ul>
  );
}

function SettingsPanel({ chat, own, onChanged }: { chat: ChatListItem; own: string; onChanged: () => Promise<void> }) {
  return (
    <div class="settings-stack">
      {mayEditInfo(chat, own) && <ProfileCard chat={chat} onChanged={onChanged} />}
      {mayEditInfo(chat, own) && <UsernameCard chat={chat} onChanged={onChanged} />}
      {maySetPerms(chat, own) && <PermsCard chat={chat} onChanged={onChanged} />}
    </div>
  );
}

function ProfileCard({ chat, onChanged }: { chat: ChatListItem; onChanged: () => Promise<void> }) {
  const [name, setName] = useState(chat.name ?? '');
  const [descr, setDescr] = useState(chat.descr ?? '');
  const [doing, setDoing] = useState<'text' | 'picture'>('text');
  const { busy: running, error, setError, run } = useRun();
  const busy = running ? doing : null;
  const changed = name.trim() !== (chat.name ?? '') || descr !== (chat.descr ?? '');
  const save = () => {
    if (!name.trim()) return setError('A name is needed');
    setDoing('text');
    return run(async () => {
      if (name.trim() !== (chat.name ?? '')) await api.groupRename(chat.chatId, name.trim());
      if (descr !== (chat.descr ?? '')) await api.groupSetDescr(chat.chatId, descr);
      toast('Saved');
      await onChanged();
    });
  };
  const picture = (f: File | undefined) => {
    if (!f) return;
    setDoing('picture');
    return run(async () => {
      await api.groupSetAvatar(chat.chatId, new Uint8Array(await f.arrayBuffer()));
      toast('Picture changed');
      await onChanged();
    });
  };
  return (
    <section class="card" aria-label="Name, description and picture">
      <h3>Name, description and picture</h3>
      <div class="profile-card">
        <label class="avatar-pick" title="Change picture">
          <Avatar id={chat.chatId} name={chat.name ?? ''} src={chat.avatar} size={64} />
          <span class="avatar-edit" aria-hidden="true">{busy === 'picture' ? <Spinner /> : <Icon name="image" size={14} />}</span>
          <input type="file" accept="image/*" class="visually-hidden" aria-label="Change picture" onChange={(e) => void picture((e.target as HTMLInputElement).files?.[0])} />
        </label>
        <form class="grow" onSubmit={(e) => (e.preventDefault(), void save())}>
          <Field label="Name"><input value={name} maxLength={128} onInput={(e) => setName(val(e))} /></Field>
          <Field label="Description" hint="Everyone in it sees the description.">
            <textarea rows={3} value={descr} maxLength={1000} onInput={(e) => setDescr(val(e))} />
          </Field>
          <button type="submit" class="btn primary" disabled={!changed || busy !== null}>{busy === 'text' ? <Spinner /> : null} Save</button>
        </form>
      </div>
      <ErrorLine text={error} />
    </section>
  );
}

function UsernameCard({ chat, onChanged }: { chat: ChatListItem; onChanged: () => Promise<void> }) {
  const [name, setName] = useState(chat.username ?? '');
  const { busy, error, setError, run } = useRun();
  const clean = cleanUsername(name);
  const invalid = clean && !USERNAME_RULE.test(clean) ? '5 to 32 letters, digits or _' : null;
  const claim = () => run(async () => {
    if (!clean || invalid) return;
    if (!(await api.groupSetUsername(chat.chatId, clean))) return setError(`@${clean} is taken`);
    toast(`Others find it as @${clean}`);
    await onChanged();
  });
  return (
    <section class="card" aria-label="Public username">
      <h3>Public username</h3>
      <p class="muted small">With a username, anyone can find this {chat.isChannel ? 'channel' : 'group'} and ask to join; an admin's device lets them in unless they are banned.</p>
      <form class="inline-form" onSubmit={(e) => (e.preventDefault(), void claim())}>
        <Field label="Username" error={invalid}>
          <input value={name} onInput={(e) => setName(val(e))} placeholder="trail_news" spellcheck={false} aria-invalid={!!invalid} />
        </Field>
        <button type="submit" class="btn" disabled={!clean || !!invalid || busy || clean === (chat.username ?? '')}>{busy ? <Spinner /> : null} Set username</button>
      </form>
      <ErrorLine text={error} />
    </section>
  );
}

type Tri = 'members' | 'admins';
const FLAGS: [keyof Omit<Perms, 'slow'>, string, boolean, boolean][] = [
  // field, label, what "unset" means for members, shown in channels
  ['send', 'Who can send messages', true, false],
  ['add', 'Who can add members', false, true],
  ['pin', 'Who can pin messages', false, false],
  ['info', 'Who can change the name, picture and username', false, true],
];

function PermsCard({ chat, onChanged }: { chat: ChatListItem; onChanged: () => Promise<void> }) {
  const [perms, setPerms] = useState<Perms>(readPerms(chat.perms));
  const { busy, error, run } = useRun();
  const stored = writePerms(readPerms(chat.perms));
  const save = () => run(async () => {
    await api.groupSetPerms(chat.chatId, writePerms(perms));
    toast('Permissions saved');
    await onChanged();
  });
  const who = (k: keyof Omit<Perms, 'slow'>, unsetMeansMembers: boolean): Tri => (perms[k] ?? unsetMeansMembers) ? 'members' : 'admins';
  return (
    <section class="card" aria-label="Permissions">
      <h3>Permissions</h3>
      {FLAGS.filter(([, , , inChannel]) => inChannel || !chat.isChannel).map(([k, label, unset]) => (
        <div class="perm-row">
          <span id={`perm-${k}`}>{label}</span>
          <div class="seg" role="radiogroup" aria-labelledby={`perm-${k}`}>
            {(['members', 'admins'] as Tri[]).map((t) => (
              <button type="button" role="radio" aria-checked={who(k, unset) === t} class={who(k, unset) === t ? 'on' : ''} onClick={() => setPerms({ ...perms, [k]: t === 'members' })}>
                {t === 'members' ? (chat.isChannel ? 'Everybody' : 'All members') : k === 'add' ? 'Moderators and up' : 'Admins'}
              </button>
            ))}
          </div>
        </div>
      ))}
      {!chat.isChannel && (
        <Field label="Slow mode" hint="How long members below admin wait between messages.">
          <select value={String(perms.slow)} onChange={(e) => setPerms({ ...perms, slow: Number(val(e)) })}>
            {SLOW_CHOICES.map(([secs, label]) => <option value={String(secs)}>{label}</option>)}
            {!SLOW_CHOICES.some(([secs]) => secs === perms.slow) && <option value={String(perms.slow)}>{perms.slow} seconds</option>}
          </select>
        </Field>
      )}
      <button type="button" class="btn primary" disabled={busy || writePerms(perms) === stored} onClick={() => void save()}>{busy ? <Spinner /> : null} Save permissions</button>
      <ErrorLine text={error} />
    </section>
  );
}
