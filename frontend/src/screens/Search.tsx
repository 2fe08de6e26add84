// Ctrl+K: chats by name and messages of every chat by their words.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import { errorText } from '../bridge';
import { listTime } from '../format';
import { SAVED, chatTitle, senderName, setState, sortedChats, useStore } from '../store';
import type { SearchHit } from '../types';
import { Avatar, ErrorLine, Icon, Spinner } from '../ui';

type Row = { kind: 'chat'; chatId: string } | { kind: 'hit'; hit: SearchHit };

export function SearchOverlay({ onClose }: { onClose: () => void }) {
  const s = useStore((x) => x);
  const [q, setQ] = useState('');
  const [hits, setHits] = useState<SearchHit[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sel, setSel] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const seq = useRef(0);
  useEffect(() => input.current?.focus(), []);
  useEffect(() => {
    const n = ++seq.current;
    if (!q.trim()) return void (setHits([]), setBusy(false));
    setBusy(true);
    const t = setTimeout(async () => {
      try {
        const r = await api.searchMessages(q, 50);
        if (n === seq.current) (setHits(r), setError(null));
      } catch (e) {
        if (n === seq.current) setError(errorText(e));
      } finally {
        if (n === seq.current) setBusy(false);
      }
    }, 180);
    return () => clearTimeout(t);
  }, [q]);

  const needle = q.trim().toLowerCase();
  const chats = needle ? [SAVED, ...sortedChats(s).map((c) => c.chatId)].filter((id) => chatTitle(id, s).toLowerCase().includes(needle) || id.toLowerCase().includes(needle)).slice(0, 6) : [];
  const rows: Row[] = [...chats.map((chatId) => ({ kind: 'chat' as const, chatId })), ...hits.map((hit) => ({ kind: 'hit' as const, hit }))];
  const open = (r: Row) => {
    if (r.kind === 'hit') setState({ openChat: r.hit.chatId, jump: { chatId: r.hit.chatId, msgId: r.hit.msgId } });
    else setState({ openChat: r.chatId });
    onClose();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') (e.preventDefault(), onClose());
    else if (e.key === 'ArrowDown') (e.preventDefault(), setSel(Math.min(rows.length - 1, sel + 1)));
    else if (e.key === 'ArrowUp') (e.preventDefault(), setSel(Math.max(0, sel - 1)));
    else if (e.key === 'Enter' && rows[sel]) (e.preventDefault(), open(rows[sel]));
  };
  return (
    <div class="modal-backdrop top" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div class="search-panel" role="dialog" aria-modal="true" aria-label="Search" onKeyDown={onKey}>
        <div class="search-box">
          <Icon name="search" />
          <input ref={input} value={q} onInput={(e) => (setQ((e.target as HTMLInputElement).value), setSel(0))} placeholder="Search chats and messages" aria-label="Search chats and messages" role="combobox" aria-expanded={rows.length > 0} aria-controls="search-results" />
          {busy && <Spinner label="Searching" />}
        </div>
        <ul id="search-results" class="search-results" role="listbox">
          {chats.length > 0 && <li class="search-group" role="presentation">Chats</li>}
          {rows.map((r, i) =>
            r.kind === 'chat' ? (
              <li role="option" aria-selected={sel === i} key={`c${r.chatId}`}>
                <button type="button" class={`search-row ${sel === i ? 'sel' : ''}`} onClick={() => open(r)} onMouseMove={() => setSel(i)}>
                  <Avatar id={r.chatId} name={chatTitle(r.chatId, s)} size={28} />
                  <span>{chatTitle(r.chatId, s)}</span>
                </button>
              </li>
            ) : (
              <>
                {i === chats.length && <li class="search-group" role="presentation">Messages</li>}
                <li role="option" aria-selected={sel === i} key={`m${r.hit.chatId}${r.hit.msgId}`}>
                  <button type="button" class={`search-row ${sel === i ? 'sel' : ''}`} onClick={() => open(r)} onMouseMove={() => setSel(i)}>
                    <Avatar id={r.hit.chatId} name={chatTitle(r.hit.chatId, s)} size={28} />
                    <span class="search-hit">
                      <span class="search-hit-top"><strong>{chatTitle(r.hit.chatId, s)}</strong><small>{listTime(r.hit.ts)}</small></span>
                      <span class="search-hit-text">{senderName(r.hit.sender, s)}: {r.hit.text}</span>
                    </span>
                  </button>
                </li>
              </>
            ),
          )}
          {needle && !busy && rows.length === 0 && !error && <li class="muted center pad">Nothing found</li>}
        </ul>
        <ErrorLine text={error} />
      </div>
    </div>
  );
}
