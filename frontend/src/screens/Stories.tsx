// Stories: the bar of posters with unseen rings, the viewer (with who has seen an own
// story), and the composer for a photo or a short video.
import { useEffect, useState } from 'preact/hooks';
import { api, events } from '../api';
import { errorText } from '../bridge';
import { listTime } from '../format';
import { senderName, toast } from '../store';
import type { StoryItem, StoryViewer } from '../types';
import { Avatar, ErrorLine, Field, Icon, Modal, Spinner, val } from '../ui';

/** The stories of one poster, oldest first, as the bar shows them. */
export interface PosterStories {
  poster: string;
  mine: boolean;
  stories: StoryItem[];
  unseen: boolean;
}

export function groupStories(items: StoryItem[]): PosterStories[] {
  const by = new Map<string, PosterStories>();
  for (const s of items) {
    const g = by.get(s.poster) ?? { poster: s.poster, mine: s.mine, stories: [], unseen: false };
    g.stories.push(s);
    g.unseen ||= !s.seen && !s.mine;
    by.set(s.poster, g);
  }
  // The own stories first, then the unseen, then the newest.
  return [...by.values()].sort((a, b) =>
    Number(b.mine) - Number(a.mine) || Number(b.unseen) - Number(a.unseen) ||
    b.stories[b.stories.length - 1].postedAt - a.stories[a.stories.length - 1].postedAt);
}

export function StoriesScreen() {
  const [items, setItems] = useState<StoryItem[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<PosterStories | null>(null);
  const [compose, setCompose] = useState(false);
  const load = () => api.storyList().then((l) => (setItems(l), setError(null)), (e) => setError(errorText(e)));
  useEffect(() => {
    void load();
    // A story arrives as a chat event: read the list again.
    const off = events.chatEvent((p) => {
      if (p.event.kind === 'story' || p.event.kind === 'story_view') void load();
    });
    return off;
  }, []);
  const groups = groupStories(items ?? []);
  return (
    <section class="page stories" aria-label="Stories">
      <header class="page-head">
        <h1>Stories</h1>
        <button type="button" class="btn primary" onClick={() => setCompose(true)}><Icon name="plus" size={18} /> New story</button>
      </header>
      <ErrorLine text={error} />
      {items === null && !error && <Spinner label="Loading stories" />}
      {items !== null && groups.length === 0 && <p class="muted">No stories in the last day. Stories from your chats show here.</p>}
      <ul class="story-bar" aria-label="Story posters">
        {groups.map((g) => (
          <li>
            <button type="button" class={`story-ring ${g.unseen ? 'unseen' : ''}`} onClick={() => setOpen(g)}
              aria-label={`${g.mine ? 'Your stories' : senderName(g.poster)}${g.unseen ? ', unseen' : ''}`}>
              <Avatar id={g.poster} name={g.mine ? 'You' : senderName(g.poster)} size={56} />
              <span class="story-name">{g.mine ? 'You' : senderName(g.poster)}</span>
            </button>
          </li>
        ))}
      </ul>
      {open && <StoryViewerModal group={open} onClose={() => (setOpen(null), void load())} />}
      {compose && <StoryComposer onClose={() => setCompose(false)} onPosted={() => (setCompose(false), void load())} />}
    </section>
  );
}

export function StoryViewerModal({ group, onClose }: { group: PosterStories; onClose: () => void }) {
  const [at, setAt] = useState(0);
  const [url, setUrl] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [viewers, setViewers] = useState<StoryViewer[] | null>(null);
  const story = group.stories[at];
  useEffect(() => {
    let live = true;
    setUrl(null);
    setError(null);
    setViewers(null);
    api.storyMedia(story.poster, story.id).then(
      (u) => live && (setUrl(u), void api.storySeen(story.poster, story.id).catch(() => undefined)),
      (e) => live && setError(errorText(e)));
    const viewersNow = () => api.storyViewers(story.id).then((v) => live && setViewers(v), () => undefined);
    if (story.mine) void viewersNow();
    // A view arrives as a chat event while the story is open.
    const off = story.mine ? events.chatEvent((p) => void (p.event.kind === 'story_view' && viewersNow())) : () => undefined;
    return () => ((live = false), off());
  }, [story.id]);
  const title = group.mine ? 'Your story' : senderName(group.poster);
  const footer = (
    <div class="btn-row">
      <button type="button" class="btn" disabled={at === 0} onClick={() => setAt(at - 1)}>Previous</button>
      <span class="muted small">{at + 1} of {group.stories.length} · {listTime(story.postedAt)}</span>
      <button type="button" class="btn" disabled={at + 1 >= group.stories.length} onClick={() => setAt(at + 1)}>Next</button>
    </div>
  );
  return (
    <Modal title={title} wide onClose={onClose} footer={footer}>
      <div class="story-view">
        {!url && !error && <Spinner label="Opening the story" />}
        <ErrorLine text={error} />
        {url && story.mime === 'image/jpeg' && <img class="story-media" src={url} alt={story.caption || 'Story'} />}
        {url && story.mime === 'video/mp4' && <video class="story-media" src={url} controls autoplay aria-label={story.caption || 'Story video'} />}
        {story.caption && <p class="story-caption">{story.caption}</p>}
        {story.mine && (
          <div class="story-viewers">
            <h3>Seen by</h3>
            {viewers === null && <Spinner />}
            {viewers?.length === 0 && <p class="muted small">Nobody yet</p>}
            <ul aria-label="Viewers">{viewers?.map((v) => <li>{senderName(v.mavoId)} <span class="muted small">{listTime(v.at)}</span></li>)}</ul>
          </div>
        )}
      </div>
    </Modal>
  );
}

/** How long a picked video plays, read by the page itself (the back end measures again). */
function videoSeconds(file: File): Promise<number> {
  return new Promise((resolve) => {
    const v = document.createElement('video');
    const u = URL.createObjectURL(file);
    const done = (s: number) => (URL.revokeObjectURL(u), resolve(Number.isFinite(s) ? Math.max(1, Math.ceil(s)) : 0));
    v.preload = 'metadata';
    v.onloadedmetadata = () => done(v.duration);
    v.onerror = () => done(0);
    v.src = u;
  });
}

export function StoryComposer({ onClose, onPosted }: { onClose: () => void; onPosted: () => void }) {
  const [file, setFile] = useState<File | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [caption, setCaption] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!file) return;
    const u = URL.createObjectURL(file);
    setPreview(u);
    return () => URL.revokeObjectURL(u);
  }, [file]);
  const post = async () => {
    if (!file) return;
    setBusy(true);
    setError(null);
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const secs = file.type.startsWith('video/') ? await videoSeconds(file) : 0;
      await api.storyPost(bytes, file.type, caption, secs);
      toast('Story posted');
      onPosted();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const footer = (
    <div class="btn-row">
      <button type="button" class="btn" onClick={onClose}>Cancel</button>
      <button type="button" class="btn primary" disabled={!file || busy} onClick={() => void post()}>{busy ? <Spinner /> : null} Post story</button>
    </div>
  );
  return (
    <Modal title="New story" onClose={onClose} footer={footer}>
      <Field label="Photo or video" hint="Videos are cut to 60 seconds and 1280 pixels. The story disappears after a day.">
        <input type="file" accept="image/*,video/*" aria-label="Photo or video" onChange={(e) => setFile((e.target as HTMLInputElement).files?.[0] ?? null)} />
      </Field>
      {preview && file?.type.startsWith('image/') && <img class="story-preview" src={preview} alt="Preview" />}
      {preview && file?.type.startsWith('video/') && <video class="story-preview" src={preview} controls aria-label="Preview" />}
      <Field label="Caption">
        <input value={caption} onInput={(e) => setCaption(val(e))} placeholder="Add a caption" aria-label="Caption" />
      </Field>
      {busy && file?.type.startsWith('video/') && <p class="muted small" role="status">Preparing the video…</p>}
      <ErrorLine text={error} />
    </Modal>
  );
}
