// Message operations of one chat; the saved-messages chat has commands of its own.
import { api } from './api';
import { MAX_TIMER_SECS, previewText } from './format';
import { SAVED, afterSend, senderName } from './store';
import type { HistoryItem } from './types';

export interface Ops {
  saved: boolean;
  send(text: string): Promise<string>;
  reply(text: string, to: HistoryItem): Promise<string>;
  edit(target: string, text: string): Promise<null>;
  remove(target: string): Promise<null>;
  react(target: string, emoji: string, add: boolean): Promise<null>;
  pin?(target: string): Promise<null>;
  unpin?(): Promise<null>;
  vote?(pollId: string, option: number): Promise<null>;
  poll?(question: string, options: string[], anonymous: boolean): Promise<string>;
  timer?(secs: number): Promise<null>;
  image(bytes: Uint8Array, caption: string, viewOnce: boolean): Promise<string>;
  file(name: string, mime: string, bytes: Uint8Array): Promise<string>;
  voice(mime: string, durMs: number, waveform: number[], bytes: Uint8Array): Promise<string>;
}

export function replyPreview(m: HistoryItem): string {
  return previewText(m).slice(0, 120);
}

function refreshing<A extends unknown[], R>(chatId: string, f: (...a: A) => Promise<R>): (...a: A) => Promise<R> {
  return async (...a: A) => {
    const r = await f(...a);
    afterSend(chatId);
    return r;
  };
}

export function opsFor(chatId: string): Ops {
  const r = <A extends unknown[], R>(f: (...a: A) => Promise<R>) => refreshing(chatId, f);
  const media = {
    image: r((bytes: Uint8Array, caption: string, viewOnce: boolean) => api.chatSendImage(chatId, bytes, caption, null, viewOnce)),
    file: r((name: string, mime: string, bytes: Uint8Array) => api.chatSendFile(chatId, name, mime, bytes)),
    voice: r((mime: string, durMs: number, waveform: number[], bytes: Uint8Array) => api.chatSendVoice(chatId, mime, durMs, waveform, bytes)),
  };
  if (chatId === SAVED)
    return {
      saved: true,
      send: r((text: string) => api.savedSend(text)),
      reply: r((text: string, to: HistoryItem) => api.savedReply(text, to.id, replyPreview(to), senderName(to.sender))),
      edit: r((target: string, text: string) => api.savedEdit(target, text)),
      remove: r((target: string) => api.savedDelete(target)),
      react: r((target: string, emoji: string, add: boolean) => api.savedReact(target, emoji, add)),
      pin: (target: string) => api.savedPin(target),
      unpin: () => api.savedUnpin(),
      ...media,
    };
  return {
    saved: false,
    send: r((text: string) => api.chatSend(chatId, text, [], false)),
    reply: r((text: string, to: HistoryItem) => api.chatReply(chatId, text, to.id, replyPreview(to), senderName(to.sender))),
    edit: r((target: string, text: string) => api.chatEdit(chatId, target, text)),
    remove: r((target: string) => api.chatDelete(chatId, target)),
    react: r((target: string, emoji: string, add: boolean) => api.chatReact(chatId, target, emoji, add)),
    pin: r((target: string) => api.chatPin(chatId, target)),
    unpin: r(() => api.chatUnpin(chatId)),
    vote: r((pollId: string, option: number) => api.chatVotePoll(chatId, pollId, option)),
    poll: r((question: string, options: string[], anonymous: boolean) => api.chatCreatePoll(chatId, question, options, anonymous)),
    timer: r((secs: number) => (secs > MAX_TIMER_SECS ? Promise.reject(new Error('timer longer than a year')) : api.chatSetTimer(chatId, secs))),
    ...media,
  };
}
