// Presence in a one-to-one chat: online, last seen or typing, as the relay tells it under
// the other person's privacy settings; and our own beat, with whom we are typing to.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import { WATCH_WAIT_SECS, fromWatch, nextWatchDelay, watchList } from '../presence';
import { setState } from '../store';
import type { Presence } from '../types';

const POLL_MS = 15_000;
const TYPING_POLL_MS = 3_000;
const BEAT_MS = 30_000;
const TYPING_BEAT_MS = 4_000;
const TYPING_IDLE_MS = 5_000;

function lastSeenText(ms: number): string {
  if (!ms) return 'last seen a while ago';
  const mins = Math.round((Date.now() - ms) / 60_000);
  if (mins < 1) return 'last seen just now';
  if (mins < 60) return `last seen ${mins} min ago`;
  const d = new Date(ms);
  return `last seen ${d.toLocaleDateString()} ${d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })}`;
}

/** "online", "typing…" or "last seen …"; nothing until the relay answered. */
export function PresenceLine({ peer }: { peer: string }) {
  const [p, setP] = useState<Presence | null>(null);
  useEffect(() => {
    let stop = false;
    let timer = 0;
    const ask = async () => {
      const got = await api.presenceGet(peer).catch(() => null);
      if (stop) return;
      setP(got);
      timer = window.setTimeout(() => void ask(), got?.typing ? TYPING_POLL_MS : POLL_MS);
    };
    void ask();
    return () => ((stop = true), window.clearTimeout(timer));
  }, [peer]);
  if (!p) return null;
  const text = p.typing ? 'typing…' : p.online ? 'online' : lastSeenText(p.lastSeen);
  return <span class={`presence ${p.typing ? 'typing' : p.online ? 'online' : ''}`} aria-live="polite"> · {text}</span>;
}

/** Beats while the window is open, and while `typingTo` is set, every few seconds with it. */
export function usePresenceBeat(typingTo: string | null) {
  useEffect(() => {
    const beat = () => void api.presenceBeat(typingTo).catch(() => undefined);
    beat();
    const timer = window.setInterval(beat, typingTo ? TYPING_BEAT_MS : BEAT_MS);
    return () => window.clearInterval(timer);
  }, [typingTo]);
}

/** The person we are typing to: set by each keystroke, cleared once the typing stops. */
export function useTypingTarget(): [string | null, (to: string | null) => void] {
  const [to, setTo] = useState<string | null>(null);
  const idle = useRef(0);
  useEffect(() => () => window.clearTimeout(idle.current), []);
  const typed = (target: string | null) => {
    window.clearTimeout(idle.current);
    setTo(target);
    if (target) idle.current = window.setTimeout(() => setTo(null), TYPING_IDLE_MS);
  };
  return [to, typed];
}

/** One watch of an open chat's members at a time, asked again no sooner than its wait;
 *  what it hears goes to the store, where the header and the member list read it. */
export function usePresenceWatch(chatId: string, members: string[], own: string, on: boolean) {
  const key = on ? members.join(',') : '';
  useEffect(() => {
    const { keys, ids } = watchList(on ? members : [], own);
    if (!keys.length) return;
    let stop = false;
    let timer = 0;
    const ask = async () => {
      const started = Date.now();
      let failed = false;
      try {
        const got = fromWatch(await api.presenceWatch(keys, WATCH_WAIT_SECS), ids);
        if (!stop) setState((s) => ({ presence: { ...s.presence, ...got } }));
      } catch {
        failed = true; // the relay may be away or busy: ask again later, never at once
      }
      if (!stop) timer = window.setTimeout(() => void ask(), nextWatchDelay(started, Date.now(), failed));
    };
    void ask();
    return () => ((stop = true), window.clearTimeout(timer));
  }, [chatId, key, own]);
}
