import assert from 'node:assert/strict';
import { test } from 'node:test';
import { applyButtons, applyEvent, applyMeta, itemFromEvent, lighten, lastOwnEditable, notificationBody, wantsNotification } from '../src/state';
import type { ChatEvent, HistoryItem } from '../src/types';

const ev = (kind: string, f: Record<string, unknown> = {}): ChatEvent => ({ kind, ...f });
const text = (id: string, t: string) => ev('text', { id, text: t, mentions: [], silent: false });

function run(events: [string, ChatEvent, number][]): HistoryItem[] {
  return events.reduce<HistoryItem[]>((items, [from, e, ts]) => applyEvent(items, from, e, ts), []);
}

test('new messages of every kind land in the columns the back end writes', () => {
  const items = run([
    ['a', ev('image', { id: 'i', data: 'AAA=', mime: 'image/jpeg', w: 1, h: 1, caption: 'sea', album: '', view_once: true }), 1],
    ['a', ev('forward', { id: 'f', text: 'fw', from: null }), 2],
    ['a', ev('reply', { id: 'r', text: 'yes', reply_to: 'i', reply_preview: 'Photo', reply_from: 'A' }), 3],
    ['a', ev('file', { id: 'v', name: '', mime: 'audio/webm', size: 3, data: 'AAA=', dur_ms: 900, waveform: [1, 2] }), 4],
    ['a', ev('poll', { id: 'p', question: 'q?', options: ['x', 'y'], anonymous: false }), 5],
    ['a', ev('text', { id: 't', text: 'hi', mentions: ['m1', 'm2'], silent: false }), 6],
  ]);
  const by = Object.fromEntries(items.map((m) => [m.id, m]));
  assert.equal(by.i.attachment, 'data:image/jpeg;base64,AAA=');
  assert.equal(by.i.body, 'sea');
  assert.equal(by.i.view_once, true);
  assert.equal(by.f.fwd, '', 'a forward without origin stores the empty text');
  assert.deepEqual(JSON.parse(by.r.reply!), { from: 'A', preview: 'Photo', to: 'i' });
  assert.deepEqual(JSON.parse(by.v.file!), { data: 'AAA=', durMs: 900, mime: 'audio/webm', name: '', size: 3, waveform: [1, 2] });
  assert.deepEqual(JSON.parse(by.p.poll!).votes, {});
  assert.equal(by.t.mentions, 'm1,m2');
});

test('a message seen twice (event, then history) is kept once, in time order', () => {
  const items = run([
    ['a', text('2', 'second'), 20],
    ['a', text('1', 'first'), 10],
    ['a', text('2', 'second again'), 30],
  ]);
  assert.deepEqual(items.map((m) => [m.id, m.body]), [['1', 'first'], ['2', 'second']]);
});

test('edits and deletes change only the author\'s own rows', () => {
  const base = run([['a', text('m', 'hello'), 1]]);
  const edited = applyEvent(base, 'a', ev('edit', { target: 'm', text: 'hallo' }), 2);
  assert.equal(edited[0].body, 'hallo');
  assert.equal(edited[0].edited, true);
  assert.equal(applyEvent(base, 'b', ev('edit', { target: 'm', text: 'x' }), 2), base, 'someone else cannot edit it');
  const deleted = applyEvent(edited, 'a', ev('delete', { target: 'm' }), 3);
  assert.equal(deleted[0].deleted, true);
  assert.equal(deleted[0].body, '');
  assert.equal(applyEvent(deleted, 'a', ev('edit', { target: 'm', text: 'back' }), 4), deleted, 'a tombstone stays one');
  assert.equal(applyEvent(base, 'a', ev('edit', { target: 'nope', text: 'x' }), 2), base);
});

test('reactions: one per person and emoji, removed when taken back, emptied emoji dropped', () => {
  let items = run([['a', text('m', 'x'), 1]]);
  const react = (from: string, emoji: string, add: boolean) => (items = applyEvent(items, from, ev('react', { target: 'm', emoji, add }), 2));
  react('a', '👍', true);
  react('b', '👍', true);
  react('a', '👍', true);
  assert.deepEqual(JSON.parse(items[0].reactions), { '👍': ['b', 'a'] });
  react('b', '👍', false);
  react('a', '👍', false);
  react('a', '🔥', false);
  assert.deepEqual(JSON.parse(items[0].reactions), {});
  items[0] = { ...items[0], reactions: '{damaged' };
  const before = items;
  react('a', '👍', true);
  assert.equal(items, before, 'a damaged column is left for the back end to answer');
});

test('poll votes replace the voter\'s earlier choice', () => {
  let items = run([['a', ev('poll', { id: 'p', question: 'q', options: ['x', 'y'], anonymous: true }), 1]]);
  items = applyEvent(items, 'b', ev('poll_vote', { poll: 'p', option: 0 }), 2);
  items = applyEvent(items, 'b', ev('poll_vote', { poll: 'p', option: 1 }), 3);
  items = applyEvent(items, 'c', ev('poll_vote', { poll: 'p', option: 1 }), 4);
  assert.deepEqual(JSON.parse(items[0].poll!).votes, { b: 1, c: 1 });
});

test('events without a row leave the history alone; pins and timers change the chat', () => {
  const base = run([['a', text('m', 'x'), 1]]);
  for (const kind of ['read', 'callback', 'leave', 'new_login', 'mailbox_announce', 'set_group_name', 'unknown_kind'])
    assert.equal(applyEvent(base, 'a', ev(kind, { id: 'm', target: 'm' }), 2), base, kind);
  let meta = { pinned: null as string | null, timer: null as number | null };
  meta = applyMeta(meta, ev('pin', { target: 'm' }));
  meta = applyMeta(meta, ev('set_timer', { secs: 60 }));
  assert.deepEqual(meta, { pinned: 'm', timer: 60 });
  meta = applyMeta(meta, ev('unpin'));
  meta = applyMeta(meta, ev('set_timer', { secs: 0 }));
  assert.deepEqual(meta, { pinned: null, timer: null });
  assert.equal(itemFromEvent('a', ev('text', { text: 'no id' }), 1), null);
});

test('Up edits the newest own text message, skipping media and tombstones', () => {
  const items = run([
    ['me', text('1', 'mine'), 1],
    ['me', ev('image', { id: '2', data: '', mime: 'image/jpeg', w: 1, h: 1 }), 2],
    ['me', text('3', 'gone'), 3],
    ['b', text('4', 'theirs'), 4],
  ]);
  const withDeleted = applyEvent(items, 'me', ev('delete', { target: '3' }), 5);
  assert.equal(lastOwnEditable(withDeleted, 'me')?.id, '1');
  assert.equal(lastOwnEditable(withDeleted, 'nobody'), null);
});

test('notifications: others\' messages only, never silent ones', () => {
  assert.equal(wantsNotification({ from: 'b', event: text('1', 'hi') }, 'me'), true);
  assert.equal(wantsNotification({ from: 'me', event: text('1', 'hi') }, 'me'), false);
  assert.equal(wantsNotification({ from: 'b', event: ev('text', { id: '1', text: 'x', silent: true }) }, 'me'), false);
  assert.equal(wantsNotification({ from: 'b', event: ev('react', { target: '1', emoji: '👍', add: true }) }, 'me'), false);
  assert.equal(notificationBody(ev('file', { name: '' })), '🎤 Voice message');
  assert.equal(notificationBody(ev('text', { text: 'a\n\nb' })), 'a b');
});

test('bot buttons are kept from the pushed events, replaced by edits, damaged entries dropped', () => {
  let rows = applyButtons({}, ev('buttons', { id: 'b1', text: 'Pick', rows: [[{ text: 'Yes', data: 'y' }, { text: 'No', data: 'n' }], [{ text: 7 }], 'x'] }));
  assert.deepEqual(rows, { b1: [[{ text: 'Yes', data: 'y' }, { text: 'No', data: 'n' }]] });
  rows = applyButtons(rows, ev('edit_buttons', { target: 'b1', rows: [[{ text: 'Done', data: 'd' }]] }));
  assert.deepEqual(rows.b1, [[{ text: 'Done', data: 'd' }]]);
  assert.equal(applyButtons(rows, ev('text', { id: 'b1', text: 'x' })), rows);
  assert.equal(applyButtons(rows, ev('buttons', { id: 'b2', text: 'no rows' })), rows);
});

test('the list keeps rows without media bytes, and they still read as the same kinds', async () => {
  const { messageKind, previewText } = await import('../src/format');
  const items = run([
    ['a', ev('image', { id: 'i', data: 'A'.repeat(1000), mime: 'image/jpeg', w: 1, h: 1, caption: 'sea' }), 1],
    ['a', ev('file', { id: 'v', name: '', mime: 'audio/webm', size: 3, data: 'B'.repeat(1000), dur_ms: 61_000, waveform: [1] }), 2],
    ['a', text('t', 'plain'), 3],
  ]);
  items.push({ ...items[2], id: 'bad', file: '{broken' });
  const light = lighten(items);
  assert.doesNotMatch(JSON.stringify(light), /AAAA|BBBB/);
  assert.deepEqual(light.map(messageKind), items.map(messageKind));
  assert.deepEqual(light.map(previewText), items.map(previewText));
  assert.equal(light[2], items[2], 'rows without media are the same rows');
  assert.equal(light[3].file, '{broken');
});
