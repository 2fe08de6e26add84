// The page's reaction to pushed events, over a recording bridge.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setBridge } from '../src/bridge';
import { applyRelay, chatTitle, loadNames, senderName, setLocalName, getDraft, getState, historiesLoaded, restoreRelay, knowChat, lastOf, loadChats, onChatEvent, pullDrafts, sendOutgoing, setDraft, resetState, setState, sortedChats, subscribeBackend, totalUnread, unreadOf } from '../src/store';
import { blankItem } from '../src/state';
import type { ChatListItem } from '../src/types';

const ME = 'MAVO-ME';
const PEER = 'MAVO-PEER';
const CHAT = `${ME}__${PEER}`;

function fake(answers: Record<string, unknown> = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  const listeners = new Map<string, (p: unknown) => void>();
  setBridge({
    label: 'main',
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      return cmd in answers ? answers[cmd] : null;
    },
    listen: (event, h) => (listeners.set(event, h), () => listeners.delete(event)),
  });
  return { calls, emit: (e: string, p: unknown) => listeners.get(e)?.(p), names: () => calls.map((c) => c[0]) };
}

const settle = () => new Promise((r) => setTimeout(r, 20));
const chat = (chatId: string): ChatListItem => ({
  chatId, name: null, isGroup: false, members: [], avatar: null, owner: null, roles: {}, descr: null, username: null,
  perms: null, banned: [], isChannel: false, readAt: 0,
});
function session() {
  resetState();
  setState({ profile: { mavoId: ME, displayName: 'Me', avatar: null, birthday: null, bio: null, emojiStatus: null }, chats: [chat(CHAT)], histories: { [CHAT]: [] } });
}
const text = (id: string, t: string, extra: Record<string, unknown> = {}) => ({ chat_id: CHAT, from: PEER, event: { kind: 'text', id, text: t, mentions: [], silent: false, ...extra } });

test('a message from someone else in a chat not on screen: counted unread, badge set, pop-up pushed', async () => {
  const b = fake({ notification_suppressed: false });
  session();
  onChatEvent(text('m1', 'hello   there', { mentions: [ME] }));
  await settle();
  assert.equal(totalUnread(), 1);
  assert.deepEqual(b.calls.find((c) => c[0] === 'set_app_badge')?.[1], { count: 1 });
  const push = b.calls.find((c) => c[0] === 'notif_push')?.[1].item as Record<string, unknown>;
  assert.equal(push.chatId, CHAT);
  assert.equal(push.body, 'hello there');
  assert.equal(push.mentioned, true);
  assert.equal(push.count, 1);
  assert.ok(b.names().includes('flash_taskbar'));
});

test('the chat on screen in a focused window: read at once, a read marker sent, no pop-up', async () => {
  const b = fake();
  session();
  setState({ openChat: CHAT, focused: true });
  onChatEvent(text('m2', 'seen'));
  await settle();
  assert.equal(totalUnread(), 0);
  assert.deepEqual(b.calls.find((c) => c[0] === 'chat_mark_read')?.[1], { chatId: CHAT, id: 'm2' });
  assert.ok(!b.names().includes('notif_push'));
});

test('no pop-up while the system holds notifications back, for own or silent messages, or for reactions', async () => {
  const b = fake({ notification_suppressed: true });
  session();
  onChatEvent(text('m3', 'quiet hours'));
  await settle();
  assert.ok(b.names().includes('notification_suppressed'));
  const c = fake({ notification_suppressed: false });
  onChatEvent({ ...text('m4', 'mine'), from: ME });
  onChatEvent(text('m5', 'shh', { silent: true }));
  onChatEvent({ chat_id: CHAT, from: PEER, event: { kind: 'react', target: 'm3', emoji: '👍', add: true } });
  await settle();
  assert.ok(!b.names().includes('notif_push'));
  assert.ok(!c.names().includes('notif_push'));
  assert.equal(getState().histories[CHAT].length, 3);
});

test('events of other windows: a closed chat leaves the list, a pop-up click opens its chat', async () => {
  const b = fake();
  session();
  setState({ openChat: CHAT });
  const off = subscribeBackend();
  b.emit('chat:closed', { chat_id: CHAT });
  assert.equal(getState().chats.length, 0);
  assert.equal(getState().openChat, null);
  b.emit('mavo:notif-open', 'other-chat');
  assert.equal(getState().openChat, 'other-chat');
  b.emit('mavo:winvis', false);
  assert.equal(getState().focused, false);
  off();
});

test('chats sort by their newest message; drafts keep the newest text per chat and never overwrite typing', async () => {
  fake({ draft_pull: [{ chatId: 'a', text: 'old', ts: 1 }, { chatId: 'a', text: 'new', ts: 5 }, { chatId: 'b', text: 'remote', ts: 2 }] });
  resetState();
  setState({
    chats: [chat('a'), chat('b'), chat('c')],
    histories: { a: [blankItem('x', PEER, 10)], b: [blankItem('y', PEER, 30)], c: [] },
    drafts: { b: 'typing here' },
  });
  assert.deepEqual(sortedChats(getState()).map((c) => c.chatId), ['b', 'a', 'c']);
  await pullDrafts();
  assert.deepEqual(getState().drafts, { a: 'new', b: 'typing here' });
});

test('typing a draft redraws nothing at once; the list and the relay get it after a pause', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const b = fake();
  resetState();
  setDraft('a', 'h');
  setDraft('a', 'he');
  setDraft('a', 'hey');
  assert.equal(getDraft('a'), 'hey');
  assert.equal(getState().drafts.a, undefined);
  assert.ok(!b.names().includes('draft_push'));
  t.mock.timers.tick(1300);
  assert.equal(getState().drafts.a, 'hey');
  assert.deepEqual(b.calls.filter((c) => c[0] === 'draft_push').map((c) => c[1].text), ['hey']);
  t.mock.timers.reset();
});

// The program may not have the list command yet: the page keeps the chats it knows of.
function rejecting(errors: Record<string, string>, answers: Record<string, unknown> = {}) {
  const calls: string[] = [];
  const listeners = new Map<string, (p: unknown) => void>();
  setBridge({
    label: 'main',
    invoke: async (cmd) => {
      calls.push(cmd);
      if (cmd in errors) throw errors[cmd];
      return cmd in answers ? answers[cmd] : null;
    },
    listen: (event, h) => (listeners.set(event, h), () => listeners.delete(event)),
  });
  return { calls, emit: (e: string, p: unknown) => listeners.get(e)?.(p) };
}

test('without "chat_list": a started chat stays listed, its history loads, a joined chat is added by its event', async () => {
  const b = rejecting({ chat_list: 'Command chat_list not found' }, { chat_history: [] });
  session();
  setState({ chats: [] });
  knowChat(CHAT, { members: [ME, PEER] });
  await loadChats();
  assert.deepEqual(getState().chats.map((c) => c.chatId), [CHAT]);
  assert.ok(b.calls.includes('chat_history'));

  const off = subscribeBackend();
  const other = `${ME}__MAVO-OTHER`;
  b.emit('chat:opened', { chat_id: other, peer: 'MAVO-OTHER', name: null, is_group: false, members: [], owner: null, roles: {}, is_channel: false });
  onChatEvent({ chat_id: `${ME}__MAVO-THIRD`, from: 'MAVO-THIRD', event: { kind: 'text', id: 'x1', text: 'hi', mentions: [], silent: false } });
  await new Promise((r) => setTimeout(r, 400));
  off();
  assert.deepEqual(getState().chats.map((c) => c.chatId).sort(), [CHAT, other, `${ME}__MAVO-THIRD`].sort());
});

test('any other failure of "chat_list" is still the back end\'s error', async () => {
  rejecting({ chat_list: 'no account' });
  session();
  await assert.rejects(loadChats(), (e: Error) => e.message === 'no account');
});

test('the list comes from the store with last messages and unread counts before any history is read', async () => {
  const last = { id: 'm9', sender: PEER, body: 'see you', ts: 900, deleted: false, attachment: null, file: null, poll: null };
  const other = `${ME}__MAVO-OTHER`;
  const answers: Record<string, unknown> = { chat_list: [{ ...chat(other), last: { ...last, id: 'x', ts: 100 }, unread: 0 }, { ...chat(CHAT), last, unread: 2 }], chat_history: [] };
  resetState();
  setState({ profile: { mavoId: ME, displayName: 'Me', avatar: null, birthday: null, bio: null, emojiStatus: null } });
  // The histories are held back: the list must not need them.
  let release!: () => void;
  const held = new Promise<void>((r) => (release = r));
  setBridge({ label: 'main', invoke: async (cmd, args) => {
    void args;
    if (cmd === 'chat_history') await held;
    return answers[cmd] ?? null;
  }, listen: () => () => undefined });
  await loadChats();
  const s = getState();
  assert.deepEqual(sortedChats(s).map((c) => c.chatId), [CHAT, other]);
  assert.equal(lastOf(CHAT, s)?.body, 'see you');
  assert.equal(unreadOf(CHAT, s), 2);
  assert.equal(totalUnread(s), 2);
  release();
  await historiesLoaded;
  // Once read, the (empty) history is the truth.
  assert.equal(lastOf(CHAT), undefined);
});

test('a sent text shows at once as sending, joins the history with its id, and a failure keeps it for a retry', async () => {
  fake();
  session();
  let answer!: (id: string) => void;
  let fail!: (e: Error) => void;
  const sent = sendOutgoing(CHAT, { text: 'hello', replyTo: null }, () => new Promise<string>((res, rej) => ((answer = res), (fail = rej))));
  assert.deepEqual(getState().outbox[CHAT].map((o) => [o.text, o.failed]), [['hello', null]]);
  answer('id-1');
  assert.equal(await sent, true);
  assert.deepEqual(getState().outbox[CHAT], []);
  assert.deepEqual(getState().histories[CHAT].map((m) => [m.id, m.body, m.sender]), [['id-1', 'hello', ME]]);

  const again = sendOutgoing(CHAT, { text: 'second', replyTo: null }, () => new Promise<string>((res, rej) => ((answer = res), (fail = rej))));
  fail(new Error('relay: connection refused'));
  assert.equal(await again, false);
  const [failed] = getState().outbox[CHAT];
  assert.equal(failed.failed, 'relay: connection refused');
  assert.equal(await sendOutgoing(CHAT, { key: failed.key, text: failed.text, replyTo: null }, async () => 'id-2'), true);
  assert.deepEqual(getState().outbox[CHAT], []);
  assert.deepEqual(getState().histories[CHAT].map((m) => m.id), ['id-1', 'id-2']);
});

test('a read marker from the peer shows own messages as read at once', async () => {
  fake();
  session();
  setState({ histories: { [CHAT]: [blankItem('a', ME, 100), blankItem('b', ME, 200)] } });
  onChatEvent({ chat_id: CHAT, from: PEER, event: { kind: 'read', id: 'a' } });
  assert.equal(getState().chats[0].readAt, 100);
  onChatEvent({ chat_id: CHAT, from: ME, event: { kind: 'read', id: 'b' } });
  assert.equal(getState().chats[0].readAt, 100);
});

test('a relay address switches the loaded account and is kept in its settings; one chosen before the account is kept at its start', async () => {
  let b = fake();
  resetState();
  await applyRelay(' http://127.0.0.1:9 ');
  assert.deepEqual(b.names(), ['set_relay']);
  b = fake({ app_kv_get: null });
  session();
  await restoreRelay();
  assert.deepEqual(b.calls.filter((c) => c[0] === 'app_kv_set').map((c) => c[1]), [{ key: 'relay', value: 'http://127.0.0.1:9' }]);
  b = fake();
  await applyRelay('https://relay.example');
  assert.deepEqual(b.names(), ['set_relay', 'relay_switch', 'app_kv_set']);
  b = fake({ app_kv_get: 'https://kept.example' });
  await restoreRelay();
  assert.deepEqual(b.calls.filter((c) => c[0] !== 'app_kv_get'), [['set_relay', { url: 'https://kept.example' }], ['relay_switch', {}]]);
});

test('a contact named on this device shows by that name; an empty name brings the id back', async () => {
  const b = fake();
  session();
  const before = chatTitle(CHAT);
  await setLocalName(PEER, '  Bob Lee  ');
  assert.equal(chatTitle(CHAT), 'Bob Lee');
  assert.equal(senderName(PEER), 'Bob Lee');
  assert.deepEqual(b.calls.at(-1), ['app_kv_set', { key: 'ui:names', value: JSON.stringify({ [PEER]: 'Bob Lee' }) }]);
  await setLocalName(PEER, ' ');
  assert.equal(chatTitle(CHAT), before);
  fake({ app_kv_get: JSON.stringify({ [PEER]: 'Robert', other: 5 }) });
  await loadNames();
  assert.deepEqual(getState().names, { [PEER]: 'Robert' });
});
