// One message bubble with its content, reactions and actions.
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import { base64Bytes, clock, deviceName, formatDuration, formatSize, linkify, safeBlobType, messageKind, parseFile, parsePoll, parseReactions, parseReply, pollTally } from '../format';
import { senderName } from '../store';
import type { Button } from '../state';
import type { HistoryItem } from '../types';
import { Icon, IconButton } from '../ui';
import { LinkPreview } from './LinkPreview';

export const QUICK_EMOJI = ['👍', '❤️', '😂', '😮', '😢', '🔥', '🎉', '👎'];

export interface MessageActions {
  reply(m: HistoryItem): void;
  forward(m: HistoryItem): void;
  edit(m: HistoryItem): void;
  remove(m: HistoryItem): void;
  react(m: HistoryItem, emoji: string, add: boolean): void;
  pin?(m: HistoryItem): void;
  vote?(m: HistoryItem, option: number): void;
  jump(id: string): void;
  press?(m: HistoryItem, data: string): void;
  openImage(m: HistoryItem): void;
  /** Keeps a picture in the system's Pictures folder. */
  save?(m: HistoryItem): void;
  report?(m: HistoryItem): void;
}

function Text({ text }: { text: string }) {
  return (
    <>
      {linkify(text).map((part) =>
        part.href ? (
          <a href={part.href} rel="noreferrer" onAuxClick={(e) => e.preventDefault()} onClick={(e) => (e.preventDefault(), void api.openUrl(part.href!).catch(() => undefined))}>{part.text}</a>
        ) : (
          part.text
        ),
      )}
    </>
  );
}

function useBlobUrl(b64: string, mime: string, playable: boolean): string | null {
  const url = useMemo(() => {
    try {
      return URL.createObjectURL(new Blob([base64Bytes(b64) as BlobPart], { type: safeBlobType(mime, playable) }));
    } catch {
      return null;
    }
  }, [b64, mime, playable]);
  useEffect(() => () => void (url && URL.revokeObjectURL(url)), [url]);
  return url;
}

function Voice({ file }: { file: NonNullable<ReturnType<typeof parseFile>> }) {
  const url = useBlobUrl(file.data, file.mime, true);
  const audio = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const [at, setAt] = useState(0);
  const bars = file.waveform.length ? file.waveform : Array(32).fill(40);
  const step = Math.max(1, Math.ceil(bars.length / 48));
  const shown = bars.filter((_, i) => i % step === 0);
  const toggle = () => {
    const a = audio.current;
    if (!a) return;
    if (a.paused) {
      void api.tagAudioSession().catch(() => undefined);
      void a.play();
    } else a.pause();
  };
  const dur = file.durMs || 1;
  return (
    <div class="voice">
      <button type="button" class="voice-play" aria-label={playing ? 'Pause voice message' : 'Play voice message'} onClick={toggle}>
        <Icon name={playing ? 'pause' : 'play'} size={18} />
      </button>
      <div class="wave" aria-hidden="true">
        {shown.map((v, i) => (
          <span style={{ height: `${Math.max(12, (v / 255) * 100)}%` }} class={i / shown.length <= at / dur ? 'on' : ''} />
        ))}
      </div>
      <span class="voice-time">{formatDuration(playing ? at : file.durMs)}</span>
      {url && (
        <audio ref={audio} src={url} preload="none" onPlay={() => setPlaying(true)} onPause={() => setPlaying(false)} onEnded={() => (setPlaying(false), setAt(0))} onTimeUpdate={(e) => setAt((e.target as HTMLAudioElement).currentTime * 1000)} />
      )}
    </div>
  );
}

function FileCard({ file }: { file: NonNullable<ReturnType<typeof parseFile>> }) {
  const url = useBlobUrl(file.data, file.mime, false);
  return (
    <a class="file-card" href={url ?? undefined} download={file.name || 'file'} aria-label={`Download ${file.name}, ${formatSize(file.size)}`}>
      <span class="file-icon"><Icon name="download" size={18} /></span>
      <span class="file-meta">
        <span class="file-name">{file.name || 'File'}</span>
        <small>{formatSize(file.size)}</small>
      </span>
    </a>
  );
}

function Poll({ m, own, vote }: { m: HistoryItem; own: string; vote?: (option: number) => void }) {
  const poll = parsePoll(m.poll);
  if (!poll) return null;
  const tally = pollTally(poll);
  const total = tally.reduce((a, b) => a + b, 0);
  const mine = poll.votes[own];
  return (
    <div class="poll">
      <div class="poll-q">{poll.question}</div>
      <small class="muted">{poll.anonymous ? 'Anonymous poll' : 'Poll'} · {total} {total === 1 ? 'vote' : 'votes'}</small>
      <ul>
        {poll.options.map((o, i) => {
          const pct = total ? Math.round((tally[i] / total) * 100) : 0;
          return (
            <li>
              <button type="button" class={`poll-opt ${mine === i ? 'mine' : ''}`} disabled={!vote} aria-pressed={mine === i} onClick={() => vote?.(i)}>
                <span class="poll-bar" style={{ width: `${pct}%` }} />
                <span class="poll-label">{o}</span>
                <span class="poll-pct">{mine !== undefined ? `${pct}%` : ''}</span>
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

// Which of the account's devices sent one of its messages: told only on the time's hover,
// since to the person it is simply their own message.
function sentFrom(d: { fpr: string; name: string | null }): string {
  return `Sent from ${d.name ? deviceName(d.name) : 'another of your devices'} (${d.fpr.slice(0, 8)})`;
}

export function Message(p: { m: HistoryItem; own: string; first: boolean; showSender: boolean; actions: MessageActions; highlighted: boolean; pending?: boolean; buttons?: Button[][]; readAt?: number; footer?: ComponentChildren }) {
  const { m, own, actions } = p;
  const mine = m.sender === own;
  const kind = messageKind(m);
  const [picker, setPicker] = useState(false);
  const [revealed, setRevealed] = useState(false);
  const reply = parseReply(m.reply);
  const file = parseFile(m.file);
  const reactions = parseReactions(m.reactions);
  const editable = mine && (kind === 'text' || kind === 'reply' || kind === 'forward');
  return (
    <div id={`msg-${m.id}`} class={`msg ${mine ? 'mine' : 'theirs'} ${p.first ? 'first' : ''} ${p.highlighted ? 'highlight' : ''}`} role="article" aria-label={`${senderName(m.sender)} at ${clock(m.ts)}`}>
      <div class={`bubble kind-${kind}`}>
        {!mine && p.first && p.showSender && <div class="msg-sender">{senderName(m.sender)}</div>}
        {kind === 'forward' && <div class="fwd"><Icon name="forward" size={14} /> Forwarded{m.fwd ? ` from ${senderName(m.fwd)}` : ''}</div>}
        {reply && (
          <button type="button" class="reply-ref" onClick={() => actions.jump(reply.to)}>
            {reply.unverified ? (
              <><strong>Unverified quote</strong><span class="muted">The quoted message is not on this device</span></>
            ) : (
              <><strong>{senderName(reply.from)}</strong><span>{reply.preview || '…'}</span></>
            )}
          </button>
        )}
        {kind === 'deleted' && <em class="muted">Message deleted</em>}
        {kind === 'image' && (
          <button
            type="button"
            class={`photo ${m.view_once && !revealed && !mine ? 'once' : ''}`}
            aria-label={m.view_once && !revealed && !mine ? 'Show view-once photo' : 'Open photo'}
            onClick={() => (m.view_once && !revealed && !mine ? setRevealed(true) : actions.openImage(m))}
          >
            <img src={m.attachment!} alt={m.body || 'Photo'} loading="lazy" />
            {m.view_once && <span class="badge-once">{revealed || mine ? 'view once' : 'View once · tap to show'}</span>}
          </button>
        )}
        {kind === 'voice' && file && <Voice file={file} />}
        {kind === 'file' && file && <FileCard file={file} />}
        {kind === 'poll' && <Poll m={m} own={own} vote={actions.vote ? (i) => actions.vote!(m, i) : undefined} />}
        {(kind === 'text' || kind === 'reply' || kind === 'forward' || (kind === 'image' && m.body)) && (
          <div class="msg-text"><Text text={m.body} /></div>
        )}
        {(kind === 'text' || kind === 'reply' || kind === 'forward') && m.body && (
          <LinkPreview text={m.body} />
        )}
        <span class="msg-meta">
          {m.expires_at ? <Icon name="timer" size={12} label="Disappears" /> : null}
          {m.edited && !m.deleted ? 'edited · ' : ''}
          {p.pending ? 'sending…' : <time title={mine && m.device ? sentFrom(m.device) : undefined}>{clock(m.ts)}</time>}
          {mine && p.readAt !== undefined && !m.deleted && (
            <span class={`ticks ${m.ts <= p.readAt ? 'read' : ''}`} aria-label={m.ts <= p.readAt ? 'Read' : 'Sent'}>{m.ts <= p.readAt ? '✓✓' : '✓'}</span>
          )}
        </span>
        {p.footer}
      </div>
      {p.buttons && p.buttons.length > 0 && actions.press && !m.deleted && (
        <div class="bot-buttons">
          {p.buttons.map((row) => (
            <div class="bot-row">
              {row.map((b) => <button type="button" class="btn small" onClick={() => actions.press!(m, b.data)}>{b.text}</button>)}
            </div>
          ))}
        </div>
      )}
      {reactions.length > 0 && (
        <div class="reactions">
          {reactions.map((r) => {
            const minePick = r.ids.includes(own);
            return (
              <button type="button" class={`reaction ${minePick ? 'mine' : ''}`} aria-pressed={minePick} aria-label={`${r.emoji} ${r.ids.length}`} onClick={() => actions.react(m, r.emoji, !minePick)}>
                {r.emoji} <span>{r.ids.length}</span>
              </button>
            );
          })}
        </div>
      )}
      {!m.deleted && !p.pending && (
        <div class="msg-tools" role="toolbar" aria-label="Message actions">
          <IconButton icon="smile" size={16} label="React" onClick={() => setPicker(!picker)} />
          <IconButton icon="reply" size={16} label="Reply" onClick={() => actions.reply(m)} />
          {(kind === 'text' || kind === 'reply' || kind === 'forward') && <IconButton icon="forward" size={16} label="Forward" onClick={() => actions.forward(m)} />}
          {kind === 'image' && !m.view_once && actions.save && <IconButton icon="download" size={16} label="Save to Pictures" onClick={() => actions.save!(m)} />}
          {editable && <IconButton icon="edit" size={16} label="Edit" onClick={() => actions.edit(m)} />}
          {actions.pin && <IconButton icon="pin" size={16} label="Pin" onClick={() => actions.pin!(m)} />}
          <IconButton icon="trash" size={16} label="Delete" onClick={() => actions.remove(m)} />
          {!mine && actions.report && <IconButton icon="more" size={16} label="Report" onClick={() => actions.report!(m)} />}
          {picker && (
            <div class="emoji-pop" role="menu" onKeyDown={(e) => e.key === 'Escape' && setPicker(false)}>
              {QUICK_EMOJI.map((e) => (
                <button type="button" role="menuitem" aria-label={`React with ${e}`} onClick={() => (setPicker(false), actions.react(m, e, !reactions.find((r) => r.emoji === e)?.ids.includes(own)))}>
                  {e}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
