// The message field: Enter sends, Shift+Enter breaks the line, Up edits the last own message.
import { useEffect, useRef, useState } from 'preact/hooks';
import { formatDuration, previewText } from '../format';
import { senderName } from '../store';
import type { HistoryItem } from '../types';
import { Icon, IconButton } from '../ui';
import { GifPicker } from './GifPicker';

const EMOJI = ['😀', '😂', '🙂', '😉', '😍', '🤔', '😎', '😢', '😡', '👍', '👎', '👏', '🙏', '💪', '🔥', '🎉', '❤️', '💯', '✅', '❌', '👀', '🤝', '☕', '🚀'];

export interface ComposerProps {
  chatId: string;
  draft: string;
  onDraft: (text: string) => void;
  replyTo: HistoryItem | null;
  editing: HistoryItem | null;
  onCancel: () => void;
  onSubmit: (text: string) => Promise<boolean>;
  onEditLast: () => void;
  onFiles: (files: File[]) => void;
  onVoice: (v: { bytes: Uint8Array; mime: string; durMs: number; waveform: number[] }) => void;
  onPoll?: () => void;
  onSchedule: (text: string) => void;
  /** Changes when the field is to be emptied from outside (a scheduled text). */
  cleared?: number;
}

/** Brings a level curve down to `n` points, keeping peaks. */
export function squeezeWaveform(levels: number[], n = 64): number[] {
  if (levels.length <= n) return levels.map((v) => Math.max(0, Math.min(255, Math.round(v))));
  const out: number[] = [];
  for (let i = 0; i < n; i++) {
    const a = Math.floor((i * levels.length) / n);
    const b = Math.max(a + 1, Math.floor(((i + 1) * levels.length) / n));
    out.push(Math.max(0, Math.min(255, Math.round(Math.max(...levels.slice(a, b))))));
  }
  return out;
}

function pickMime(): string {
  const M = (window as unknown as { MediaRecorder?: typeof MediaRecorder }).MediaRecorder;
  for (const t of ['audio/webm;codecs=opus', 'audio/ogg;codecs=opus', 'audio/mp4', 'audio/webm'])
    if (M?.isTypeSupported?.(t)) return t;
  return '';
}

function useRecorder(onDone: ComposerProps['onVoice'], onError: (t: string) => void) {
  const [recording, setRecording] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  const rec = useRef<{ stop: (send: boolean) => void } | null>(null);
  const start = async () => {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      const mime = pickMime();
      const recorder = new MediaRecorder(stream, mime ? { mimeType: mime } : undefined);
      const ctx = new AudioContext();
      const analyser = ctx.createAnalyser();
      analyser.fftSize = 512;
      ctx.createMediaStreamSource(stream).connect(analyser);
      const buf = new Uint8Array(analyser.fftSize);
      const levels: number[] = [];
      const chunks: Blob[] = [];
      const began = performance.now();
      let send = true;
      const tick = setInterval(() => {
        analyser.getByteTimeDomainData(buf);
        let peak = 0;
        for (const v of buf) peak = Math.max(peak, Math.abs(v - 128));
        levels.push(Math.min(255, peak * 2));
        setElapsed(performance.now() - began);
      }, 100);
      recorder.ondataavailable = (e) => e.data.size && chunks.push(e.data);
      recorder.onstop = async () => {
        clearInterval(tick);
        stream.getTracks().forEach((t) => t.stop());
        void ctx.close();
        setRecording(false);
        rec.current = null;
        if (!send) return;
        const blob = new Blob(chunks, { type: recorder.mimeType || mime });
        onDone({ bytes: new Uint8Array(await blob.arrayBuffer()), mime: (recorder.mimeType || mime).split(';')[0], durMs: Math.round(performance.now() - began), waveform: squeezeWaveform(levels) });
      };
      recorder.start(250);
      rec.current = { stop: (s: boolean) => ((send = s), recorder.stop()) };
      setElapsed(0);
      setRecording(true);
    } catch (e) {
      onError(`Microphone: ${e instanceof Error ? e.message : String(e)}`);
    }
  };
  return { recording, elapsed, start, stop: (send: boolean) => rec.current?.stop(send) };
}

export function Composer(p: ComposerProps & { onError: (t: string) => void }) {
  const area = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const [text, setText] = useState(p.draft);
  const [emoji, setEmoji] = useState(false);
  const [gifs, setGifs] = useState(false);
  const [sending, setSending] = useState(false);
  const voice = useRecorder(p.onVoice, p.onError);

  useEffect(() => {
    setText(p.editing ? p.editing.body : p.draft);
    area.current?.focus();
  }, [p.chatId, p.editing?.id]);
  useEffect(() => void (p.replyTo && area.current?.focus()), [p.replyTo?.id]);
  useEffect(() => void (p.cleared && setText('')), [p.cleared]);
  useEffect(() => {
    const a = area.current;
    if (!a) return;
    a.style.height = 'auto';
    a.style.height = `${Math.min(a.scrollHeight, 200)}px`;
  }, [text]);

  const change = (t: string) => {
    setText(t);
    if (!p.editing) p.onDraft(t);
  };
  const submit = async () => {
    if (!text.trim() || sending) return;
    // A new message leaves the field at once (the chat shows it as sending, and keeps it
    // for a retry when it fails), so what is typed next is never wiped. An edit waits for
    // its answer; afterwards the field gets the draft back (the effect above).
    if (!p.editing) {
      const sent = text;
      setText('');
      p.onDraft('');
      void p.onSubmit(sent);
      return;
    }
    setSending(true);
    await p.onSubmit(text);
    setSending(false);
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      void submit();
    } else if (e.key === 'ArrowUp' && text === '' && !p.editing) {
      e.preventDefault();
      p.onEditLast();
    } else if (e.key === 'Escape' && (p.replyTo || p.editing || emoji)) {
      e.preventDefault();
      e.stopPropagation();
      setEmoji(false);
      if (p.editing) setText(p.draft);
      p.onCancel();
    }
  };
  const onPaste = (e: ClipboardEvent) => {
    const files = [...(e.clipboardData?.files ?? [])];
    if (files.length) {
      e.preventDefault();
      p.onFiles(files);
    }
  };
  const insert = (s: string) => {
    const a = area.current;
    const at = a?.selectionStart ?? text.length;
    change(text.slice(0, at) + s + text.slice(a?.selectionEnd ?? at));
    setEmoji(false);
    requestAnimationFrame(() => a?.focus());
  };

  const banner = p.editing ?? p.replyTo;
  return (
    <div class="composer">
      {banner && (
        <div class="composer-banner">
          <Icon name={p.editing ? 'edit' : 'reply'} size={16} />
          <div>
            <strong>{p.editing ? 'Edit message' : `Reply to ${senderName(banner.sender)}`}</strong>
            <span>{previewText(banner)}</span>
          </div>
          <IconButton icon="close" size={16} label={p.editing ? 'Cancel editing' : 'Cancel reply'} onClick={() => (p.editing && setText(p.draft), p.onCancel())} />
        </div>
      )}
      {voice.recording ? (
        <div class="composer-row recording" aria-live="polite">
          <span class="rec-dot" aria-hidden="true" />
          <span>Recording {formatDuration(voice.elapsed)}</span>
          <span class="grow" />
          <button type="button" class="btn" onClick={() => voice.stop(false)}>Cancel</button>
          <button type="button" class="btn primary" onClick={() => voice.stop(true)}><Icon name="send" size={16} /> Send</button>
        </div>
      ) : (
        <div class="composer-row">
          <IconButton icon="clip" label="Attach files" onClick={() => fileInput.current?.click()} />
          <IconButton icon="gif" label="GIFs" onClick={() => setGifs(true)} />
          {gifs && <GifPicker onPick={(f) => p.onFiles([f])} onClose={() => setGifs(false)} />}
          <input ref={fileInput} type="file" multiple hidden onChange={(e) => {
            const files = [...((e.target as HTMLInputElement).files ?? [])];
            (e.target as HTMLInputElement).value = '';
            if (files.length) p.onFiles(files);
          }} />
          <textarea
            ref={area}
            rows={1}
            value={text}
            placeholder={p.editing ? 'Edit your message' : 'Write a message…'}
            aria-label="Message"
            onInput={(e) => change((e.target as HTMLTextAreaElement).value)}
            onKeyDown={onKey}
            onPaste={onPaste}
          />
          <div class="composer-tools">
            <IconButton icon="smile" label="Emoji" onClick={() => setEmoji(!emoji)} active={emoji} />
            {p.onPoll && !p.editing && <IconButton icon="poll" label="New poll" onClick={p.onPoll} />}
            {!p.editing && <IconButton icon="clock" label="Schedule message" disabled={!text.trim()} onClick={() => p.onSchedule(text)} />}
            {text.trim() || p.editing ? (
              <IconButton icon={p.editing ? 'check' : 'send'} label={p.editing ? 'Save' : 'Send'} class="send" disabled={!text.trim() || sending} onClick={() => void submit()} />
            ) : (
              <IconButton icon="mic" label="Record voice message" onClick={() => void voice.start()} />
            )}
          </div>
          {emoji && (
            <div class="emoji-panel" role="menu" aria-label="Emoji">
              {EMOJI.map((e) => <button type="button" role="menuitem" onClick={() => insert(e)}>{e}</button>)}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
