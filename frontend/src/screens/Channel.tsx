// A channel's posts: how many have seen each one, its comments with replies and likes.
// Comments live beside the channel (sealed with its comment key), so they are read on
// demand and while the panel is open, not pushed.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import { errorText } from '../bridge';
import { clock, dayLabel, previewText, sameDay } from '../format';
import { SYSTEM_SENDER, mayDeleteComment, mayEditComment, replyQuote, viewablePosts } from '../group';
import { attempt, learnNames, senderName, useStore } from '../store';
import type { ChannelComment, ChannelCommentsPage, HistoryItem } from '../types';
import { Avatar, ErrorLine, Icon, IconButton, Modal, Spinner, val } from '../ui';
import './groups.css';

export interface ChannelStats {
  views: Record<string, number>;
  comments: Record<string, number>;
  refresh(): void;
}

const STATS_MS = 8000;

// Posts already reported as seen in this session; a repeat would carry the same token anyway.
const reported = new Set<string>();

/** Reports the shown posts as seen (never the own ones) and reads their view and comment counts. */
export function useChannelStats(chatId: string, shown: HistoryItem[], own: string, on: boolean): ChannelStats {
  const [stats, setStats] = useState<{ views: Record<string, number>; comments: Record<string, number> }>({ views: {}, comments: {} });
  const [tick, setTick] = useState(0);
  const key = shown.map((m) => m.id).join(',');
  useEffect(() => {
    if (!on) return;
    let live = true;
    const posts = shown.filter((m) => m.sender !== SYSTEM_SENDER && !m.deleted).map((m) => m.id);
    const fresh = viewablePosts(shown, own).filter((id) => !reported.has(`${chatId}\x1f${id}`));
    void (async () => {
      if (fresh.length) {
        fresh.forEach((id) => reported.add(`${chatId}\x1f${id}`));
        await api.channelView(chatId, fresh).catch(() => fresh.forEach((id) => reported.delete(`${chatId}\x1f${id}`)));
      }
      if (!posts.length) return;
      const [views, comments] = await Promise.all([
        api.channelViewCounts(chatId, posts).catch(() => ({})),
        api.channelCommentCounts(chatId, posts).catch(() => ({})),
      ]);
      if (live) setStats({ views, comments });
    })();
    return () => void (live = false);
  }, [chatId, key, on, tick]);
  // Others' views and comments arrive at the relay, not here: the counts are read again now and then.
  useEffect(() => {
    if (!on) return;
    const t = setInterval(() => setTick((n) => n + 1), STATS_MS);
    return () => clearInterval(t);
  }, [on]);
  return { ...stats, refresh: () => setTick((t) => t + 1) };
}

export function PostFooter({ views, comments, onComments }: { views: number | undefined; comments: number | undefined; onComments: () => void }) {
  return (
    <div class="post-foot">
      {views !== undefined && (
        <span class="post-views" aria-label={`${views} ${views === 1 ? 'view' : 'views'}`} title="Views">
          <Icon name="eye" size={14} /> {views}
        </span>
      )}
      <button type="button" class="link-btn post-comments" onClick={onComments}>
        <Icon name="comment" size={15} />
        {comments ? `${comments} ${comments === 1 ? 'comment' : 'comments'}` : 'Comment'}
      </button>
    </div>
  );
}

const PAGE = 100;
const POLL_MS = 4000;

// The replied-to author travels as the account id; an older writer may have put a name.
function whoWrote(from: string): string {
  return from.startsWith('MAVO-') ? senderName(from) : from;
}

export function CommentsDialog({ chatId, post, onClose }: { chatId: string; post: HistoryItem; onClose: () => void }) {
  const chat = useStore((s) => s.chats.find((c) => c.chatId === chatId));
  const own = useStore((s) => s.profile?.mavoId ?? '');
  useStore((s) => s.profileNames);
  const [page, setPage] = useState<ChannelCommentsPage | null>(null);
  const [limit, setLimit] = useState(PAGE);
  const [error, setError] = useState<string | null>(null);
  const [text, setText] = useState('');
  const [replyTo, setReplyTo] = useState<ChannelComment | null>(null);
  const [editing, setEditing] = useState<ChannelComment | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const list = useRef<HTMLOListElement>(null);
  const field = useRef<HTMLTextAreaElement>(null);
  const stick = useRef(true);

  const load = async (n = limit) => {
    try {
      const got = await api.channelComments(chatId, post.id, n);
      setPage(got);
      setError(null);
      learnNames(got.comments.map((c) => c.sender));
    } catch (e) {
      setError(errorText(e));
    }
  };
  useEffect(() => {
    void load();
    const t = setInterval(() => void load(), POLL_MS);
    return () => clearInterval(t);
  }, [chatId, post.id, limit]);
  useEffect(() => {
    const el = list.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [page?.comments.length]);

  const send = async () => {
    const body = text.trim();
    if (!body || busy) return;
    setBusy(true);
    try {
      if (editing) await api.channelCommentEdit(chatId, editing.id, post.id, body);
      else await api.channelComment(chatId, post.id, body, replyTo ? { id: replyTo.id, from: replyTo.sender, text: replyTo.body.slice(0, 200) } : null);
      setText('');
      setReplyTo(null);
      setEditing(null);
      stick.current = true;
      await load();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
      field.current?.focus();
    }
  };
  const like = (c: ChannelComment) => void attempt(async () => {
    setPage((p) => p && { ...p, comments: p.comments.map((x) => (x.id === c.id ? { ...x, liked: !c.liked, likes: Math.max(0, x.likes + (c.liked ? -1 : 1)) } : x)) });
    await api.channelCommentLike(chatId, c.id, !c.liked);
    await load();
  });
  const remove = (c: ChannelComment) => void attempt(async () => {
    await api.channelCommentDelete(chatId, c.id, post.id);
    setDeleting(null);
    await load();
  });
  const jumpTo = (id: string) => {
    const el = document.getElementById(`comment-${id}`);
    el?.scrollIntoView({ block: 'center' });
    el?.focus();
  };
  const comments = page?.comments ?? [];
  const hidden = page ? page.total - comments.length : 0;

  return (
    <Modal title="Comments" wide onClose={onClose}>
      <div class="comments">
        <blockquote class="quote post-quote">
          <strong>{senderName(post.sender)}</strong> · <span class="muted small">{dayLabel(post.ts)} {clock(post.ts)}</span>
          <div>{previewText(post)}</div>
        </blockquote>
        {page === null && !error && <div class="center"><Spinner label="Loading comments" /></div>}
        {hidden > 0 && <button type="button" class="link-btn" onClick={() => setLimit((n) => n + PAGE)}>Show {Math.min(hidden, PAGE)} earlier {hidden === 1 ? 'comment' : 'comments'}</button>}
        {page && comments.length === 0 && <p class="muted center">No comments yet. Be the first.</p>}
        <ol class="comment-list" ref={list} aria-label="Comments" aria-live="polite"
          onScroll={() => {
            const el = list.current;
            if (el) stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 60;
          }}>
          {comments.map((c, i) => {
            const prev = comments[i - 1];
            const quote = replyQuote(c, comments);
            return (
              <>
                {(!prev || !sameDay(prev.ts, c.ts)) && <li class="day-sep" aria-hidden="true"><span>{dayLabel(c.ts)}</span></li>}
                <li id={`comment-${c.id}`} tabIndex={-1} class={`comment ${c.sender === own ? 'mine' : ''}`} aria-label={`${senderName(c.sender)} at ${clock(c.ts)}`}>
                  <Avatar id={c.sender} name={senderName(c.sender)} size={32} />
                  <div class="comment-main">
                    <div class="comment-top">
                      <strong>{senderName(c.sender)}</strong>
                      <span class="muted small">{clock(c.ts)}</span>
                    </div>
                    {quote && (
                      <button type="button" class="reply-ref" onClick={() => jumpTo(c.parent)} disabled={!quote.verified}>
                        <strong>{whoWrote(quote.from)}</strong>
                        <span>{quote.text || '…'}</span>
                        {!quote.verified && <span class="muted small">The comment answered is not shown here</span>}
                      </button>
                    )}
                    <div class="comment-text">{c.body}</div>
                    {deleting === c.id ? (
                      <div class="member-confirm" role="group" aria-label="Delete comment">
                        <span class="small">Delete this comment for everyone?</span>
                        <button type="button" class="btn small" onClick={() => setDeleting(null)}>Cancel</button>
                        <button type="button" class="btn small danger" onClick={() => remove(c)}>Delete</button>
                      </div>
                    ) : (
                      <div class="comment-tools" role="toolbar" aria-label="Comment actions">
                        <button type="button" class={`like ${c.liked ? 'on' : ''}`} aria-pressed={c.liked} aria-label={`Like, ${c.likes} ${c.likes === 1 ? 'like' : 'likes'}`} onClick={() => like(c)}>
                          <Icon name="heart" size={14} /> {c.likes > 0 ? c.likes : ''}
                        </button>
                        <button type="button" class="link-btn small" onClick={() => (setEditing(null), setReplyTo(c), field.current?.focus())}>Reply</button>
                        {mayEditComment(own, c.sender) && <button type="button" class="link-btn small" onClick={() => (setReplyTo(null), setEditing(c), setText(c.body), field.current?.focus())}>Edit</button>}
                        {chat && mayDeleteComment(chat, own, c.sender) && <button type="button" class="link-btn small danger" onClick={() => setDeleting(c.id)}>Delete</button>}
                      </div>
                    )}
                  </div>
                </li>
              </>
            );
          })}
        </ol>
        <ErrorLine text={error} />
        <form class="comment-composer" onSubmit={(e) => (e.preventDefault(), void send())}>
          {(replyTo || editing) && (
            <div class="composer-banner">
              <Icon name={editing ? 'edit' : 'reply'} size={16} />
              <div>
                <strong>{editing ? 'Edit comment' : `Reply to ${senderName(replyTo!.sender)}`}</strong>
                <span>{(editing ?? replyTo)!.body}</span>
              </div>
              <IconButton icon="close" size={16} label={editing ? 'Cancel edit' : 'Cancel reply'} onClick={() => (setReplyTo(null), setEditing(null), editing && setText(''))} />
            </div>
          )}
          <div class="composer-row">
            <textarea ref={field} rows={1} value={text} maxLength={4000} aria-label="Comment" placeholder="Write a comment…"
              onInput={(e) => setText(val(e))}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
                  e.preventDefault();
                  void send();
                } else if (e.key === 'Escape' && (replyTo || editing)) {
                  e.stopPropagation();
                  if (editing) setText('');
                  setReplyTo(null);
                  setEditing(null);
                }
              }} />
            <button type="submit" class="icon-btn send" aria-label={editing ? 'Save comment' : 'Send comment'} disabled={!text.trim() || busy}>
              {busy ? <Spinner /> : <Icon name={editing ? 'check' : 'send'} size={18} />}
            </button>
          </div>
        </form>
      </div>
    </Modal>
  );
}
