// Made-up people and messages for looking at the screens in a browser.
import type { ChatListItem, HistoryItem } from '../types';
import { blankItem } from '../state';

const id = (hex: string) => 'MAVO-' + hex.toUpperCase().padEnd(64, hex[0]).match(/.{4}/g)!.join('-');
export const ME = id('3f9a1c7e5b2d4a6e8c0f1b3d5a7e9c2b4d6f8a0c1e3b5d7f9a2c4e6b8d0f1a3c');
export const ANNA = id('a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90');
export const BORIS = id('b0b0cafe1234567890abcdef1234567890abcdef1234567890abcdef12345678');
export const CHEN = id('c4e11a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e');
/** A bot's account: its profile's kind is "bot", and its id is the bot id of its public page. */
export const BOT = id('d07b07d07b07d07b07d07b07d07b07d07b07d07b07d07b07d07b07d07b07d07b');

const pair = (a: string, b: string) => (a < b ? `${a}__${b}` : `${b}__${a}`);
export const CHAT_ANNA = pair(ME, ANNA);
export const CHAT_BORIS = pair(ME, BORIS);
export const CHAT_CHEN = pair(ME, CHEN);
export const CHAT_BOT = pair(ME, BOT);

const chat = (chatId: string): ChatListItem => ({
  chatId, name: null, isGroup: false, members: chatId.split('__'), avatar: null, owner: null, roles: {}, descr: null,
  username: null, perms: null, banned: [], isChannel: false, readAt: 0,
});

export const GROUP = 'grp-' + '6b1d'.repeat(8);
export const CHANNEL = 'grp-' + 'c4a7'.repeat(8);

export function fixtureChats(): ChatListItem[] {
  return [
    { ...chat(CHAT_ANNA), readAt: Date.now() - 45 * 60_000 }, chat(CHAT_BORIS), chat(CHAT_CHEN),
    {
      ...chat(GROUP), name: 'Weekend hikers', isGroup: true, members: [ME, ANNA, BORIS, CHEN], owner: ME,
      roles: { [ANNA]: 'admin', [BORIS]: 'moderator' }, descr: 'Saturday walks around the lakes. Bring water.', perms: '{"add":true,"slow":0}',
    },
    {
      ...chat(CHANNEL), name: 'Trail news', isGroup: true, isChannel: true, members: [ME, ANNA, BORIS, CHEN], owner: ME,
      roles: { [ANNA]: 'admin' }, username: 'trail_news', descr: 'Closures, new routes and the weather on the ridges.',
    },
    chat(CHAT_BOT),
  ];
}

// A tiny landscape as a picture message (an SVG stands in for the JPEG the back end makes).
const PICTURE = 'data:image/svg+xml;base64,' + btoa(`<svg xmlns="http://www.w3.org/2000/svg" width="480" height="300"><defs><linearGradient id="s" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#8ec5fc"/><stop offset="1" stop-color="#e0c3fc"/></linearGradient></defs><rect width="480" height="300" fill="url(#s)"/><circle cx="370" cy="80" r="36" fill="#fff6c9"/><path d="M0 230 L120 140 L210 210 L300 120 L480 240 L480 300 L0 300Z" fill="#5b7a99"/><path d="M0 260 L160 200 L330 250 L480 210 L480 300 L0 300Z" fill="#3d566e"/></svg>`);

function msg(p: Partial<HistoryItem> & { id: string; sender: string; ts: number }): HistoryItem {
  return { ...blankItem(p.id, p.sender, p.ts), ...p };
}

export function fixtureHistories(now: number): Record<string, HistoryItem[]> {
  const min = 60_000;
  const day = 86_400_000;
  const wave = Array.from({ length: 48 }, (_, i) => Math.round(60 + 150 * Math.abs(Math.sin(i / 3.2)) * (0.6 + 0.4 * Math.sin(i / 7))));
  return {
    [CHAT_ANNA]: [
      msg({ id: 'a1', sender: ANNA, ts: now - day - 40 * min, body: 'Are we still on for the hike on Saturday?' }),
      msg({ id: 'a2', sender: ME, ts: now - day - 38 * min, body: 'Yes! Meet at the station at 8?' }),
      msg({ id: 'a3', sender: ANNA, ts: now - day - 37 * min, body: 'Perfect 👌', reactions: JSON.stringify({ '❤️': [ME] }) }),
      msg({ id: 'a4', sender: ANNA, ts: now - 52 * min, body: 'Look at this view from last time', attachment: PICTURE }),
      msg({ id: 'a5', sender: ME, ts: now - 50 * min, body: 'Wow, that ridge! We should take the long trail this time.', reply: JSON.stringify({ from: 'Anna', preview: 'Photo · Look at this view from last time', to: 'a4' }) }),
      msg({
        id: 'a6', sender: ANNA, ts: now - 30 * min, body: 'Which trail?',
        poll: JSON.stringify({ anonymous: false, options: ['Ridge loop (14 km)', 'Lake path (9 km)', 'Both, with lunch'], question: 'Which trail?', votes: { [ANNA]: 2, [ME]: 0 } }),
      }),
      msg({ id: 'a7', sender: ANNA, ts: now - 12 * min, body: '', file: JSON.stringify({ data: '', durMs: 14_000, mime: 'audio/webm', name: '', size: 22_000, waveform: wave }) }),
      msg({ id: 'a8', sender: ANNA, ts: now - 11 * min, body: 'trail-map.pdf', file: JSON.stringify({ data: '', durMs: 0, mime: 'application/pdf', name: 'trail-map.pdf', size: 1_843_200, waveform: [] }) }),
      msg({ id: 'a9', sender: ANNA, ts: now - 3 * min, body: 'Bring the thermos, it will be cold in the morning. Forecast: https://weather.example/forecast' }),
    ],
    [CHAT_BORIS]: [
      msg({ id: 'b1', sender: BORIS, ts: now - 3 * day, body: 'The release notes are in the shared folder.' }),
      msg({ id: 'b2', sender: ME, ts: now - 3 * day + 5 * min, body: 'Thanks, reading them now.', edited: true }),
      msg({ id: 'b3', sender: BORIS, ts: now - 2 * day, body: 'Forwarded the schedule', fwd: CHEN }),
      msg({ id: 'b4', sender: BORIS, ts: now - 2 * day + min, body: '', deleted: true }),
    ],
    [CHAT_CHEN]: [msg({ id: 'c1', sender: CHEN, ts: now - 9 * day, body: 'Happy new year! 🎉' })],
    [GROUP]: [
      msg({ id: 'g1', sender: 'mavo:system', ts: now - 2 * day, body: `joined:${CHEN}` }),
      msg({ id: 'g2', sender: ANNA, ts: now - 2 * day + min, body: 'Welcome, Chen! We start at the north car park.' }),
      msg({ id: 'g3', sender: CHEN, ts: now - 2 * day + 3 * min, body: 'Thanks! See you there.' }),
    ],
    [CHANNEL]: [
      msg({ id: 'p1', sender: ME, ts: now - 26 * 60 * min, body: 'The ridge trail is open again after the storm. Boots recommended: the upper part is still muddy.' }),
      msg({ id: 'p2', sender: ANNA, ts: now - 90 * min, body: 'New route: the lake path now links to the old mill. 9 km, mostly flat.' }),
    ],
    [CHAT_BOT]: [
      msg({ id: 'd1', sender: BOT, ts: now - 6 * day, body: 'Hi! Send /trail for today’s trail, or /weather for the ridges.' }),
    ],
    saved: [
      msg({ id: 's1', sender: ME, ts: now - 5 * day, body: 'Wi-Fi at the cabin: cedar-lake-42' }),
      msg({ id: 's2', sender: ME, ts: now - 4 * day, body: 'Passport renewal: book an appointment before March' }),
    ],
  };
}

export const PHRASE = 'ribbon orbit velvet pioneer cactus lunar harvest meadow copper fossil tribe anchor'.split(' ');
