// Pure helpers: ids, times, sizes and the JSON columns of stored messages.
import type { HistoryItem, ListLast } from './types';

const ID_RE = /^MAVO-(?:[0-9A-F]{4}-){15}[0-9A-F]{4}$/;

/** Reads an account id as a person may paste it: any case, blanks, or the bare 64 digits. */
export function normalizeAccountId(input: string): string | null {
  const compact = input.replace(/\s+/g, '').toUpperCase();
  const hex = compact.startsWith('MAVO-') ? compact.slice(5).replace(/-/g, '') : compact.replace(/-/g, '');
  if (!/^[0-9A-F]{64}$/.test(hex)) return null;
  const id = 'MAVO-' + hex.match(/.{4}/g)!.join('-');
  return ID_RE.test(id) ? id : null;
}

export function isAccountId(s: string): boolean {
  return ID_RE.test(s);
}

/** "MAVO-1A2B-3C4D…9E8F": enough to tell accounts apart at a glance. */
export function shortId(id: string): string {
  if (!ID_RE.test(id)) return id.length > 24 ? id.slice(0, 12) + '…' + id.slice(-6) : id;
  return id.slice(0, 14) + '…' + id.slice(-4);
}

/** A direct chat's id: both identities in byte order joined by "__". */
export function directChatId(own: string, peer: string): string {
  return compareBytes(own, peer) <= 0 ? `${own}__${peer}` : `${peer}__${own}`;
}

function compareBytes(a: string, b: string): number {
  const ea = new TextEncoder().encode(a);
  const eb = new TextEncoder().encode(b);
  const n = Math.min(ea.length, eb.length);
  for (let i = 0; i < n; i++) if (ea[i] !== eb[i]) return ea[i] - eb[i];
  return ea.length - eb.length;
}

export function peerOf(chatId: string, own: string): string {
  if (!chatId.includes('__')) return '';
  return chatId.split('__').find((p) => p !== own) ?? '';
}

/** The label the shell gives a chat's own window. */
export function chatWindowLabel(chatId: string): string {
  return 'chat-' + chatId.replace(/[^A-Za-z0-9_-]/g, '');
}

export function chatIdForLabel(label: string, chatIds: string[]): string | null {
  if (!label.startsWith('chat-')) return null;
  return chatIds.find((id) => chatWindowLabel(id) === label) ?? null;
}

const pad = (n: number) => String(n).padStart(2, '0');

export function clock(ts: number): string {
  const d = new Date(ts);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

function startOfDay(ts: number): number {
  const d = new Date(ts);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

/** The time shown beside a chat in the list: a clock today, a weekday this week, else a date. */
export function listTime(ts: number, now = Date.now()): string {
  if (!ts) return '';
  const days = Math.round((startOfDay(now) - startOfDay(ts)) / 86_400_000);
  if (days <= 0) return clock(ts);
  if (days === 1) return 'Yesterday';
  if (days < 7) return WEEKDAYS[new Date(ts).getDay()];
  const d = new Date(ts);
  return new Date(now).getFullYear() === d.getFullYear()
    ? `${d.getDate()} ${MONTHS[d.getMonth()]}`
    : `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}`;
}

/** The separator between days in a chat. */
export function dayLabel(ts: number, now = Date.now()): string {
  const days = Math.round((startOfDay(now) - startOfDay(ts)) / 86_400_000);
  if (days === 0) return 'Today';
  if (days === 1) return 'Yesterday';
  const d = new Date(ts);
  const base = `${WEEKDAYS[d.getDay()]}, ${d.getDate()} ${MONTHS[d.getMonth()]}`;
  return new Date(now).getFullYear() === d.getFullYear() ? base : `${base} ${d.getFullYear()}`;
}

export function sameDay(a: number, b: number): boolean {
  return startOfDay(a) === startOfDay(b);
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB'];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

export function formatDuration(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  return `${Math.floor(s / 60)}:${pad(s % 60)}`;
}

export const TIMER_CHOICES: [number, string][] = [
  [0, 'Off'], [30, '30 seconds'], [300, '5 minutes'], [3600, '1 hour'], [86_400, '1 day'], [604_800, '1 week'],
];
/** The longest timer the engine takes, sent or received (a year). */
export const MAX_TIMER_SECS = 365 * 86_400;

export function timerLabel(secs: number | null): string {
  if (!secs) return 'Off';
  const known = TIMER_CHOICES.find(([s]) => s === secs);
  if (known) return known[1];
  if (secs % 86_400 === 0) return `${secs / 86_400} days`;
  if (secs % 3600 === 0) return `${secs / 3600} hours`;
  if (secs % 60 === 0) return `${secs / 60} minutes`;
  return `${secs} seconds`;
}

export function initials(name: string): string {
  const words = name.replace(/^MAVO-/, '').trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return '?';
  const first = [...words[0]][0] ?? '?';
  const second = words.length > 1 ? [...words[1]][0] ?? '' : '';
  return (first + second).toUpperCase();
}

/** A stable hue per id, so a person keeps their colour everywhere. */
export function hueFor(id: string): number {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (h * 31 + id.charCodeAt(i)) >>> 0;
  return h % 360;
}

// --- the JSON columns of a stored message -------------------------------------------

export interface ReplyRef {
  from: string;
  preview: string;
  to: string;
  /** The quoted message is not on this device: nobody's words are shown. */
  unverified: boolean;
}

export interface FileRef {
  data: string;
  durMs: number;
  mime: string;
  name: string;
  size: number;
  waveform: number[];
}

export interface PollRef {
  anonymous: boolean;
  options: string[];
  question: string;
  votes: Record<string, number>;
}

function parseObject(text: string | null): Record<string, unknown> | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function parseReply(text: string | null): ReplyRef | null {
  const o = parseObject(text);
  return o ? { from: str(o.from), preview: str(o.preview), to: str(o.to), unverified: o.unverified === true || !str(o.from) } : null;
}

export function parseFile(text: string | null): FileRef | null {
  const o = parseObject(text);
  if (!o) return null;
  const waveform = Array.isArray(o.waveform) ? o.waveform.filter((x): x is number => typeof x === 'number') : [];
  return { data: str(o.data), durMs: num(o.durMs), mime: str(o.mime), name: str(o.name), size: num(o.size), waveform };
}

export function parsePoll(text: string | null): PollRef | null {
  const o = parseObject(text);
  if (!o) return null;
  const options = Array.isArray(o.options) ? o.options.map(str) : [];
  const votes: Record<string, number> = {};
  const v = o.votes && typeof o.votes === 'object' ? (o.votes as Record<string, unknown>) : {};
  for (const [k, x] of Object.entries(v)) if (typeof x === 'number') votes[k] = x;
  return { anonymous: o.anonymous === true, options, question: str(o.question), votes };
}

export interface Reaction {
  emoji: string;
  ids: string[];
}

export function parseReactions(text: string): Reaction[] {
  const o = parseObject(text);
  if (!o) return [];
  return Object.entries(o)
    .map(([emoji, ids]) => ({ emoji, ids: Array.isArray(ids) ? ids.filter((x): x is string => typeof x === 'string') : [] }))
    .filter((r) => r.ids.length > 0);
}

export function pollTally(poll: PollRef): number[] {
  const counts = poll.options.map(() => 0);
  for (const option of Object.values(poll.votes)) if (option >= 0 && option < counts.length) counts[option]++;
  return counts;
}

export type MessageKind = 'deleted' | 'image' | 'voice' | 'file' | 'poll' | 'reply' | 'forward' | 'text';

export function messageKind(m: HistoryItem): MessageKind {
  if (m.deleted) return 'deleted';
  if (m.attachment) return 'image';
  if (m.file) {
    const f = parseFile(m.file);
    return f && f.name === '' && f.mime.startsWith('audio/') ? 'voice' : 'file';
  }
  if (m.poll) return 'poll';
  if (m.reply) return 'reply';
  if (m.fwd !== null) return 'forward';
  return 'text';
}

/** One line that stands for a message in the chat list, in search hits and in replies. */
export function previewText(m: HistoryItem): string {
  switch (messageKind(m)) {
    case 'deleted':
      return 'Deleted message';
    case 'image':
      return m.body ? `Photo · ${m.body}` : 'Photo';
    case 'voice':
      return `Voice message · ${formatDuration(parseFile(m.file)?.durMs ?? 0)}`;
    case 'file':
      return `File · ${m.body}`;
    case 'poll':
      return `Poll · ${m.body}`;
    default:
      return m.body.replace(/\s+/g, ' ').trim();
  }
}

/** The list's last message as a history row (what previews and times need). */
export function itemOfLast(l: ListLast): HistoryItem {
  return {
    id: l.id, sender: l.sender, body: l.body, ts: l.ts, edited: false, deleted: l.deleted, reactions: '', fwd: null,
    attachment: l.attachment, reply: null, expires_at: null, poll: l.poll, file: l.file, album: '', mentions: '',
    view_once: false, comments: 0,
  };
}

/** Messages of others newer than the own read mark. */
export function unreadCount(items: HistoryItem[], own: string, readTs: number): number {
  let n = 0;
  for (let i = items.length - 1; i >= 0; i--) {
    const m = items[i];
    if (m.ts <= readTs) break;
    if (m.sender !== own && !m.deleted) n++;
  }
  return n;
}

/** Splits text into plain runs and web links, so links can be opened in the browser. */
export function linkify(text: string): { text: string; href?: string }[] {
  const out: { text: string; href?: string }[] = [];
  const re = /\bhttps?:\/\/[^\s<>"']+[^\s<>"'.,;:!?)\]]/g;
  let last = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > last) out.push({ text: text.slice(last, m.index) });
    out.push({ text: m[0], href: m[0] });
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push({ text: text.slice(last) });
  return out;
}

/** Picks `count` distinct positions of a phrase for the written-down check. */
export function pickCheckPositions(words: number, count: number, random: () => number = Math.random): number[] {
  const all = Array.from({ length: words }, (_, i) => i);
  for (let i = all.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [all[i], all[j]] = [all[j], all[i]];
  }
  return all.slice(0, Math.min(count, words)).sort((a, b) => a - b);
}

/** Splits a pasted phrase into words; numbering like "1." or "1)" is dropped. */
export function splitPhrase(text: string): string[] {
  return text
    .split(/[\s,]+/)
    .map((w) => w.replace(/^\d+[.)]$/, ''))
    .filter(Boolean)
    .map((w) => w.toLowerCase());
}

/** A local "yyyy-mm-ddThh:mm" value of a date-time field, as Unix milliseconds. */
export function localInputToMs(value: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(value);
  if (!m) return null;
  const d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], 0, 0);
  return Number.isNaN(d.getTime()) ? null : d.getTime();
}

export function msToLocalInput(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/**
 * The type a received file's blob is made with. Only audio plays in the page; every other
 * file is plain bytes, so a peer's HTML or SVG can never be opened as a page of ours.
 */
export function safeBlobType(mime: string, playable: boolean): string {
  return playable && /^audio\/[\w.+-]+$/.test(mime) ? mime : 'application/octet-stream';
}

// The back end's texts stay as callers rely on them; the page says the known ones in plain
// words, with what to do. Unknown texts are shown as they are.
const PAGE_TEXTS: [RegExp, string][] = [
  [/ждали host:port|ждали creds@host:port/, 'This link has no server address.'],
  [/ждали method:password|не декодируется метод\/пароль/, 'This link has no readable cipher and password.'],
  [/не декодируется (ссылка|base64)|битый JSON/, 'This link is damaged. Copy it again from where you got it.'],
  [/нет (пароля|uuid|uuid:password|порта)|ждали uuid:password/, 'This link is missing a part it needs (password, user id or port).'],
  [/^peer has no key package published$/, 'This person has not opened Mavo since creating the account. Ask them to open it, then try again.'],
  [/^Время отправки должно быть в будущем\.$/, 'Choose a time in the future.'],
  [/^slow mode: подождите/, 'Slow mode is on in this chat: wait a little before the next message.'],
  [/^Голосовое больше 30 МБ/, 'Voice messages can be 30 MB at most.'],
  [/^Изображение больше 30 МБ/, 'Pictures can be 30 MB at most. Make it smaller, then send it.'],
  [/^На этом устройстве уже есть другой аккаунт/, 'Another account is on this device. Log out of it (or delete it) first, then restore.'],
  [/^Сервер недоступен — удаление не выполнено/, 'The server cannot be reached, so the account was not deleted. Try again when you are online.'],
  [/^Сервер отклонил удаление/, 'The server refused to delete the account.'],
  [/^Удалить аккаунт можно только на устройстве с секретной фразой\.$/, 'An account can be deleted only on the device that holds its recovery phrase.'],
  [/^Updater(\.exe)? отсутствует/, 'The Updater program is missing: download the portable version once more.'],
  [/^уже установлена актуальная версия \((.*)\)$/, 'You have the newest version ($1).'],
  [/^файлы уже актуальны$/, 'Your files are already up to date.'],
  [/^(портативное )?обновление не опубликовано$/, 'No portable update is published yet.'],
  [/^манифест недоступен/, 'The update server cannot be reached. Try again later.'],
  [/^папка установки только для чтения/, 'Mavo’s folder is read-only. Move Mavo to an ordinary folder (not Program Files), then try again.'],
  [/^not a relay address/, 'That is not a relay address. It starts with https:// (or http://) and names a server.'],
  [/^app-lock is not enabled in this build$/, 'The app lock is not switched on in this installation.'],
];

export function pageText(text: string): string {
  for (const [re, plain] of PAGE_TEXTS) {
    const m = re.exec(text);
    if (m) return plain.replace('$1', m[1] ?? '');
  }
  return text;
}

/** Standard Base64 text as bytes. */
export function base64Bytes(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

/** The bytes and type of a picture held as a Base64 data address; null when it holds none. */
export function dataUrlBytes(src: string): { mime: string; bytes: Uint8Array } | null {
  const m = /^data:([^;,]*);base64,(.+)$/s.exec(src);
  if (!m) return null;
  try {
    return { mime: m[1] || 'application/octet-stream', bytes: base64Bytes(m[2]) };
  } catch {
    return null;
  }
}

const PICTURE_EXT: Record<string, string> = { 'image/jpeg': 'jpg', 'image/png': 'png', 'image/webp': 'webp', 'image/gif': 'gif', 'image/svg+xml': 'svg', 'image/avif': 'avif' };

/** "mavo-2026-12-16-0930-1a2b3c4d.jpg": when it was sent, and a piece of the message id, so
 *  that two pictures of one minute do not overwrite each other. */
export function pictureName(m: { id: string; ts: number }, mime: string): string {
  const d = new Date(m.ts);
  const p = (n: number) => String(n).padStart(2, '0');
  const tag = m.id.replace(/[^0-9a-zA-Z]/g, '').slice(0, 8) || 'photo';
  return `mavo-${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}-${tag}.${PICTURE_EXT[mime] ?? 'jpg'}`;
}

/** Device names the program gives itself, in the page's words. */
export function deviceName(name: string): string {
  return name === 'Mavo для ПК' ? 'Mavo on Linux' : name === 'Привязанное устройство' ? 'Linked device' : name;
}
