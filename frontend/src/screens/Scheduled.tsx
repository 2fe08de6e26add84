// Messages waiting to be sent, chat by chat.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { errorText } from '../bridge';
import { dayLabel, clock } from '../format';
import { SAVED, attempt, chatTitle, setState, useStore } from '../store';
import type { ScheduledEntry } from '../types';
import { Avatar, ErrorLine, Icon, IconButton, Spinner } from '../ui';

export function ScheduledScreen() {
  const chats = useStore((s) => s.chats);
  const s = useStore((x) => x);
  const [entries, setEntries] = useState<Record<string, ScheduledEntry[]> | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = async () => {
    try {
      const ids = [SAVED, ...chats.map((c) => c.chatId)];
      const lists = await Promise.all(ids.map((id) => api.scheduledList(id)));
      setEntries(Object.fromEntries(ids.map((id, i) => [id, lists[i]])));
    } catch (e) {
      setError(errorText(e));
    }
  };
  useEffect(() => void load(), [chats]);
  const groups = entries ? Object.entries(entries).filter(([, l]) => l.length > 0) : [];
  return (
    <section class="page" aria-label="Scheduled messages">
      <header class="page-head"><h1>Scheduled messages</h1></header>
      <div class="page-body">
        {!entries && !error && <Spinner label="Loading" />}
        <ErrorLine text={error} />
        {entries && groups.length === 0 && (
          <div class="empty-chat">
            <Icon name="clock" size={40} />
            <p>Nothing scheduled. Write a message and press the clock button to send it later.</p>
          </div>
        )}
        {groups.map(([chatId, list]) => (
          <div class="card" key={chatId}>
            <button type="button" class="sched-chat" onClick={() => setState({ openChat: chatId })}>
              <Avatar id={chatId} name={chatTitle(chatId, s)} size={28} /> <strong>{chatTitle(chatId, s)}</strong>
            </button>
            <ul class="sched-list">
              {list.map((e) => (
                <li>
                  <span class="sched-when">{dayLabel(e.fireAt)} · {clock(e.fireAt)}</span>
                  <span class="sched-text">{e.text}</span>
                  <IconButton icon="trash" size={16} label="Cancel scheduled message" onClick={() => void attempt(async () => (await api.scheduledCancel(e.id), await load()))} />
                </li>
              ))}
            </ul>
          </div>
        ))}
      </div>
    </section>
  );
}
