// Presence in a one-to-one chat: online, last seen or typing, as the relay tells it under
// the other person's privacy settings; and our own beat, with whom we are typing to.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import type { Presence } from '../types';

const POLL_MS = 15_000;
const TYPING_POLL_MS = 3_000;
const BEAT_MS = 30_000;
const TYPING_BEAT_MS = 4_000;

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

/** Beats while the window is open; `typing` names the person we are writing to. */
export function usePresenceBeat(typingTo: string | null) {
  const last = useRef({ at: 0, to: null as string | null });
  useEffect(() => {
    const beat = (to: string | null) => {
      last.current = { at: Date.now(), to };
      void api.presenceBeat(to).catch(() => undefined);
    };
    const now = Date.now();
    if (typingTo && (last.current.to !== typingTo || now - last.current.at > TYPING_BEAT_MS)) beat(typingTo);
    else if (!typingTo && last.current.to) beat(null);
    const timer = window.setInterval(() => beat(null), BEAT_MS);
    return () => window.clearInterval(timer);
  }, [typingTo]);
}
