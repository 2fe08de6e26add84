// The notification pop-up window: shows what the main window pushes, then hides itself.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, events } from '../api';
import type { NotifPayload } from '../types';
import { Avatar, IconButton } from '../ui';

export const NOTIF_WIDTH = 360;
export const NOTIF_HEIGHT = 96;
const SHOW_MS = 6000;

export function NotifApp() {
  const [item, setItem] = useState<NotifPayload | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const hover = useRef(false);
  const arm = () => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => !hover.current && void api.notifDismiss().catch(() => undefined), SHOW_MS);
  };
  useEffect(() => {
    document.documentElement.classList.add('notif-root');
    return events.notif((p) => {
      setItem(p);
      void api.notifPresent(NOTIF_WIDTH, NOTIF_HEIGHT, p.position || 'br').catch(() => undefined);
      arm();
    });
  }, []);
  if (!item) return null;
  return (
    <div class={`notif ${item.mentioned ? 'mentioned' : ''}`} role="alert" onMouseEnter={() => (hover.current = true)} onMouseLeave={() => ((hover.current = false), arm())}>
      <button type="button" class="notif-body" onClick={() => void api.notifClicked(item.chatId).catch(() => undefined)} aria-label={`Open ${item.title}`}>
        <Avatar id={item.chatId} name={item.title} src={item.avatar} size={44} />
        <span class="notif-text">
          <span class="notif-title">{item.title}{item.count && item.count > 1 ? <span class="notif-count">{item.count}</span> : null}</span>
          <span class="notif-msg">{item.body}</span>
        </span>
      </button>
      <IconButton icon="close" size={14} label="Dismiss" class="notif-close" onClick={() => void api.notifDismiss().catch(() => undefined)} />
    </div>
  );
}
