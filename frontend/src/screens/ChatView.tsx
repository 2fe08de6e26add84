// A chat: its header, pinned message, history with paging, and the composer.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import { errorText } from '../bridge';
import { TIMER_CHOICES, dataUrlBytes, dayLabel, formatSize, localInputToMs, msToLocalInput, peerOf, pictureName, previewText, sameDay, timerLabel } from '../format';
import { type Ops, opsFor } from '../ops';
import { lastOwnEditable } from '../state';
import { type Outgoing, SAVED, attempt, chatTitle, dropOutgoing, getDraft, loadHistory, loadMeta, markRead, sendOutgoing, senderName, setDraft, setLocalName, setState, sortedChats, toast, useStore } from '../store';
import type { HistoryItem } from '../types';
import { Avatar, ErrorLine, Field, Icon, IconButton, Modal, Spinner, Toggle, val } from '../ui';
import { mayPost, systemLine } from '../group';
import { groupActivity } from '../presence';
import { BotInfoDialog } from './Bots';
import { CallButton } from './Call';
import { CommentsDialog, PostFooter, useChannelStats } from './Channel';
import { Composer } from './Composer';
import { GroupInfo } from './GroupInfo';
import { PresenceLine, usePresenceBeat, usePresenceWatch, useTypingTarget } from './Presence';
import { ReportDialog, type ReportTarget } from './Report';
import { Message, type MessageActions } from './Message';

const PAGE = 60;
const MEDIA_LIMIT = 30 * 1024 * 1024;

interface Pending {
  key: number;
  label: string;
}

type Dialog =
  | { kind: 'forward'; m: HistoryItem }
  | { kind: 'delete'; m: HistoryItem }
  | { kind: 'poll' }
  | { kind: 'schedule'; text: string }
  | { kind: 'media'; files: File[] }
  | { kind: 'image'; m: HistoryItem }
  | { kind: 'timer' }
  | { kind: 'clear' }
  | { kind: 'forget' }
  | { kind: 'rename'; peer: string }
  | { kind: 'report'; target: ReportTarget }
  | { kind: 'info' }
  | { kind: 'bot' }
  | { kind: 'leave' }
  | { kind: 'comments'; m: HistoryItem }
  | null;

let pendingSeq = 0;

export function ChatView({ chatId, own, standalone, onClose }: { chatId: string; own: string; standalone?: boolean; onClose?: () => void }) {
  const items = useStore((s) => s.histories[chatId]);
  const meta = useStore((s) => s.meta[chatId]);
  const title = useStore((s) => chatTitle(chatId, s));
  const chat = useStore((s) => s.chats.find((c) => c.chatId === chatId));
  const focused = useStore((s) => s.focused);
  const buttons = useStore((s) => s.buttons);
  const outbox = useStore((s) => s.outbox[chatId]) ?? [];
  const [cleared, setCleared] = useState(0);
  const ops: Ops = useMemo(() => opsFor(chatId), [chatId]);
  const [shown, setShown] = useState(PAGE);
  const [replyTo, setReplyTo] = useState<HistoryItem | null>(null);
  const [editing, setEditing] = useState<HistoryItem | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [pending, setPending] = useState<Pending[]>([]);
  const [dragging, setDragging] = useState(false);
  const [highlight, setHighlight] = useState<string | null>(null);
  const [menu, setMenu] = useState(false);
  const list = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const history = items ?? [];

  useEffect(() => {
    setShown(PAGE);
    setReplyTo(null);
    setEditing(null);
    stick.current = true;
    void loadHistory(chatId).catch((e) => toast(errorText(e), true));
    void loadMeta(chatId).catch(() => undefined);
  }, [chatId]);
  useEffect(() => {
    if (focused) markRead(chatId);
  }, [chatId, history.length, focused]);
  useLayoutEffect(() => {
    const el = list.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [history.length, pending.length, outbox.length, chatId]);

  const visible = history.slice(Math.max(0, history.length - shown));
  const channel = !!chat?.isChannel;
  const stats = useChannelStats(chatId, visible, own, channel);
  const onScroll = () => {
    const el = list.current;
    if (!el) return;
    stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 80;
    if (el.scrollTop < 40 && shown < history.length) {
      const before = el.scrollHeight;
      setShown((n) => n + PAGE);
      requestAnimationFrame(() => (el.scrollTop = el.scrollHeight - before + el.scrollTop));
    }
  };
  const jump = (id: string) => {
    const idx = history.findIndex((m) => m.id === id);
    if (idx < 0) return toast('That message is not here any more');
    if (history.length - idx > shown) setShown(history.length - idx + 10);
    requestAnimationFrame(() => {
      document.getElementById(`msg-${id}`)?.scrollIntoView({ block: 'center' });
      setHighlight(id);
      setTimeout(() => setHighlight(null), 1600);
    });
  };
  const wanted = useStore((s) => s.jump);
  useEffect(() => {
    if (wanted && wanted.chatId === chatId && items?.some((m) => m.id === wanted.msgId)) {
      setState({ jump: null });
      stick.current = false;
      jump(wanted.msgId);
    }
  }, [wanted, items, chatId]);

  const track = async <T,>(label: string, f: () => Promise<T>) => {
    const key = ++pendingSeq;
    setPending((p) => [...p, { key, label }]);
    try {
      return await f();
    } catch (e) {
      toast(errorText(e), true);
      return undefined;
    } finally {
      setPending((p) => p.filter((x) => x.key !== key));
    }
  };

  const sendText = (text: string, to: HistoryItem | null) => (to ? ops.reply(text, to) : ops.send(text));
  const retry = (o: Outgoing) => void sendOutgoing(chatId, { key: o.key, text: o.text, replyTo: o.replyTo }, sendText);
  const submit = async (text: string): Promise<boolean> => {
    stick.current = true;
    if (!editing) {
      const to = replyTo;
      setReplyTo(null);
      return sendOutgoing(chatId, { text, replyTo: to }, sendText);
    }
    try {
      await ops.edit(editing.id, text);
      setEditing(null);
      return true;
    } catch (e) {
      toast(errorText(e), true);
      return false;
    }
  };

  const sendFiles = async (files: File[], caption: string, viewOnce: boolean) => {
    for (const f of files) {
      if (f.size > MEDIA_LIMIT) {
        toast(`${f.name}: larger than 30 MB`, true);
        continue;
      }
      const bytes = new Uint8Array(await f.arrayBuffer());
      stick.current = true;
      if (f.type.startsWith('image/')) await track(`Sending photo · ${formatSize(f.size)}`, () => ops.image(bytes, caption, viewOnce));
      else await track(`Sending ${f.name} · ${formatSize(f.size)}`, () => ops.file(f.name, f.type, bytes));
      caption = '';
    }
  };

  const actions: MessageActions = {
    reply: (m) => (setEditing(null), setReplyTo(m)),
    forward: (m) => setDialog({ kind: 'forward', m }),
    edit: (m) => (setReplyTo(null), setEditing(m)),
    remove: (m) => setDialog({ kind: 'delete', m }),
    react: (m, emoji, add) => void attempt(() => ops.react(m.id, emoji, add)),
    pin: ops.pin ? (m) => void attempt(async () => (await ops.pin!(m.id), setState((s) => ({ meta: { ...s.meta, [chatId]: { pinned: m.id, timer: s.meta[chatId]?.timer ?? null } } })))) : undefined,
    vote: ops.vote ? (m, i) => void attempt(() => ops.vote!(m.id, i)) : undefined,
    jump,
    press: chatId === SAVED ? undefined : (m, data) => void attempt(() => api.chatSendCallback(chatId, m.id, data)),
    openImage: (m) => setDialog({ kind: 'image', m }),
    save: (m) => void attempt(async () => toast(`Saved to ${await savePicture(m)}`)),
    report: chatId === SAVED ? undefined : (m) => setDialog({ kind: 'report', target: { kind: 'message', chatId, messageId: m.id } }),
  };

  const pinned = meta?.pinned ? history.find((m) => m.id === meta.pinned) : undefined;
  const peer = peerOf(chatId, own);
  const [typingTo, setTypingTo] = useTypingTarget();
  usePresenceBeat(typingTo);
  // A one-to-one chat reads its peer on its own, quicker for typing; a group watches its members.
  usePresenceWatch(chatId, chat?.members ?? [], own, !!chat?.isGroup);
  const presence = useStore((s) => s.presence);
  const activity = chat?.isGroup ? groupActivity(chat.members.filter((m) => m !== own && presence[m]?.online), [], senderName) : '';
  const kinds = useStore((s) => s.profileKinds);
  const isBot = !!peer && !chat?.isGroup && kinds[peer] === 'bot';

  return (
    <section
      class={`chat ${dragging ? 'dragging' : ''}`}
      aria-label={`Chat with ${title}`}
      onDragOver={(e) => {
        if (e.dataTransfer?.types.includes('Files')) {
          e.preventDefault();
          setDragging(true);
        }
      }}
      onDragLeave={(e) => e.currentTarget === e.target && setDragging(false)}
      onDrop={(e) => {
        e.preventDefault();
        setDragging(false);
        const files = [...(e.dataTransfer?.files ?? [])];
        if (files.length) setDialog({ kind: 'media', files });
      }}
    >
      <header class="chat-head">
        {onClose && <IconButton icon="back" label="Back to chats" class="narrow-only" onClick={onClose} />}
        <Avatar id={chatId} name={title} src={chat?.avatar} size={36} />
        <div class="chat-title">
          <h2>{title}</h2>
          <small class="muted mono-id" title={peer || undefined}>
            {chatId === SAVED ? 'Notes to yourself' : chat?.isGroup ? `${channel ? 'Channel' : 'Group'} · ${chat.members.length} ${channel ? 'subscribers' : 'members'}${chat.username ? ` · @${chat.username}` : ''}` : isBot ? 'Bot' : peer}
            {activity && <span class="presence online"> · {activity}</span>}
            {peer && !chat?.isGroup && !isBot && <PresenceLine peer={peer} />}
            {meta?.timer ? <> · <Icon name="timer" size={12} /> {timerLabel(meta.timer)}</> : null}
          </small>
        </div>
        <div class="chat-actions">
          {/* chat search will sit here */}
          {chatId !== SAVED && <CallButton chatId={chatId} peer={peer} />}
          {chat?.isGroup && <IconButton icon="info" label={channel ? 'Channel info' : 'Group info'} onClick={() => setDialog({ kind: 'info' })} />}
          {isBot && <IconButton icon="info" label="Bot info" onClick={() => setDialog({ kind: 'bot' })} />}
          {ops.timer && <IconButton icon="timer" label="Disappearing messages" onClick={() => setDialog({ kind: 'timer' })} />}
          {!standalone && <IconButton icon="window" label="Open in a new window" onClick={() => void attempt(() => api.openChatWindow(chatId, title))} />}
          <IconButton icon="more" label="More" active={menu} onClick={() => setMenu(!menu)} />
          {menu && (
            <div class="menu" role="menu" onKeyDown={(e) => e.key === 'Escape' && (e.stopPropagation(), setMenu(false))} onClick={() => setMenu(false)}>
              {peer && !chat?.isGroup && <button type="button" role="menuitem" onClick={() => setDialog({ kind: 'rename', peer })}><Icon name="edit" size={16} /> Name this contact</button>}
              {isBot && <button type="button" role="menuitem" onClick={() => setDialog({ kind: 'bot' })}><Icon name="info" size={16} /> About this bot</button>}
              {peer && !chat?.isGroup && <button type="button" role="menuitem" onClick={() => setDialog({ kind: 'report', target: isBot ? { kind: 'bot', botId: peer, name: title } : { kind: 'profile', mavoId: peer, name: title } })}><Icon name="close" size={16} /> {isBot ? 'Report bot' : 'Report'}</button>}
              <button type="button" role="menuitem" onClick={() => setDialog({ kind: 'clear' })}><Icon name="trash" size={16} /> Clear history</button>
              {chat?.isGroup && <button type="button" role="menuitem" onClick={() => setDialog({ kind: 'info' })}><Icon name="users" size={16} /> {channel ? 'Subscribers and settings' : 'Members and settings'}</button>}
              {chat?.isGroup && <button type="button" role="menuitem" class="danger" onClick={() => setDialog({ kind: 'leave' })}><Icon name="back" size={16} /> {channel ? 'Leave channel' : 'Leave group'}</button>}
              {chatId !== SAVED && !chat?.isGroup && <button type="button" role="menuitem" class="danger" onClick={() => setDialog({ kind: 'forget' })}><Icon name="close" size={16} /> Delete chat</button>}
            </div>
          )}
        </div>
      </header>
      {pinned && (
        <div class="pinned-bar">
          <button type="button" class="pinned-body" onClick={() => jump(pinned.id)}>
            <Icon name="pin" size={16} />
            <span><strong>Pinned message</strong><span>{previewText(pinned)}</span></span>
          </button>
          {ops.unpin && <IconButton icon="close" size={16} label="Unpin" onClick={() => void attempt(async () => (await ops.unpin!(), setState((s) => ({ meta: { ...s.meta, [chatId]: { pinned: null, timer: s.meta[chatId]?.timer ?? null } } }))))} />}
        </div>
      )}
      <div class="messages" ref={list} onScroll={onScroll} role="log" aria-live="polite" aria-label="Messages">
        {items === undefined && <div class="center"><Spinner label="Loading messages" /></div>}
        {items && history.length === 0 && pending.length === 0 && outbox.length === 0 && (
          <div class="empty-chat">
            <Icon name={chatId === SAVED ? 'saved' : 'chat'} size={40} />
            <p>{chatId === SAVED ? 'Keep notes, links and files here. Only you see them.' : 'No messages yet. Say hello!'}</p>
          </div>
        )}
        {shown < history.length && <div class="center muted small">Scroll up for earlier messages</div>}
        {visible.map((m, i) => {
          const prev = visible[i - 1];
          const newDay = !prev || !sameDay(prev.ts, m.ts);
          const first = newDay || prev.sender !== m.sender || m.ts - prev.ts > 5 * 60_000;
          const service = systemLine(m, senderName);
          return (
            <>
              {newDay && <div class="day-sep"><span>{dayLabel(m.ts)}</span></div>}
              {service !== null ? (
                <div class="service-msg" id={`msg-${m.id}`} role="note"><span>{service}</span></div>
              ) : (
                <Message key={m.id} m={m} own={own} first={first} showSender={!!chat?.isGroup && !channel} actions={actions} highlighted={highlight === m.id} buttons={buttons[m.id]} readAt={chat && !chat.isGroup ? chat.readAt : undefined}
                  footer={channel && !m.deleted ? <PostFooter views={m.sender === own || stats.views[m.id] !== undefined ? stats.views[m.id] ?? 0 : undefined} comments={stats.comments[m.id]} onComments={() => setDialog({ kind: 'comments', m })} /> : undefined} />
              )}
            </>
          );
        })}
        {outbox.map((o) => (
          <div class={`msg mine outgoing ${o.failed ? 'failed' : ''}`} key={`out-${o.key}`} role="article" aria-label={o.failed ? 'Not sent' : 'Sending'}>
            <div class="bubble">
              <div class="msg-text">{o.text}</div>
              <div class="msg-meta">
                {o.failed ? (
                  <span class="out-failed" role="alert">
                    Not sent: {o.failed}{' '}
                    <button type="button" class="link-btn" onClick={() => retry(o)}>Retry</button>{' '}
                    <button type="button" class="link-btn" onClick={() => dropOutgoing(chatId, o.key)}>Discard</button>
                  </span>
                ) : (
                  <span class="ticks sending" aria-label="Sending">🕓 Sending</span>
                )}
              </div>
            </div>
          </div>
        ))}
        {pending.map((p) => (
          <div class="msg mine pending" key={p.key}>
            <div class="bubble"><Spinner /> {p.label}</div>
          </div>
        ))}
      </div>
      {!mayPost(chat, own) ? (
        <div class="chat-readonly" role="note">{channel ? 'Only the channel’s admins post here. Open a post’s comments to join the conversation.' : 'Only admins can send messages in this group.'}</div>
      ) : <Composer
        chatId={chatId}
        draft={getDraft(chatId)}
        onDraft={(t) => (setDraft(chatId, t), setTypingTo(t && peer && !chat?.isGroup ? peer : null))}
        replyTo={replyTo}
        editing={editing}
        onCancel={() => (setReplyTo(null), setEditing(null))}
        onSubmit={submit}
        onEditLast={() => {
          const m = lastOwnEditable(history, own);
          if (m) setEditing(m);
        }}
        onFiles={(files) => setDialog({ kind: 'media', files })}
        onVoice={(v) => void track('Sending voice message', () => ops.voice(v.mime, v.durMs, v.waveform, v.bytes))}
        onPoll={ops.poll ? () => setDialog({ kind: 'poll' }) : undefined}
        onSchedule={(text) => setDialog({ kind: 'schedule', text })}
        cleared={cleared}
        onError={(t) => toast(t, true)}
      />}
      {dragging && <div class="drop-hint" aria-hidden="true"><Icon name="image" size={36} /> Drop to send</div>}
      {dialog?.kind === 'forward' && <ForwardDialog m={dialog.m} from={chatId} onClose={() => setDialog(null)} />}
      {dialog?.kind === 'delete' && (
        <Confirm title="Delete message" text={chatId === SAVED ? 'Delete this note?' : 'Delete this message for everyone in the chat?'} action="Delete" danger onClose={() => setDialog(null)} onConfirm={() => attempt(() => ops.remove(dialog.m.id))} />
      )}
      {dialog?.kind === 'clear' && (
        <Confirm title="Clear history" text="Remove every message of this chat from this device? The chat stays." action="Clear" danger onClose={() => setDialog(null)} onConfirm={() => attempt(async () => (await api.chatClear(chatId), await loadHistory(chatId)))} />
      )}
      {dialog?.kind === 'forget' && (
        <Confirm title="Delete chat" text="Remove this chat and its messages from this device? It comes back when something new arrives in it." action="Delete" danger onClose={() => setDialog(null)} onConfirm={() => attempt(async () => {
          await api.chatForget(chatId);
          setState((s) => ({ chats: s.chats.filter((c) => c.chatId !== chatId), openChat: null }));
        })} />
      )}
      {dialog?.kind === 'info' && <GroupInfo chatId={chatId} onClose={() => setDialog(null)} />}
      {dialog?.kind === 'comments' && <CommentsDialog chatId={chatId} post={dialog.m} onClose={() => (setDialog(null), stats.refresh())} />}
      {dialog?.kind === 'leave' && (
        <Confirm title={channel ? 'Leave channel' : 'Leave group'} text={`Leave ${title}? Its messages are removed from this device.${chat?.owner === own ? ' You own it: ownership passes to an admin, or else to another member.' : ''}`} action="Leave" danger onClose={() => setDialog(null)} onConfirm={() => attempt(async () => {
          await api.groupLeave(chatId);
          setState((s) => ({ chats: s.chats.filter((c) => c.chatId !== chatId), openChat: null }));
          toast(`You left ${title}`);
        })} />
      )}
      {dialog?.kind === 'rename' && <RenameDialog peer={dialog.peer} onClose={() => setDialog(null)} />}
      {dialog?.kind === 'report' && <ReportDialog target={dialog.target} onClose={() => setDialog(null)} />}
      {dialog?.kind === 'poll' && ops.poll && <PollDialog onClose={() => setDialog(null)} create={ops.poll} />}
      {dialog?.kind === 'schedule' && <ScheduleDialog chatId={chatId} text={dialog.text} onClose={() => setDialog(null)} onDone={() => (setDraft(chatId, ''), setCleared((n) => n + 1))} />}
      {dialog?.kind === 'media' && <MediaDialog files={dialog.files} saved={chatId === SAVED} onClose={() => setDialog(null)} onSend={(c, v) => (setDialog(null), void sendFiles(dialog.files, c, v))} />}
      {dialog?.kind === 'image' && <Lightbox m={dialog.m} onClose={() => setDialog(null)} />}
      {dialog?.kind === 'bot' && peer && <BotInfoDialog botId={peer} name={title} onClose={() => setDialog(null)} onCommand={mayPost(chat, own) ? (c) => void sendOutgoing(chatId, { text: c, replyTo: null }, sendText) : undefined} />}
      {dialog?.kind === 'timer' && ops.timer && <TimerDialog current={meta?.timer ?? null} onClose={() => setDialog(null)} set={async (secs) => (await ops.timer!(secs), setState((s) => ({ meta: { ...s.meta, [chatId]: { pinned: s.meta[chatId]?.pinned ?? null, timer: secs || null } } })))} />}
    </section>
  );
}

/** Writes a chat's picture into the system's Pictures folder; answers the file's path. */
async function savePicture(m: HistoryItem): Promise<string> {
  const pic = m.attachment ? dataUrlBytes(m.attachment) : null;
  if (!pic) throw new Error('This picture is not on this device any more');
  return api.saveToGallery(pic.bytes, pictureName(m, pic.mime));
}

/** A picture on its own, over the chat; a view-once picture cannot be kept. */
function Lightbox({ m, onClose }: { m: HistoryItem; onClose: () => void }) {
  const [saved, setSaved] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    const path = await attempt(() => savePicture(m));
    setBusy(false);
    if (path !== undefined) setSaved(path);
  };
  return (
    <div class="lightbox" role="dialog" aria-label="Photo" tabIndex={-1} ref={(el) => el?.focus()} onClick={onClose} onKeyDown={(e) => e.key === 'Escape' && onClose()}>
      <img src={m.attachment ?? ''} alt="" />
      {!m.view_once && (
        <div class="lightbox-tools" onClick={(e) => e.stopPropagation()}>
          {saved && <span class="lightbox-note" role="status">Saved to {saved}</span>}
          <button type="button" class="btn" disabled={busy || !!saved} onClick={() => void save()}>{busy ? <Spinner /> : <Icon name={saved ? 'check' : 'download'} size={16} />} {saved ? 'Saved' : 'Save to Pictures'}</button>
          <button type="button" class="btn" onClick={onClose}>Close</button>
        </div>
      )}
    </div>
  );
}

export function Confirm(p: { title: string; text: string; action: string; danger?: boolean; onClose: () => void; onConfirm: () => Promise<unknown> }) {
  const [busy, setBusy] = useState(false);
  return (
    <Modal title={p.title} onClose={p.onClose} footer={<>
      <button type="button" class="btn" onClick={p.onClose}>Cancel</button>
      <button type="button" class={`btn ${p.danger ? 'danger' : 'primary'}`} disabled={busy} onClick={async () => (setBusy(true), await p.onConfirm(), p.onClose())}>{busy ? <Spinner /> : null} {p.action}</button>
    </>}>
      <p>{p.text}</p>
    </Modal>
  );
}

function ForwardDialog({ m, from, onClose }: { m: HistoryItem; from: string; onClose: () => void }) {
  const chats = useStore((s) => sortedChats(s));
  const titles = useStore((s) => s);
  const [filter, setFilter] = useState('');
  const targets = [{ chatId: SAVED }, ...chats].filter((c) => c.chatId !== from && chatTitle(c.chatId, titles).toLowerCase().includes(filter.toLowerCase()));
  const send = async (to: string) => {
    const ok = await attempt(() => (to === SAVED ? api.savedSend(m.body) : api.chatForward(to, m.body, m.sender)));
    if (ok !== undefined) {
      toast(`Forwarded to ${chatTitle(to)}`);
      void loadHistory(to).catch(() => undefined);
      onClose();
    }
  };
  return (
    <Modal title="Forward to…" onClose={onClose}>
      <input class="search-input" placeholder="Search chats" aria-label="Search chats" value={filter} onInput={(e) => setFilter(val(e))} />
      <ul class="pick-list">
        {targets.map((c) => (
          <li>
            <button type="button" class="pick" onClick={() => void send(c.chatId)}>
              <Avatar id={c.chatId === SAVED ? SAVED : c.chatId} name={chatTitle(c.chatId, titles)} size={28} />
              <span>{chatTitle(c.chatId, titles)}</span>
            </button>
          </li>
        ))}
      </ul>
    </Modal>
  );
}

function PollDialog({ onClose, create }: { onClose: () => void; create: NonNullable<Ops['poll']> }) {
  const [question, setQuestion] = useState('');
  const [options, setOptions] = useState(['', '']);
  const [anonymous, setAnonymous] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const ok = question.trim() && options.filter((o) => o.trim()).length >= 2;
  const submit = async () => {
    setBusy(true);
    try {
      await create(question, options, anonymous);
      onClose();
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };
  return (
    <Modal title="New poll" onClose={onClose} footer={<>
      <button type="button" class="btn" onClick={onClose}>Cancel</button>
      <button type="button" class="btn primary" disabled={!ok || busy} onClick={() => void submit()}>Create poll</button>
    </>}>
      <Field label="Question"><input value={question} onInput={(e) => setQuestion(val(e))} maxLength={300} /></Field>
      {options.map((o, i) => (
        <Field label={`Option ${i + 1}`}>
          <input value={o} onInput={(e) => {
            const next = options.slice();
            next[i] = val(e);
            if (i === next.length - 1 && next[i] && next.length < 10) next.push('');
            setOptions(next);
          }} maxLength={100} />
        </Field>
      ))}
      <Toggle label="Anonymous voting" checked={anonymous} onChange={setAnonymous} />
      <ErrorLine text={error} />
    </Modal>
  );
}

function ScheduleDialog({ chatId, text, onClose, onDone }: { chatId: string; text: string; onClose: () => void; onDone: () => void }) {
  const [when, setWhen] = useState(msToLocalInput(Date.now() + 3_600_000));
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    const at = localInputToMs(when);
    if (at === null) return setError('Choose a date and time');
    try {
      await api.scheduleSend(chatId, text, at);
      toast('Message scheduled');
      onDone();
      onClose();
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <Modal title="Schedule message" onClose={onClose} footer={<>
      <button type="button" class="btn" onClick={onClose}>Cancel</button>
      <button type="button" class="btn primary" onClick={() => void submit()}>Schedule</button>
    </>}>
      <blockquote class="quote">{text}</blockquote>
      <Field label="Send at"><input type="datetime-local" placeholder="2027-01-31T09:00" value={when} onInput={(e) => setWhen(val(e))} /></Field>
      <ErrorLine text={error} />
    </Modal>
  );
}

function MediaDialog({ files, saved, onClose, onSend }: { files: File[]; saved: boolean; onClose: () => void; onSend: (caption: string, viewOnce: boolean) => void }) {
  const [caption, setCaption] = useState('');
  const [viewOnce, setViewOnce] = useState(false);
  const previews = useMemo(() => files.map((f) => (f.type.startsWith('image/') ? URL.createObjectURL(f) : null)), [files]);
  useEffect(() => () => previews.forEach((u) => u && URL.revokeObjectURL(u)), [previews]);
  const hasImage = previews.some(Boolean);
  // Nothing to offer when every file is over the limit; the list says why.
  const sendable = files.some((f) => f.size <= MEDIA_LIMIT);
  return (
    <Modal title={files.length === 1 ? 'Send file' : `Send ${files.length} files`} onClose={onClose} footer={<>
      <button type="button" class="btn" onClick={onClose}>Cancel</button>
      <button type="button" class="btn primary" disabled={!sendable} onClick={() => onSend(caption, viewOnce)}><Icon name="send" size={16} /> Send</button>
    </>}>
      <ul class="media-list">
        {files.map((f, i) => (
          <li>
            {previews[i] ? <img src={previews[i]!} alt="" /> : <span class="file-icon"><Icon name="clip" /></span>}
            <span class="file-meta"><span class="file-name">{f.name}</span><small>{formatSize(f.size)}{f.size > MEDIA_LIMIT ? ' · too large (30 MB at most)' : ''}</small></span>
          </li>
        ))}
      </ul>
      {hasImage && (
        <>
          <Field label="Caption"><input value={caption} onInput={(e) => setCaption(val(e))} onKeyDown={(e) => e.key === 'Enter' && sendable && onSend(caption, viewOnce)} /></Field>
          {!saved && <Toggle label="View once" checked={viewOnce} onChange={setViewOnce} />}
        </>
      )}
    </Modal>
  );
}

function TimerDialog({ current, onClose, set }: { current: number | null; onClose: () => void; set: (secs: number) => Promise<unknown> }) {
  return (
    <Modal title="Disappearing messages" onClose={onClose}>
      <p class="muted">New messages in this chat disappear after the time you choose, for everyone.</p>
      <div class="radio-list" role="radiogroup" aria-label="Timer">
        {TIMER_CHOICES.map(([secs, label]) => (
          <button type="button" role="radio" aria-checked={(current ?? 0) === secs} class={(current ?? 0) === secs ? 'on' : ''} onClick={() => void attempt(async () => (await set(secs), onClose()))}>
            {label}
          </button>
        ))}
      </div>
    </Modal>
  );
}

function RenameDialog({ peer, onClose }: { peer: string; onClose: () => void }) {
  const current = useStore((s) => s.names[peer] ?? '');
  const [name, setName] = useState(current);
  const save = () => void attempt(async () => (await setLocalName(peer, name), onClose()));
  return (
    <Modal title="Name this contact" onClose={onClose} footer={<>
      <button type="button" class="btn" onClick={onClose}>Cancel</button>
      <button type="button" class="btn primary" onClick={save}>Save</button>
    </>}>
      <form onSubmit={(e) => (e.preventDefault(), save())}>
        <Field label="Name" hint="Only you see it, on this account. Leave it empty to show the account id again.">
          <input value={name} maxLength={64} onInput={(e) => setName(val(e))} />
        </Field>
      </form>
      <p class="muted small mono">{peer}</p>
    </Modal>
  );
}
