// The list of chats, newest activity first, with unread counts and drafts.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { errorText } from '../bridge';
import { directChatId, listTime, normalizeAccountId, previewText, shortId } from '../format';
import { systemLine } from '../group';
import { SAVED, chatTitle, senderName, getDraft, getState, knowChat, lastOf, setDraft, loadChats, setState, sortedChats, toast, unreadOf, useStore } from '../store';
import { Avatar, ErrorLine, Field, Icon, IconButton, Modal, Spinner, val } from '../ui';
import { NewGroupMenu } from './NewGroup';
import { UsernameLookup } from './People';

export function ChatList({ onSearch }: { onSearch: () => void }) {
  const s = useStore((x) => x);
  const [newChat, setNewChat] = useState(false);
  const rows = [SAVED, ...sortedChats(s).map((c) => c.chatId)];
  return (
    <aside class="sidebar" aria-label="Chats">
      <div class="sidebar-head">
        <button type="button" class="search-trigger" onClick={onSearch} aria-keyshortcuts="Control+K">
          <Icon name="search" size={16} /> <span>Search</span> <kbd>Ctrl K</kbd>
        </button>
        <IconButton icon="plus" label="New chat" onClick={() => setNewChat(true)} />
        <NewGroupMenu />
      </div>
      {s.connecting && <div class="conn-bar" role="status"><Spinner /> Connecting to {s.connecting}…</div>}
      {!s.connecting && !s.online && (
        <div class="offline-bar" role="status">Offline: the relay does not answer. Mavo keeps looking for a route; what you send waits here with a retry.</div>
      )}
      <ul class="chat-list" aria-label="Chats">
        {rows.map((id) => {
          const last = lastOf(id, s);
          const unread = unreadOf(id, s);
          const draft = s.drafts[id];
          const title = chatTitle(id, s);
          const selected = s.openChat === id;
          return (
            <li key={id}>
              <button type="button" class={`chat-row ${selected ? 'selected' : ''}`} aria-current={selected ? 'true' : undefined} onClick={() => setState({ openChat: id })} onKeyDown={(e) => typeInto(e, id)} aria-label={`${title}${unread ? `, ${unread} unread` : ''}`}>
                <Avatar id={id === SAVED ? SAVED : id} name={title} src={s.chats.find((c) => c.chatId === id)?.avatar} size={44} />
                <span class="chat-row-main">
                  <span class="chat-row-top">
                    <span class="chat-row-title">{title}</span>
                    <span class="chat-row-time">{last ? listTime(last.ts) : ''}</span>
                  </span>
                  <span class="chat-row-bottom">
                    <span class="chat-row-preview">
                      {draft && !selected ? <><span class="draft">Draft:</span> {draft}</> : last ? <>{last.sender === s.profile?.mavoId && id !== SAVED ? 'You: ' : ''}{systemLine(last, senderName) ?? previewText(last)}</> : id === SAVED ? 'Notes to yourself' : 'No messages yet'}
                    </span>
                    {unread > 0 && <span class="unread" aria-hidden="true">{unread > 99 ? '99+' : unread}</span>}
                  </span>
                </span>
              </button>
            </li>
          );
        })}
        {/* groups, channels and stories will join this list */}
      </ul>
      {s.chats.length === 0 && (
        <div class="sidebar-empty">
          <p class="muted">Start a chat with someone's account id.</p>
          <button type="button" class="btn primary" onClick={() => setNewChat(true)}>New chat</button>
        </div>
      )}
      {newChat && <NewChatDialog own={s.profile?.mavoId ?? ''} onClose={() => setNewChat(false)} />}
    </aside>
  );
}

// A letter typed on a focused row goes to that chat's composer, as the first of its text.
function typeInto(e: KeyboardEvent, id: string): void {
  if (e.key.length !== 1 || e.ctrlKey || e.altKey || e.metaKey || e.key === ' ' || getState().openChat === id) return;
  e.preventDefault();
  setDraft(id, getDraft(id) + e.key);
  setState({ openChat: id });
  requestAnimationFrame(() => (document.querySelector('[aria-label="Message"]') as HTMLTextAreaElement | null)?.focus());
}

export function NewChatDialog({ own, onClose }: { own: string; onClose: () => void }) {
  const [input, setInput] = useState('');
  const [busy, setBusy] = useState<'start' | 'accept' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const peer = normalizeAccountId(input);
  const invalid = input.trim() !== '' && !peer ? 'An account id looks like MAVO-XXXX-XXXX-… (64 hexadecimal digits)' : peer === own ? 'That is your own account id' : null;
  const run = async (what: 'start' | 'accept') => {
    if (!peer || peer === own) return;
    const chatId = directChatId(own, peer);
    setBusy(what);
    setError(null);
    try {
      if (what === 'start') await api.chatStart(chatId, peer);
      else if (!(await api.chatAccept(chatId, peer))) {
        setError('No invitation is waiting. Ask them to start the chat, or start it yourself.');
        return;
      }
      // The chat is open in the program now, whatever the list says of it.
      knowChat(chatId, { members: [own, peer] });
      await loadChats().catch(() => undefined);
      setState({ openChat: chatId });
      toast(what === 'start' ? 'Chat started' : 'Invitation accepted');
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };
  return (
    <Modal title="New chat" onClose={onClose} footer={<>
      <button type="button" class="btn" disabled={!peer || !!invalid || busy !== null} onClick={() => void run('accept')}>{busy === 'accept' ? <Spinner /> : null} Accept their invitation</button>
      <button type="button" class="btn primary" disabled={!peer || !!invalid || busy !== null} onClick={() => void run('start')}>{busy === 'start' ? <Spinner /> : null} Start chat</button>
    </>}>
      <form onSubmit={(e) => (e.preventDefault(), void run('start'))}>
        <Field label="Their account id" error={invalid}>
          <textarea class="mono" rows={3} value={input} onInput={(e) => setInput(val(e))} placeholder="MAVO-…" spellcheck={false} />
        </Field>
      </form>
      <UsernameLookup onFound={setInput} />
      <ErrorLine text={error} />
      <div class="own-id">
        <span class="muted small">Your account id, to give to others:</span>
        <code class="mono">{own}</code>
        <button type="button" class="btn small" onClick={async () => (await navigator.clipboard?.writeText(own).catch(() => undefined), setCopied(true))}>
          <Icon name="copy" size={14} /> {copied ? 'Copied' : 'Copy'}
        </button>
        <span class="muted small">{shortId(own)}</span>
      </div>
    </Modal>
  );
}
