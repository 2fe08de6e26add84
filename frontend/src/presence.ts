// Pure rules for reading presence: which accounts a chat's watch asks for, how often it
// may ask, and the words a header or a member list shows.
import type { Presence } from './types';

/** Seconds a watch may wait at the relay; a chat asks again no sooner than this. */
export const WATCH_WAIT_SECS = 25;
/** The relay answers at most this many accounts in one watch. */
export const MAX_WATCHED = 1000;
/** After a failed watch the chat waits longer before it asks again. */
export const WATCH_RETRY_MS = 60_000;

/** The relay's one spelling of an account: 64 lowercase hex digits; null for anything else. */
export function watchKey(id: string): string | null {
  const hex = id.startsWith('MAVO-') ? id.slice(5).replace(/-/g, '') : id;
  return /^[0-9a-fA-F]{64}$/.test(hex) ? hex.toLowerCase() : null;
}

/** The accounts of a chat to watch: others only, each once, at most MAX_WATCHED; with
 *  the way back from the relay's spelling to the page's. */
export function watchList(members: string[], own: string): { keys: string[]; ids: Map<string, string> } {
  const ownKey = watchKey(own);
  const ids = new Map<string, string>();
  for (const m of members) {
    const k = watchKey(m);
    if (!k || k === ownKey || ids.has(k)) continue;
    if (ids.size >= MAX_WATCHED) break;
    ids.set(k, m);
  }
  return { keys: [...ids.keys()], ids };
}

/** The relay's answer under the page's ids; names it was not asked for are dropped. */
export function fromWatch(reply: Record<string, Presence>, ids: Map<string, string>): Record<string, Presence> {
  const out: Record<string, Presence> = {};
  for (const [k, p] of Object.entries(reply)) {
    const id = ids.get(k) ?? ids.get(k.toLowerCase());
    if (id) out[id] = p;
  }
  return out;
}

/** How long to wait before the next watch of a chat that started the last one at `started`. */
export function nextWatchDelay(started: number, now: number, failed: boolean): number {
  const least = failed ? WATCH_RETRY_MS : WATCH_WAIT_SECS * 1000;
  return Math.max(0, started + least - now);
}

/** "Anna is typing…", "Anna and Boris are typing…", "3 people are typing…"; else "2 online"; else "". */
export function groupActivity(online: string[], typing: string[], name: (id: string) => string): string {
  if (typing.length === 1) return `${name(typing[0])} is typing…`;
  if (typing.length === 2) return `${name(typing[0])} and ${name(typing[1])} are typing…`;
  if (typing.length > 2) return `${typing.length} people are typing…`;
  return online.length ? `${online.length} online` : '';
}
