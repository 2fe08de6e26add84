// What a group's record lets this account do. The program checks every rule again (and so
// does every receiving device); the page only offers what would pass.
import type { ChannelComment, ChatListItem, HistoryItem } from './types';

export type Role = 'owner' | 'admin' | 'moderator' | 'member';
export const SETTABLE_ROLES = ['admin', 'moderator', 'member'] as const;
export type SettableRole = (typeof SETTABLE_ROLES)[number];

type Record_ = Pick<ChatListItem, 'owner' | 'roles' | 'perms' | 'isChannel' | 'banned'>;

export function rank(role: string): number {
  return role === 'owner' ? 3 : role === 'admin' ? 2 : role === 'moderator' ? 1 : 0;
}

export function roleOf(chat: Record_, id: string): string {
  if (chat.owner && chat.owner === id) return 'owner';
  return chat.roles[id] ?? 'member';
}

export function roleLabel(role: string, channel: boolean): string {
  switch (role) {
    case 'owner':
      return 'Owner';
    case 'admin':
      return 'Admin';
    case 'moderator':
      return 'Moderator';
    default:
      return channel ? 'Subscriber' : 'Member';
  }
}

export interface Perms {
  send: boolean | null;
  add: boolean | null;
  pin: boolean | null;
  info: boolean | null;
  slow: number;
}

export const DEFAULT_PERMS: Perms = { send: null, add: null, pin: null, info: null, slow: 0 };

const flag = (v: unknown) => (typeof v === 'boolean' ? v : null);

/** The perms column as the program reads it; anything it would not read gives the default. */
export function readPerms(text: string | null): Perms {
  if (!text) return { ...DEFAULT_PERMS };
  try {
    const v = JSON.parse(text);
    if (Array.isArray(v) && v.length === 5) {
      const slow = Number.isInteger(v[4]) && v[4] >= 0 ? v[4] : 0;
      return { send: flag(v[0]), add: flag(v[1]), pin: flag(v[2]), info: flag(v[3]), slow };
    }
    if (v && typeof v === 'object' && !Array.isArray(v)) {
      const slow = Number.isInteger(v.slow) && v.slow >= 0 ? v.slow : 0;
      return { send: flag(v.send), add: flag(v.add), pin: flag(v.pin), info: flag(v.info), slow };
    }
  } catch {
    /* unreadable: the default record */
  }
  return { ...DEFAULT_PERMS };
}

/** The record as "group_set_perms" takes it: unset fields stay out. */
export function writePerms(p: Perms): string {
  const out: Record<string, boolean | number> = {};
  for (const k of ['send', 'add', 'pin', 'info'] as const) if (p[k] !== null) out[k] = p[k]!;
  out.slow = Math.max(0, Math.floor(p.slow));
  return JSON.stringify(out);
}

export const SLOW_CHOICES: [number, string][] = [
  [0, 'Off'], [10, '10 seconds'], [30, '30 seconds'], [60, '1 minute'], [300, '5 minutes'], [900, '15 minutes'], [3600, '1 hour'],
];

export interface MemberActions {
  roles: SettableRole[];
  remove: boolean;
  ban: boolean;
}

/** What the own account may do to one member: only ranks strictly below its own. */
export function memberActions(chat: Record_, own: string, member: string): MemberActions {
  const mine = rank(roleOf(chat, own));
  const current = roleOf(chat, member);
  const below = rank(current) < mine && member !== own;
  const roles = current === 'owner' || !below ? [] : SETTABLE_ROLES.filter((r) => rank(r) < mine);
  return { roles, remove: below, ban: below };
}

export const mayAdd = (chat: Record_, own: string) => rank(roleOf(chat, own)) >= 1 || readPerms(chat.perms).add === true;
export const mayUnban = (chat: Record_, own: string) => rank(roleOf(chat, own)) >= 1;
export const mayEditInfo = (chat: Record_, own: string) => rank(roleOf(chat, own)) >= 2 || readPerms(chat.perms).info === true;
export const maySetPerms = (chat: Record_, own: string) => rank(roleOf(chat, own)) >= 2;

/** Whether the composer may send here (a group or channel; direct chats always may). */
export function mayPost(chat: Record_ | undefined, own: string): boolean {
  if (!chat?.owner) return true;
  const mine = rank(roleOf(chat, own));
  if (chat.isChannel || readPerms(chat.perms).send === false) return mine >= 2;
  return true;
}

/** Readers apply an author's edits; a deletion by its author or by a moderator and above. */
export const mayEditComment = (own: string, author: string) => own === author;
export const mayDeleteComment = (chat: Record_, own: string, author: string) => own === author || rank(roleOf(chat, own)) >= 1;

export const SYSTEM_SENDER = 'mavo:system';

/** The line a system message shows ("joined:<id>", "left:<id>"), or null for any other row. */
export function systemLine(m: Pick<HistoryItem, 'sender' | 'body'>, name: (id: string) => string): string | null {
  if (m.sender !== SYSTEM_SENDER) return null;
  const at = m.body.indexOf(':');
  const what = at < 0 ? m.body : m.body.slice(0, at);
  const who = at < 0 ? '' : m.body.slice(at + 1);
  if (what === 'joined' && who) return `${name(who)} joined the group`;
  if (what === 'left' && who) return `${name(who)} left the group`;
  return m.body;
}

/** Group events that change the record the chat list shows. */
export const GROUP_EVENT_KINDS = new Set(['set_group_name', 'set_group_avatar', 'set_group_descr', 'set_group_username', 'set_perms', 'set_ban', 'set_role', 'set_owner', 'leave']);

/** A public username as a group or channel claims it: the name the person typed, without "@". */
export function cleanUsername(text: string): string {
  return text.trim().replace(/^@+/, '');
}

export const USERNAME_RULE = /^[A-Za-z0-9_]{5,32}$/;

/** Account ids typed into a member field: one per line, comma or space; repeats dropped. */
export function memberIdsOf(text: string, normalize: (s: string) => string | null): { ids: string[]; bad: string[] } {
  const ids: string[] = [];
  const bad: string[] = [];
  for (const part of text.split(/[\s,;]+/).filter(Boolean)) {
    const id = normalize(part);
    if (!id) bad.push(part);
    else if (!ids.includes(id)) ids.push(id);
  }
  return { ids, bad };
}

/** A post's own id list, without own posts and deleted ones: what "channel_view" reports. */
export function viewablePosts(items: HistoryItem[], own: string): string[] {
  return items.filter((m) => m.sender !== own && m.sender !== SYSTEM_SENDER && !m.deleted).map((m) => m.id);
}

/**
 * What a reply shows of the comment it answers. The quote in a reply is the writer's own
 * claim; when the answered comment is in the list, its real author and text are shown instead.
 */
export function replyQuote(c: Pick<ChannelComment, 'parent' | 'parent_from' | 'parent_text'>, list: Pick<ChannelComment, 'id' | 'sender' | 'body'>[]): { from: string; text: string; verified: boolean } | null {
  if (!c.parent) return null;
  const p = list.find((x) => x.id === c.parent);
  return p ? { from: p.sender, text: p.body, verified: true } : { from: c.parent_from, text: c.parent_text, verified: false };
}
