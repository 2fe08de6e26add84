// Calls, screen sharing, link previews and GIFs: the commands, and the page's record of
// the calls going on, kept from the call events that pass through the chats.
import { invoke, listen } from './bridge';
import { base64Bytes } from './format';
import type { ChatEventPayload } from './types';

export interface CallInvite { call_id: string; room: string; key: string; media: string }
export interface CallToken { token: string; url: string }
export interface LinkCard { url: string; title: string; description: string; image: string; domain: string }
export interface GifEntry { id: string; preview: string; fullUrl: string; width: number; height: number }

export const mediaApi = {
  callInvite: (chatId: string, media: string) => invoke<CallInvite>('call_invite', { chatId, media }),
  callAccept: (chatId: string, callId: string) => invoke<null>('call_accept', { chatId, callId }),
  callDecline: (chatId: string, callId: string, reason: string) => invoke<null>('call_decline', { chatId, callId, reason }),
  callEnd: (chatId: string, callId: string) => invoke<null>('call_end', { chatId, callId }),
  callToken: (room: string, name: string | null, screen: boolean) => invoke<CallToken>('call_token', { room, name, screen }),
  screenshareAvailable: () => invoke<boolean>('screenshare_available'),
  screenshareEnsure: () => invoke<null>('screenshare_ensure'),
  screenshareStart: (url: string, token: string, key: string) => invoke<null>('screenshare_start', { url, token, key }),
  screenshareStop: () => invoke<null>('screenshare_stop'),
  linkPreview: (url: string) => invoke<LinkCard | null>('link_preview', { url }),
  gifSearch: (query: string) => invoke<GifEntry[]>('gif_search', { query }),
  /** The GIF's bytes (Base64 from the back end). */
  gifFetch: async (url: string): Promise<Uint8Array> => {
    return base64Bytes(await invoke<string>('gif_fetch', { url }));
  },
};

/** One call as this page sees it. */
export interface CallState {
  chatId: string;
  callId: string;
  room: string;
  key: string;
  media: string;
  /** outgoing: we rang; incoming: they ring; active: both in; ended: shown briefly. */
  phase: 'outgoing' | 'incoming' | 'active' | 'ended';
  peer: string;
  note?: string;
}

type Listener = (c: CallState | null) => void;
let current: CallState | null = null;
const listeners = new Set<Listener>();

export function callState(): CallState | null {
  return current;
}
export function setCall(c: CallState | null): void {
  current = c;
  for (const l of listeners) l(c);
}
export function onCall(l: Listener): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

/** Applies one received chat event to the call record; other events pass by. */
export function applyCallEvent(p: ChatEventPayload): void {
  const e = p.event as unknown as Record<string, unknown>;
  const kind = String(e.kind ?? '');
  if (!kind.startsWith('call_')) return;
  const id = String(e.call_id ?? '');
  if (kind === 'call_invite') {
    // A second ring while one call is going on is declined as busy.
    if (current && current.phase !== 'ended') {
      void mediaApi.callDecline(p.chat_id, id, 'busy').catch(() => undefined);
      return;
    }
    setCall({ chatId: p.chat_id, callId: id, room: String(e.room ?? ''), key: String(e.key ?? ''), media: String(e.media ?? ''), phase: 'incoming', peer: p.from });
    return;
  }
  // Answers count only for the call we know, in its own chat.
  if (!current || current.callId !== id || current.chatId !== p.chat_id) return;
  if (kind === 'call_accept' && current.phase === 'outgoing') setCall({ ...current, phase: 'active' });
  else if (kind === 'call_decline') setCall({ ...current, phase: 'ended', note: String(e.reason ?? '') || 'Declined' });
  else if (kind === 'call_end') setCall({ ...current, phase: 'ended', note: 'Call ended' });
}

let started = false;
/** Starts following the call events once per page. */
export function followCalls(): void {
  if (started) return;
  started = true;
  listen('chat:event', (p) => applyCallEvent(p as ChatEventPayload));
}

const cards = new Map<string, Promise<LinkCard | null>>();
/** One request per link for the life of the page. */
export function cardFor(url: string): Promise<LinkCard | null> {
  let c = cards.get(url);
  if (!c) {
    c = mediaApi.linkPreview(url).catch(() => null);
    cards.set(url, c);
  }
  return c;
}
