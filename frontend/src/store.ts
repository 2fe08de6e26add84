// The page's state: one small observable object, read by components through useStore.
import { useEffect, useState } from 'preact/hooks';
import { api, events } from './api';
import { CommandError, errorText, type Unlisten } from './bridge';
import { itemOfLast, pageText, peerOf, shortId, unreadCount } from './format';
import { GROUP_EVENT_KINDS } from './group';
import { applyButtons, applyEvent, applyMeta, type Button, type ChatMeta, lighten, notificationBody, wantsNotification } from './state';
import type { AccountProfile, ChatEventPayload, ChatListItem, HistoryItem, Presence } from './types';

export const SAVED = 'saved';

export interface Toast {
  id: number;
  text: string;
  error?: boolean;
}

/** A text on its way out: shown in the chat at once, marked failed with a retry. */
export interface Outgoing {
  key: number;
  text: string;
  replyTo: HistoryItem | null;
  ts: number;
  failed: string | null;
}

export interface State {
  profile: AccountProfile | null;
  chats: ChatListItem[];
  histories: Record<string, HistoryItem[]>;
  meta: Record<string, ChatMeta>;
  buttons: Record<string, Button[][]>;
  readTs: Record<string, number>;
  drafts: Record<string, string>;
  openChat: string | null;
  /** A message to scroll to once its chat shows (from search). */
  jump: { chatId: string; msgId: string } | null;
  toasts: Toast[];
  outbox: Record<string, Outgoing[]>;
  /** Names the user gave people on this account (account id → name). */
  names: Record<string, string>;
  /** Whether the relay answered the last check; false shows the offline banner. */
  online: boolean;
  connecting: string | null;
  focused: boolean;
  /** Display names from the relay's profiles, by account id; a name given here wins. */
  profileNames: Record<string, string>;
  /** The kind of a profile when it is not a person's ("bot", "group", "channel"), by account id. */
  profileKinds: Record<string, string>;
  /** What the open chats' watches last heard of their members, by account id. */
  presence: Record<string, Presence>;
}

const initial: State = {
  profile: null, chats: [], histories: {}, meta: {}, buttons: {}, readTs: {}, drafts: {}, openChat: null, jump: null, toasts: [],
  outbox: {}, online: true, connecting: null, focused: true, names: {}, profileNames: {}, profileKinds: {}, presence: {},
};

let state: State = initial;
const subscribers = new Set<() => void>();

export function getState(): State {
  return state;
}

export function setState(patch: Partial<State> | ((s: State) => Partial<State>)): void {
  const p = typeof patch === 'function' ? patch(state) : patch;
  state = { ...state, ...p };
  subscribers.forEach((f) => f());
}

export function resetState(): void {
  for (const k of Object.keys(typed)) delete typed[k];
  state = { ...initial, toasts: state.toasts };
  subscribers.forEach((f) => f());
}

export function useStore<T>(select: (s: State) => T): T {
  const [, force] = useState(0);
  const value = select(state);
  useEffect(() => {
    let last = select(state);
    const f = () => {
      const next = select(state);
      if (next !== last) {
        last = next;
        force((x) => x + 1);
      }
    };
    subscribers.add(f);
    return () => void subscribers.delete(f);
  }, []);
  return value;
}

let toastSeq = 0;
export function toast(text: string, error = false): void {
  const id = ++toastSeq;
  if (error) text = pageText(text);
  setState((s) => ({ toasts: [...s.toasts, { id, text, error }] }));
  setTimeout(() => setState((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) })), error ? 7000 : 3500);
}

/** Runs a command and shows the back end's error text when it fails. */
export async function attempt<T>(f: () => Promise<T>): Promise<T | undefined> {
  try {
    return await f();
  } catch (e) {
    toast(errorText(e), true);
    return undefined;
  }
}

// --- names -------------------------------------------------------------------------

export function chatTitle(chatId: string, s: State = state): string {
  if (chatId === SAVED) return 'Saved messages';
  const c = s.chats.find((x) => x.chatId === chatId);
  if (c?.name) return c.name;
  const own = s.profile?.mavoId ?? '';
  const peer = peerOf(chatId, own);
  return peer ? personName(peer, s) : shortId(chatId);
}

function personName(id: string, s: State): string {
  return s.names[id] || s.profileNames[id] || shortId(id);
}

const asked = new Set<string>();
/** Fetches the display names of the peers of one-to-one chats, once per id. */
export function learnNames(ids: string[]): void {
  for (const id of ids) {
    if (!id || asked.has(id)) continue;
    asked.add(id);
    void api.userProfile(id).then((p) => {
      const name = p?.display.trim();
      if (name) setState((s) => ({ profileNames: { ...s.profileNames, [id]: name } }));
      if (p && p.kind && p.kind !== 'user') setState((s) => ({ profileKinds: { ...s.profileKinds, [id]: p.kind } }));
    }).catch(() => asked.delete(id));
  }
}

export function senderName(id: string, s: State = state): string {
  if (s.profile && id === s.profile.mavoId) return s.profile.displayName || 'You';
  return personName(id, s);
}

const NAMES_KEY = 'ui:names';

export async function loadNames(): Promise<void> {
  const text = await api.appKvGet(NAMES_KEY).catch(() => null);
  try {
    const v = text ? JSON.parse(text) : {};
    if (v && typeof v === 'object' && !Array.isArray(v)) {
      const names: Record<string, string> = {};
      for (const [k, n] of Object.entries(v)) if (typeof n === 'string' && n.trim()) names[k] = n.trim().slice(0, 64);
      setState({ names });
    }
  } catch {
    /* a damaged value starts over */
  }
}

/** Names a person on this device only; an empty name goes back to the account id. */
export async function setLocalName(id: string, name: string): Promise<void> {
  const names = { ...state.names };
  const n = name.trim().slice(0, 64);
  if (n) names[id] = n;
  else delete names[id];
  await api.appKvSet(NAMES_KEY, JSON.stringify(names));
  setState({ names });
}

// --- relay address ----------------------------------------------------------------

const RELAY_KEY = 'relay';
let chosenRelay: string | null = null;

/** Takes a relay address at once (the loaded account's requests follow it) and keeps it in the account. */
export async function applyRelay(url: string): Promise<void> {
  await api.setRelay(url);
  chosenRelay = url.trim();
  if (!state.profile) return;
  await api.relaySwitch();
  await api.appKvSet(RELAY_KEY, chosenRelay);
}

export function relayAddress(): string | null {
  return chosenRelay;
}

/** At the start of a session: the account's own address, or the one chosen before it existed. */
export async function restoreRelay(): Promise<void> {
  const kept = await api.appKvGet(RELAY_KEY).catch(() => null);
  if (kept) {
    chosenRelay = kept;
    await api.setRelay(kept).catch(() => undefined);
    await api.relaySwitch().catch(() => undefined);
  } else if (chosenRelay) await api.appKvSet(RELAY_KEY, chosenRelay).catch(() => undefined);
}

// --- chats and histories -------------------------------------------------------------

const READ_KEY = 'ui:read';

// The list command comes with groups; until the program has it, the list holds the chats
// this window started, accepted or heard of.
function missingCommand(e: unknown, name: string): boolean {
  return e instanceof CommandError && e.message === `Command ${name} not found`;
}

async function listChats(): Promise<ChatListItem[]> {
  try {
    return await api.chatList();
  } catch (e) {
    if (missingCommand(e, 'chat_list')) return state.chats;
    throw e;
  }
}

/** Adds a chat the list does not show yet (a one-to-one chat unless told otherwise). */
export function knowChat(chatId: string, extra: Partial<ChatListItem> = {}): void {
  if (chatId === SAVED || state.chats.some((c) => c.chatId === chatId)) return;
  const item: ChatListItem = {
    chatId, name: null, isGroup: false, members: [], avatar: null, owner: null, roles: {}, descr: null, username: null,
    perms: null, banned: [], isChannel: false, readAt: 0, ...extra,
  };
  setState((s) => ({ chats: [...s.chats, item] }));
}

/** The list comes from the store at once; the histories follow behind it. */
export async function loadChats(): Promise<void> {
  const chats = await listChats();
  // A chat the program counts as read is read here too, whatever this page last saved.
  setState((s) => {
    const readTs = { ...s.readTs };
    for (const c of chats) if (c.unread === 0 && c.last && (readTs[c.chatId] ?? 0) < c.last.ts) readTs[c.chatId] = c.last.ts;
    return { chats, readTs };
  });
  updateBadge();
  const own = state.profile?.mavoId ?? '';
  learnNames(chats.filter((c) => !c.name).map((c) => peerOf(c.chatId, own)));
  historiesLoaded = loadHistories([SAVED, ...chats.map((c) => c.chatId)]);
}

/** Resolves once the histories of the last loadChats are read. */
export let historiesLoaded: Promise<void> = Promise.resolve();

async function loadHistories(ids: string[]): Promise<void> {
  // A few at a time: every history comes whole, media included.
  const queue = [...ids];
  const worker = async () => {
    for (let id = queue.shift(); id !== undefined; id = queue.shift()) await loadHistory(id).catch(() => undefined);
  };
  await Promise.all([worker(), worker(), worker()]);
  updateBadge();
}

/** The newest message of a chat: from its history once read, else from the list. */
export function lastOf(chatId: string, s: State = state): HistoryItem | undefined {
  const h = s.histories[chatId];
  if (h && h.length) return h[h.length - 1];
  if (h) return undefined;
  const l = s.chats.find((c) => c.chatId === chatId)?.last;
  return l ? itemOfLast(l) : undefined;
}

/** Reads a chat's history; only the chat on screen keeps its media bytes. */
export async function loadHistory(chatId: string): Promise<HistoryItem[]> {
  const items = await api.chatHistory(chatId);
  const kept = chatId === state.openChat || isChatWindow ? items : lighten(items);
  setState((s) => ({ histories: { ...s.histories, [chatId]: kept } }));
  return kept;
}

let isChatWindow = false;
/** A chat's own window shows one chat, whatever the state's open chat says. */
export function setChatWindow(on: boolean): void {
  isChatWindow = on;
}

export async function loadMeta(chatId: string): Promise<void> {
  const [pinned, timer] = await Promise.all([api.chatPinned(chatId), api.chatTimer(chatId)]);
  setState((s) => ({ meta: { ...s.meta, [chatId]: { pinned, timer } } }));
}

export async function loadReadMarks(): Promise<void> {
  const text = await api.appKvGet(READ_KEY).catch(() => null);
  try {
    const v = text ? JSON.parse(text) : {};
    if (v && typeof v === 'object') setState({ readTs: v });
  } catch {
    /* a damaged value starts over */
  }
}

let readTimer: ReturnType<typeof setTimeout> | undefined;
export function markRead(chatId: string): void {
  const items = state.histories[chatId] ?? [];
  const last = items[items.length - 1];
  if (!last || (state.readTs[chatId] ?? 0) >= last.ts) return;
  setState((s) => ({ readTs: { ...s.readTs, [chatId]: last.ts } }));
  updateBadge();
  const own = state.profile?.mavoId;
  if (chatId !== SAVED && last.sender !== own) void api.chatMarkRead(chatId, last.id).catch(() => undefined);
  clearTimeout(readTimer);
  readTimer = setTimeout(() => void api.appKvSet(READ_KEY, JSON.stringify(state.readTs)).catch(() => undefined), 800);
}

export function unreadOf(chatId: string, s: State = state): number {
  if (!s.histories[chatId]) return s.chats.find((c) => c.chatId === chatId)?.unread ?? 0;
  return unreadCount(s.histories[chatId] ?? [], s.profile?.mavoId ?? '', s.readTs[chatId] ?? 0);
}

export function totalUnread(s: State = state): number {
  return s.chats.reduce((n, c) => n + unreadOf(c.chatId, s), 0);
}

let lastBadge = -1;
function updateBadge(): void {
  const n = totalUnread();
  if (n === lastBadge) return;
  lastBadge = n;
  void api.setAppBadge(n).catch(() => undefined);
}

/** Reads the chat list again (group records change under the page) without the histories. */
export async function refreshChats(): Promise<void> {
  const chats = await listChats();
  setState({ chats });
}

let listTimer: ReturnType<typeof setTimeout> | undefined;
function refreshListSoon(): void {
  clearTimeout(listTimer);
  listTimer = setTimeout(() => void listChats().then((chats) => setState({ chats })).catch(() => undefined), 300);
}

const refetch = new Map<string, ReturnType<typeof setTimeout>>();
function refetchSoon(chatId: string): void {
  clearTimeout(refetch.get(chatId));
  refetch.set(chatId, setTimeout(() => void loadHistory(chatId).catch(() => undefined), 400));
}

/** After an own send: the back end has stored the message, so read it back. */
export function afterSend(chatId: string): void {
  refetchSoon(chatId);
}

let outSeq = 0;
function setOutbox(chatId: string, f: (list: Outgoing[]) => Outgoing[]): void {
  setState((s) => ({ outbox: { ...s.outbox, [chatId]: f(s.outbox[chatId] ?? []) } }));
}

/**
 * Sends a text with the message shown at once as "sending". Once the back end has it, the
 * message joins the history (the read-back replaces it); a failure keeps it, marked, for a retry.
 */
export async function sendOutgoing(chatId: string, out: Omit<Outgoing, 'key' | 'ts' | 'failed'> & { key?: number }, send: (text: string, replyTo: HistoryItem | null) => Promise<string>): Promise<boolean> {
  const key = out.key ?? ++outSeq;
  const item: Outgoing = { key, text: out.text, replyTo: out.replyTo, ts: Date.now(), failed: null };
  setOutbox(chatId, (list) => (list.some((x) => x.key === key) ? list.map((x) => (x.key === key ? item : x)) : [...list, item]));
  try {
    const id = await send(out.text, out.replyTo);
    const own = state.profile?.mavoId ?? '';
    setState((s) => {
      const h = s.histories[chatId] ?? [];
      const shown: HistoryItem = {
        id, sender: own, body: out.text, ts: item.ts, edited: false, deleted: false, reactions: '', fwd: null, attachment: null,
        reply: out.replyTo ? JSON.stringify({ to: out.replyTo.id, preview: out.replyTo.body.slice(0, 120), from: out.replyTo.sender }) : null,
        expires_at: null, poll: null, file: null, album: '', mentions: '', view_once: false, comments: 0,
      };
      return {
        histories: { ...s.histories, [chatId]: h.some((m) => m.id === id) ? h : [...h, shown] },
        outbox: { ...s.outbox, [chatId]: (s.outbox[chatId] ?? []).filter((x) => x.key !== key) },
      };
    });
    return true;
  } catch (e) {
    setOutbox(chatId, (list) => list.map((x) => (x.key === key ? { ...x, failed: errorText(e) } : x)));
    return false;
  }
}

export function dropOutgoing(chatId: string, key: number): void {
  setOutbox(chatId, (list) => list.filter((x) => x.key !== key));
}

export function onChatEvent(p: ChatEventPayload): void {
  const chatId = p.chat_id;
  setState((s) => ({
    histories: { ...s.histories, [chatId]: applyEvent(s.histories[chatId] ?? [], p.from, p.event, Date.now()) },
    meta: s.meta[chatId] ? { ...s.meta, [chatId]: applyMeta(s.meta[chatId], p.event) } : s.meta,
    buttons: applyButtons(s.buttons, p.event),
  }));
  if (p.event.kind === 'read' && p.from !== state.profile?.mavoId) showPeerRead(chatId, String(p.event.id ?? ''));
  // A new chat, or a read marker (the list carries how far the peer has read).
  if ((!state.chats.some((c) => c.chatId === chatId) && chatId !== SAVED) || p.event.kind === 'read' || GROUP_EVENT_KINDS.has(p.event.kind)) {
    knowChat(chatId);
    refreshListSoon();
  }
  refetchSoon(chatId);
  const viewing = state.openChat === chatId && state.focused;
  if (viewing) markRead(chatId);
  updateBadge();
  if (!viewing && state.profile && wantsNotification(p, state.profile.mavoId)) void notify(p);
}

// The peer's read marker names a message: everything up to its time shows as read.
function showPeerRead(chatId: string, msgId: string): void {
  const m = state.histories[chatId]?.find((x) => x.id === msgId);
  if (!m) return;
  setState((s) => ({ chats: s.chats.map((c) => (c.chatId === chatId && c.readAt < m.ts ? { ...c, readAt: m.ts } : c)) }));
}

async function notify(p: ChatEventPayload): Promise<void> {
  if (await api.notificationSuppressed().catch(() => false)) return;
  const own = state.profile?.mavoId ?? '';
  const mentions = Array.isArray(p.event.mentions) ? (p.event.mentions as unknown[]) : [];
  await api
    .notifPush({
      title: chatTitle(p.chat_id), body: notificationBody(p.event), avatar: null, color: 'accent', kind: p.event.kind,
      mentioned: mentions.includes(own), chatId: p.chat_id, position: 'br', count: unreadOf(p.chat_id),
    })
    .catch(() => undefined);
  void api.flashTaskbar().catch(() => undefined);
}

export function subscribeBackend(): Unlisten {
  const offs = [
    events.chatEvent(onChatEvent),
    events.chatOpened((p) => {
      knowChat(p.chat_id, { name: p.name, isGroup: p.is_group, members: p.members, owner: p.owner, roles: p.roles ?? {}, isChannel: p.is_channel });
      void listChats().then((chats) => setState({ chats })).catch(() => undefined);
      void loadHistory(p.chat_id).catch(() => undefined);
      toast(`New chat: ${p.name ?? chatTitle(p.chat_id)}`);
    }),
    events.chatClosed((p) => {
      setState((s) => ({ chats: s.chats.filter((c) => c.chatId !== p.chat_id), openChat: s.openChat === p.chat_id ? null : s.openChat }));
      toast(`You are no longer in ${chatTitle(p.chat_id)}`);
    }),
    events.newLogin((p) => toast(`New device linked: ${p.deviceName || p.deviceId.slice(0, 12)}`)),
    events.notifOpen((chatId) => setState({ openChat: chatId })),
    events.windowVisible((v) => setState({ focused: v })),
    events.autoconnectProgress((label) => void watchConnecting(label)),
  ];
  return () => offs.forEach((f) => f());
}

// Bring-up says which route it tries but not when it is done: the bar goes once the relay
// answers, or after the longest a route takes.
let connectingSeq = 0;
async function watchConnecting(label: string): Promise<void> {
  const seq = ++connectingSeq;
  setState({ connecting: label === 'direct' ? 'the relay' : label });
  let answered = false;
  for (let waited = 0; waited < 16_000 && seq === connectingSeq; waited += 2000) {
    await new Promise((r) => setTimeout(r, 2000));
    if (seq !== connectingSeq) return;
    if ((answered = await api.checkConnection().catch(() => false))) break;
  }
  if (seq === connectingSeq) setState({ connecting: null, online: answered });
}

// --- drafts ------------------------------------------------------------------------

const draftTimers = new Map<string, ReturnType<typeof setTimeout>>();
const typed: Record<string, string> = {};

/** The draft as last typed, before the list and the relay have caught up with it. */
export function getDraft(chatId: string): string {
  return typed[chatId] ?? state.drafts[chatId] ?? '';
}

// Typing changes no state at once (the list would redraw on every key): the list shows the
// draft after a pause, and the relay gets it after a longer one.
export function setDraft(chatId: string, text: string): void {
  if (getDraft(chatId) === text) return;
  typed[chatId] = text;
  clearTimeout(draftTimers.get(chatId));
  draftTimers.set(chatId, setTimeout(() => {
    setState((s) => ({ drafts: { ...s.drafts, [chatId]: text } }));
    void api.draftPush(chatId, text, Date.now()).catch(() => undefined);
  }, 1200));
}

export async function pullDrafts(): Promise<void> {
  const drafts = await api.draftPull().catch(() => []);
  const newest: Record<string, { text: string; ts: number }> = {};
  for (const d of drafts) if (!newest[d.chatId] || newest[d.chatId].ts <= d.ts) newest[d.chatId] = d;
  setState((s) => {
    const next = { ...s.drafts };
    for (const [id, d] of Object.entries(newest)) if (!next[id] && typed[id] === undefined) next[id] = d.text;
    return { drafts: next };
  });
}

/** Newest activity first; chats without messages keep the list's order at the end. */
export function sortedChats(s: State): ChatListItem[] {
  const lastTs = (id: string) => lastOf(id, s)?.ts ?? 0;
  return s.chats
    .map((c, i) => ({ c, i, t: lastTs(c.chatId) }))
    .sort((a, b) => b.t - a.t || a.i - b.i)
    .map((x) => x.c);
}
