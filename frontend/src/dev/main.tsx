// The development page: the real page over the mock back end. Query parameters pick a
// scenario: account=none|locked|ready, label=main|notif|chat-…, open=<chat> (anna, bot or an id), click=<selectors>,
// focus=<selector>, type=<text> (into the focused field), then=<selectors> (clicked after typing).
import { setBridge } from '../bridge';
import { setState } from '../store';
import { CHAT_ANNA, CHAT_BOT } from './fixtures';
import { createMock, incomingText } from './mock';

const q = new URLSearchParams(location.search);
const mock = createMock({ account: (q.get('account') as 'none' | 'locked' | 'ready') ?? 'ready', label: q.get('label') ?? 'main' });
setBridge(mock);
(window as unknown as { mavoMock: unknown }).mavoMock = mock;
await import('../main');

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
(async () => {
  await sleep(400);
  const open = q.get('open');
  if (open) setState({ openChat: open === 'anna' ? CHAT_ANNA : open === 'bot' ? CHAT_BOT : open });
  for (const sel of (q.get('click') ?? '').split('|').filter(Boolean)) {
    await sleep(250);
    (document.querySelector(sel) as HTMLElement | null)?.click();
  }
  const focus = q.get('focus');
  if (focus) {
    await sleep(200);
    (document.querySelector(focus) as HTMLElement | null)?.focus();
  }
  const type = q.get('type');
  if (type) {
    await sleep(200);
    const el = document.activeElement as HTMLInputElement | null;
    if (el && 'value' in el) {
      el.value = type;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }
  }
  for (const sel of (q.get('then') ?? '').split('|').filter(Boolean)) {
    await sleep(300);
    (document.querySelector(sel) as HTMLElement | null)?.click();
  }
  if (q.get('notif')) {
    await sleep(300);
    mock.emit('mavo:notif', { title: 'Anna', body: 'Bring the thermos, it will be cold in the morning.', avatar: null, color: 'accent', kind: 'text', mentioned: false, chatId: CHAT_ANNA, position: 'br', count: 2 });
  }
  if (q.get('incoming')) {
    await sleep(300);
    mock.receive(incomingText(q.get('incoming')!));
  }
})();
