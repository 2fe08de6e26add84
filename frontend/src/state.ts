// How the page's copy of a chat follows the events the back end pushes. The back end's
// history stays the truth: an open chat is read again shortly after each event.
import type { ChatEvent, HistoryItem } from './types';
import { parsePoll } from './format';

const s = (v: unknown) => (typeof v === 'string' ? v : '');
const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function blankItem(id: string, sender: string, ts: number): HistoryItem {
  return {
    id, sender, body: '', ts, edited: false, deleted: false, reactions: '', fwd: null, attachment: null,
    reply: null, expires_at: null, poll: null, file: null, album: '', mentions: '', view_once: false, comments: 0,
  };
}

/** The kinds that add a message row. */
export const MESSAGE_KINDS = new Set(['text', 'image', 'forward', 'reply', 'file', 'poll', 'buttons']);

/** The new row an event adds, or null when it adds none. */
export function itemFromEvent(from: string, e: ChatEvent, ts: number): HistoryItem | null {
  if (!MESSAGE_KINDS.has(e.kind)) return null;
  const m = blankItem(s(e.id), from, ts);
  switch (e.kind) {
    case 'text':
    case 'buttons':
      m.body = s(e.text);
      if (e.kind === 'text' && Array.isArray(e.mentions)) m.mentions = (e.mentions as unknown[]).slice(0, 256).map(s).join(',');
      break;
    case 'image':
      m.body = s(e.caption);
      m.attachment = `data:${s(e.mime)};base64,${s(e.data)}`;
      m.album = s(e.album);
      m.view_once = e.view_once === true;
      break;
    case 'forward':
      m.body = s(e.text);
      m.fwd = typeof e.from === 'string' ? e.from : '';
      break;
    case 'reply':
      m.body = s(e.text);
      m.reply = JSON.stringify({ from: s(e.reply_from), preview: s(e.reply_preview), to: s(e.reply_to) });
      break;
    case 'file':
      m.body = s(e.name);
      m.file = JSON.stringify({
        data: s(e.data), durMs: n(e.dur_ms), mime: s(e.mime), name: s(e.name), size: n(e.size),
        waveform: Array.isArray(e.waveform) ? e.waveform : [],
      });
      break;
    case 'poll':
      m.body = s(e.question);
      m.poll = JSON.stringify({ anonymous: e.anonymous === true, options: Array.isArray(e.options) ? e.options : [], question: s(e.question), votes: {} });
      break;
  }
  return m.id ? m : null;
}

function reactionsWith(text: string, emoji: string, who: string, add: boolean): string {
  let obj: Record<string, string[]> = {};
  try {
    const v = text ? JSON.parse(text) : {};
    if (v && typeof v === 'object' && !Array.isArray(v)) obj = v;
  } catch {
    return text;
  }
  const list = (Array.isArray(obj[emoji]) ? obj[emoji] : []).filter((x) => x !== who);
  if (add) list.push(who);
  const next: Record<string, string[]> = {};
  for (const k of Object.keys({ ...obj, [emoji]: list }).sort()) {
    const v = k === emoji ? list : obj[k];
    if (Array.isArray(v) && v.length > 0) next[k] = v;
  }
  return JSON.stringify(next);
}

/**
 * Applies one event to a chat's rows. Returns the same array when nothing changed, so a
 * caller can skip a render. Authorship of edits and deletes is checked the way a receiver
 * checks it in a chat without admins: only the author's own rows change.
 */
export function applyEvent(items: HistoryItem[], from: string, e: ChatEvent, ts: number): HistoryItem[] {
  const added = itemFromEvent(from, e, ts);
  if (added) {
    if (items.some((m) => m.id === added.id)) return items;
    const next = [...items, added];
    next.sort((a, b) => a.ts - b.ts);
    return next;
  }
  const target = e.kind === 'poll_vote' ? s(e.poll) : s(e.target);
  const i = items.findIndex((m) => m.id === target);
  if (i < 0) return items;
  const m = items[i];
  let changed: HistoryItem | null = null;
  switch (e.kind) {
    case 'edit':
      if (m.sender === from && !m.deleted) changed = { ...m, body: s(e.text), edited: true };
      break;
    case 'delete':
      if (m.sender === from) changed = { ...m, deleted: true, body: '', attachment: null, file: null, poll: null, reply: null };
      break;
    case 'react': {
      const reactions = reactionsWith(m.reactions, s(e.emoji), from, e.add === true);
      if (reactions !== m.reactions) changed = { ...m, reactions };
      break;
    }
    case 'poll_vote': {
      const poll = parsePoll(m.poll);
      if (poll) changed = { ...m, poll: JSON.stringify({ ...poll, votes: { ...poll.votes, [from]: n(e.option) } }) };
      break;
    }
  }
  if (!changed) return items;
  const next = items.slice();
  next[i] = changed;
  return next;
}

export interface ChatMeta {
  pinned: string | null;
  timer: number | null;
}

export function applyMeta(meta: ChatMeta, e: ChatEvent): ChatMeta {
  switch (e.kind) {
    case 'pin':
      return { ...meta, pinned: s(e.target) };
    case 'unpin':
      return { ...meta, pinned: null };
    case 'set_timer':
      return { ...meta, timer: n(e.secs) > 0 ? n(e.secs) : null };
    default:
      return meta;
  }
}

/** The last own message that can still be edited (for the Up key). */
export function lastOwnEditable(items: HistoryItem[], own: string): HistoryItem | null {
  for (let i = items.length - 1; i >= 0; i--) {
    const m = items[i];
    if (m.sender === own && !m.deleted && !m.attachment && !m.file && !m.poll) return m;
  }
  return null;
}

/** Whether an incoming event deserves a pop-up. */
export function wantsNotification(p: { from: string; event: ChatEvent }, own: string): boolean {
  if (p.from === own) return false;
  if (!MESSAGE_KINDS.has(p.event.kind)) return false;
  return !(p.event.kind === 'text' && p.event.silent === true);
}

export function notificationBody(e: ChatEvent): string {
  switch (e.kind) {
    case 'image':
      return s(e.caption) ? `📷 ${s(e.caption)}` : '📷 Photo';
    case 'file':
      return s(e.name) ? `📎 ${s(e.name)}` : '🎤 Voice message';
    case 'poll':
      return `📊 ${s(e.question)}`;
    default:
      return s(e.text).replace(/\s+/g, ' ').trim().slice(0, 140);
  }
}

export interface Button {
  text: string;
  data: string;
}

/**
 * Bot buttons live only in the pushed events (the store keeps a buttons message's text,
 * not its rows), so the page keeps the rows it has seen, by message id.
 */
export function applyButtons(rows: Record<string, Button[][]>, e: ChatEvent): Record<string, Button[][]> {
  const id = e.kind === 'buttons' ? s(e.id) : e.kind === 'edit_buttons' ? s(e.target) : '';
  if (!id || !Array.isArray(e.rows)) return rows;
  const clean = (e.rows as unknown[])
    .filter(Array.isArray)
    .map((row) => (row as unknown[]).filter((b): b is Button => !!b && typeof b === 'object' && typeof (b as Button).text === 'string' && typeof (b as Button).data === 'string').map((b) => ({ text: b.text, data: b.data })))
    .filter((row) => row.length > 0);
  return { ...rows, [id]: clean };
}

/**
 * A chat's rows without their media bytes: enough for the chat list (previews, unread
 * counts) without holding every picture and file of every chat in memory.
 */
export function lighten(items: HistoryItem[]): HistoryItem[] {
  return items.map((m) => {
    if (!m.attachment && !m.file) return m;
    let file = m.file;
    if (file) {
      try {
        file = JSON.stringify({ ...JSON.parse(file), data: '' });
      } catch {
        /* an unreadable column stays as it is */
      }
    }
    return { ...m, attachment: m.attachment ? 'data:,' : null, file };
  });
}
