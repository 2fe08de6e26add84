// The call screen: ringing, answering, the call itself with the camera and microphone
// running in the page, and the shared screen published by the screen-share program.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { type CallState, callState, followCalls, mediaApi, onCall, setCall } from '../media_web';
import { chatTitle } from '../store';
import { Icon, IconButton } from '../ui';

/** The header button that starts a call in a chat. */
export function CallButton({ chatId, peer }: { chatId: string; peer: string }) {
  const [error, setError] = useState<string | null>(null);
  const start = async () => {
    setError(null);
    try {
      const c = await mediaApi.callInvite(chatId, 'audio,video');
      setCall({ chatId, callId: c.call_id, room: c.room, key: c.key, media: c.media, phase: 'outgoing', peer });
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <>
      <IconButton icon="phone" label="Call" onClick={() => void start()} disabled={!!callState() && callState()!.phase !== 'ended'} />
      {error && <span class="sr-only" role="alert">{error}</span>}
    </>
  );
}

function useLocalMedia(on: boolean, video: boolean) {
  const stream = useRef<MediaStream | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [ready, setReady] = useState(false);
  useEffect(() => {
    if (!on) return;
    let live = true;
    const md = navigator.mediaDevices;
    if (!md?.getUserMedia) {
      setError('This window has no camera or microphone access.');
      return;
    }
    void md.getUserMedia({ audio: true, video }).then(
      (s) => (live ? ((stream.current = s), setReady(true)) : s.getTracks().forEach((t) => t.stop())),
      (e) => live && setError(`Camera and microphone: ${e instanceof Error ? e.message : String(e)}`),
    );
    return () => {
      live = false;
      stream.current?.getTracks().forEach((t) => t.stop());
      stream.current = null;
      setReady(false);
    };
  }, [on, video]);
  return { stream, error, ready };
}

function ActiveCall({ call }: { call: CallState }) {
  const video = call.media.includes('video');
  const media = useLocalMedia(true, video);
  const self = useRef<HTMLVideoElement>(null);
  const [server, setServer] = useState<string | null>(null);
  const [muted, setMuted] = useState(false);
  const [sharing, setSharing] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => {
    if (self.current && media.stream.current) self.current.srcObject = media.stream.current;
  }, [media.ready]);
  useEffect(() => {
    let live = true;
    void mediaApi.callToken(call.room, null, false).then(
      (t) => live && setServer(t.url),
      (e) => live && setNote(errorText(e)),
    );
    return () => void (live = false);
  }, [call.room]);
  useEffect(() => () => void (sharing && mediaApi.screenshareStop().catch(() => undefined)), [sharing]);
  const toggleMute = () => {
    const m = !muted;
    media.stream.current?.getAudioTracks().forEach((t) => (t.enabled = !m));
    setMuted(m);
  };
  const share = async () => {
    setNote(null);
    try {
      if (sharing) {
        await mediaApi.screenshareStop();
        setSharing(false);
        return;
      }
      if (!(await mediaApi.screenshareAvailable())) await mediaApi.screenshareEnsure();
      const t = await mediaApi.callToken(call.room, null, true);
      await mediaApi.screenshareStart(t.url, t.token, call.key);
      setSharing(true);
    } catch (e) {
      setNote(errorText(e));
    }
  };
  return (
    <div class="call-body">
      {video && <video ref={self} class="call-self" autoplay muted playsInline aria-label="Your camera" />}
      <p class="muted small" aria-live="polite">
        {media.error ?? (server ? 'Sound and picture are not carried in this window: only the screen can be shared.' : 'Connecting…')}
      </p>
      {note && <p class="error" role="alert">{note}</p>}
      <div class="call-actions">
        <IconButton icon="mic" label={muted ? 'Unmute' : 'Mute'} active={muted} onClick={toggleMute} />
        <button type="button" class={`btn ${sharing ? 'primary' : ''}`} onClick={() => void share()} data-testid="screenshare-toggle">
          <Icon name="screen" size={16} /> {sharing ? 'Stop sharing' : 'Share screen'}
        </button>
      </div>
    </div>
  );
}

/** Mounted once: shows the call there is, if any. */
export function CallLayer() {
  const [call, setLocal] = useState<CallState | null>(callState());
  useEffect(() => {
    followCalls();
    return onCall(setLocal);
  }, []);
  useEffect(() => {
    if (call?.phase !== 'ended') return;
    const t = setTimeout(() => setCall(null), 2500);
    return () => clearTimeout(t);
  }, [call?.phase]);
  if (!call) return null;
  const who = chatTitle(call.chatId);
  const run = (f: () => Promise<unknown>, next: CallState | null) =>
    void f().then(() => setCall(next), (e) => setCall({ ...call, phase: 'ended', note: errorText(e) }));
  return (
    <div class="call-layer" role="dialog" aria-label={`Call with ${who}`} data-testid="call-screen">
      <header>
        <Icon name="phone" size={18} />
        <strong>{who}</strong>
        <span class="muted">
          {call.phase === 'outgoing' && 'Ringing…'}
          {call.phase === 'incoming' && 'Incoming call'}
          {call.phase === 'active' && 'In call'}
          {call.phase === 'ended' && (call.note ?? 'Call ended')}
        </span>
      </header>
      {call.phase === 'active' && <ActiveCall call={call} />}
      <div class="call-actions">
        {call.phase === 'incoming' && (
          <>
            <button type="button" class="btn primary" onClick={() => run(() => mediaApi.callAccept(call.chatId, call.callId), { ...call, phase: 'active' })}>Accept</button>
            <button type="button" class="btn danger" onClick={() => run(() => mediaApi.callDecline(call.chatId, call.callId, ''), null)}>Decline</button>
          </>
        )}
        {(call.phase === 'outgoing' || call.phase === 'active') && (
          <button type="button" class="btn danger" onClick={() => run(() => mediaApi.callEnd(call.chatId, call.callId), null)}>
            {call.phase === 'outgoing' ? 'Cancel' : 'Hang up'}
          </button>
        )}
      </div>
    </div>
  );
}
