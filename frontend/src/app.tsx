// The main window: start-up, lock, first start and the messenger itself.
import { useEffect, useState } from 'preact/hooks';
import { api } from './api';
import { errorText, windowLabel } from './bridge';
import { chatIdForLabel } from './format';
import { SAVED, chatTitle, getState, setChatWindow, loadChats, loadNames, loadReadMarks, pullDrafts, resetState, restoreRelay, setState, sortedChats, subscribeBackend, totalUnread, useStore } from './store';
import type { AccountProfile } from './types';
import { Icon, Modal, Spinner, TitleBar } from './ui';
import { ConnectionSettings } from './screens/Connection';
import { ChatList } from './screens/ChatList';
import { ChatView } from './screens/ChatView';
import { CallLayer } from './screens/Call';
import { LockScreen } from './screens/Lock';
import { Onboarding } from './screens/Onboarding';
import { ScheduledScreen } from './screens/Scheduled';
import { SearchOverlay } from './screens/Search';
import { SettingsScreen } from './screens/Settings';
import { MarketPrompt } from './screens/Market';
import { StoriesScreen } from './screens/Stories';

type Phase = { kind: 'loading' } | { kind: 'onboarding' } | { kind: 'locked' } | { kind: 'error'; text: string } | { kind: 'ready' };
type View = 'chats' | 'scheduled' | 'settings' | 'stories';

async function startSession(profile: AccountProfile): Promise<void> {
  setState({ profile });
  await Promise.all([loadReadMarks(), loadChats().catch(() => undefined), restoreRelay(), loadNames()]);
  void pullDrafts();
  void api.chatRegister().catch(() => undefined);
}

export function App() {
  const [phase, setPhase] = useState<Phase>({ kind: 'loading' });
  const label = windowLabel();
  const chatWindow = label.startsWith('chat-');
  setChatWindow(chatWindow);

  const boot = async () => {
    setPhase({ kind: 'loading' });
    resetState();
    try {
      const profile = await api.currentAccount();
      if (!profile) return setPhase({ kind: 'onboarding' });
      await startSession(profile);
      setPhase({ kind: 'ready' });
    } catch (e) {
      const text = errorText(e);
      setPhase(text === 'locked' ? { kind: 'locked' } : { kind: 'error', text });
    }
  };
  useEffect(() => {
    const off = subscribeBackend();
    const onFocus = () => setState({ focused: true });
    const onBlur = () => setState({ focused: false });
    window.addEventListener('focus', onFocus);
    window.addEventListener('blur', onBlur);
    void boot();
    return () => (off(), window.removeEventListener('focus', onFocus), window.removeEventListener('blur', onBlur));
  }, []);

  let body;
  if (phase.kind === 'loading') body = <div class="splash"><div class="brand-mark" aria-hidden="true">M</div><Spinner label="Opening your account" /></div>;
  else if (phase.kind === 'onboarding') body = <Onboarding onDone={async (p) => (await startSession(p), setPhase({ kind: 'ready' }))} onSwitched={() => void boot()} />;
  else if (phase.kind === 'locked') body = <LockScreen onUnlocked={() => void boot()} />;
  else if (phase.kind === 'error')
    body = (
      <div class="splash">
        <div class="brand-mark" aria-hidden="true">M</div>
        <p class="error-line" role="alert">{phase.text}</p>
        <button type="button" class="btn primary" onClick={() => void boot()}>Try again</button>
        <OnboardingConnection />
      </div>
    );
  else body = chatWindow ? <ChatWindow label={label} /> : <Messenger onSession={() => void boot()} />;

  return (
    <div class="window">
      <TitleBar
        title={chatWindow ? chatTitle(chatIdForLabel(label, [SAVED, ...getState().chats.map((c) => c.chatId)]) ?? '') : 'Mavo'}
        onMinimize={() => void api.windowMinimize().catch(() => undefined)}
        onMaximize={() => void api.windowToggleMaximize().catch(() => undefined)}
        onClose={() => void api.windowClose().catch(() => undefined)}
        onDrag={() => void api.windowStartDragging().catch(() => undefined)}
      />
      {body}
      <Toasts />
    </div>
  );
}

function OnboardingConnection() {
  const [open, setOpen] = useState(false);
  return open ? (
    <ConnectionLazy onClose={() => setOpen(false)} />
  ) : (
    <button type="button" class="link-btn" onClick={() => setOpen(true)}><Icon name="wifi" size={16} /> Connection settings</button>
  );
}

function ConnectionLazy({ onClose }: { onClose: () => void }) {
  return <Modal title="Connection" wide onClose={onClose}><ConnectionSettings /></Modal>;
}

function Toasts() {
  const toasts = useStore((s) => s.toasts);
  return (
    <div class="toasts" role="status" aria-live="polite">
      {toasts.map((t) => <div class={`toast ${t.error ? 'error' : ''}`} key={t.id}>{t.text}</div>)}
    </div>
  );
}

function ChatWindow({ label }: { label: string }) {
  const chats = useStore((s) => s.chats);
  const own = useStore((s) => s.profile?.mavoId ?? '');
  const chatId = chatIdForLabel(label, [SAVED, ...chats.map((c) => c.chatId)]);
  useEffect(() => void (chatId && setState({ openChat: chatId })), [chatId]);
  if (!chatId) return <div class="splash"><p class="muted">This chat is not available.</p></div>;
  return <div class="chat-window"><ChatView chatId={chatId} own={own} standalone /></div>;
}

function Messenger({ onSession }: { onSession: () => void }) {
  const [view, setView] = useState<View>('chats');
  const [search, setSearch] = useState(false);
  const openChat = useStore((s) => s.openChat);
  const own = useStore((s) => s.profile?.mavoId ?? '');
  const profile = useStore((s) => s.profile);
  const unread = useStore((s) => totalUnread(s));

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        setSearch(true);
      } else if (e.altKey && (e.key === 'ArrowUp' || e.key === 'ArrowDown')) {
        // Alt+Up and Alt+Down walk the chat list from anywhere, the composer included.
        e.preventDefault();
        const ids = [SAVED, ...sortedChats(getState()).map((c) => c.chatId)];
        const at = ids.indexOf(getState().openChat ?? '');
        const next = at < 0 ? 0 : Math.max(0, Math.min(ids.length - 1, at + (e.key === 'ArrowUp' ? -1 : 1)));
        setView('chats');
        setState({ openChat: ids[next] });
      } else if (e.key === 'Escape' && !e.defaultPrevented && !document.querySelector('.modal-backdrop')) {
        if (getState().openChat) setState({ openChat: null });
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  useEffect(() => void (openChat && setView('chats')), [openChat]);
  useEffect(() => {
    document.title = unread ? `Mavo (${unread})` : 'Mavo';
  }, [unread]);

  const rail: [View | 'saved', string, string][] = [
    ['chats', 'Chats', 'chat'],
    ['saved', 'Saved messages', 'saved'],
    ['scheduled', 'Scheduled messages', 'clock'],
    ['stories', 'Stories', 'image'],
  ];
  return (
    <div class={`messenger ${openChat ? 'has-chat' : ''}`}>
      <nav class="rail" aria-label="Sections">
        {rail.map(([id, label, icon]) => {
          const on = id === 'saved' ? view === 'chats' && openChat === SAVED : view === id && !(id === 'chats' && openChat === SAVED);
          return (
            <button type="button" class={`rail-btn ${on ? 'on' : ''}`} aria-label={label} title={label} aria-current={on ? 'page' : undefined} onClick={() => (id === 'saved' ? (setView('chats'), setState({ openChat: SAVED })) : setView(id))}>
              <Icon name={icon} size={22} />
              {id === 'chats' && unread > 0 && <span class="rail-badge">{unread > 99 ? '99+' : unread}</span>}
            </button>
          );
        })}
        {/* groups, channels, stories, calls and relay services take their places here */}
        <span class="grow" />
        <button type="button" class={`rail-btn ${view === 'settings' ? 'on' : ''}`} aria-label="Settings" title="Settings" aria-current={view === 'settings' ? 'page' : undefined} onClick={() => setView('settings')}>
          <Icon name="gear" size={22} />
        </button>
      </nav>
      {view === 'chats' && <ChatList onSearch={() => setSearch(true)} />}
      <main class="content">
        {view === 'chats' && openChat && <ChatView chatId={openChat} own={own} onClose={() => setState({ openChat: null })} />}
        {view === 'chats' && !openChat && (
          <div class="empty-main">
            <Icon name="chat" size={48} />
            <p>Choose a chat, or press <kbd>Ctrl</kbd> <kbd>K</kbd> to search.</p>
            {profile && <p class="muted small">Signed in as {profile.displayName || chatTitle(own)}</p>}
          </div>
        )}
        {view === 'scheduled' && <ScheduledScreen />}
        {view === 'stories' && <StoriesScreen />}
        {view === 'settings' && <SettingsScreen onSession={onSession} />}
      </main>
      {search && <SearchOverlay onClose={() => setSearch(false)} />}
      <CallLayer />
      <MarketPrompt />
    </div>
  );
}
