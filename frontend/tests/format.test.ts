import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  chatIdForLabel, chatWindowLabel, directChatId, formatDuration, formatSize, linkify, listTime, localInputToMs, messageKind,
  msToLocalInput, normalizeAccountId, safeBlobType, parseFile, parsePoll, parseReactions, peerOf, pickCheckPositions, pollTally, previewText,
  shortId, splitPhrase, unreadCount,
  deviceName, pageText, dataUrlBytes, pictureName,
} from '../src/format';
import { blankItem } from '../src/state';

const HEX = '0123456789abcdef'.repeat(4);
const ID = 'MAVO-' + HEX.toUpperCase().match(/.{4}/g)!.join('-');

test('account ids are read the way people paste them', () => {
  const cases: [string, string | null][] = [
    [ID, ID],
    [ID.toLowerCase(), ID],
    [`  ${ID.slice(0, 30)}\n${ID.slice(30)}  `, ID],
    [HEX, ID],
    [HEX.slice(2), null],
    [ID + '0', null],
    ['MAVO-' + 'G'.repeat(64), null],
    ['', null],
  ];
  for (const [input, want] of cases) assert.equal(normalizeAccountId(input), want, JSON.stringify(input));
  assert.equal(ID.length, 84);
  assert.equal(shortId(ID), 'MAVO-0123-4567…CDEF');
});

test('direct chat ids put both identities in byte order and find the peer', () => {
  const a = 'MAVO-AAAA';
  const b = 'MAVO-BBBB';
  assert.equal(directChatId(a, b), `${a}__${b}`);
  assert.equal(directChatId(b, a), `${a}__${b}`);
  assert.equal(directChatId('MAVO-A', 'MAVO-AB'), 'MAVO-A__MAVO-AB');
  assert.equal(peerOf(`${a}__${b}`, b), a);
  assert.equal(peerOf(`${a}__${a}`, a), '');
  assert.equal(peerOf('grp-00ff', a), '');
});

test('chat windows are found by the label the shell gives them', () => {
  assert.equal(chatWindowLabel('grp-ab/../x'), 'chat-grp-abx');
  const ids = ['MAVO-1__MAVO-2', 'grp-ab/../x', 'saved'];
  assert.equal(chatIdForLabel('chat-grp-abx', ids), 'grp-ab/../x');
  assert.equal(chatIdForLabel('chat-MAVO-1__MAVO-2', ids), 'MAVO-1__MAVO-2');
  assert.equal(chatIdForLabel('main', ids), null);
  assert.equal(chatIdForLabel('chat-nothing', ids), null);
});

test('list times: a clock today, "Yesterday", a weekday, then a date', () => {
  const now = new Date(2026, 11, 16, 12, 0).getTime();
  assert.equal(listTime(new Date(2026, 11, 16, 9, 5).getTime(), now), '09:05');
  assert.equal(listTime(new Date(2026, 11, 15, 23, 59).getTime(), now), 'Yesterday');
  assert.equal(listTime(new Date(2026, 11, 12, 10, 0).getTime(), now), 'Sat');
  assert.equal(listTime(new Date(2026, 10, 2, 10, 0).getTime(), now), '2 Nov');
  assert.equal(listTime(new Date(2025, 10, 2, 10, 0).getTime(), now), '2 Nov 2025');
  assert.equal(listTime(0, now), '');
});

test('sizes and durations', () => {
  assert.equal(formatSize(0), '0 B');
  assert.equal(formatSize(1023), '1023 B');
  assert.equal(formatSize(1536), '1.5 KB');
  assert.equal(formatSize(31_457_280), '30 MB');
  assert.equal(formatDuration(0), '0:00');
  assert.equal(formatDuration(61_499), '1:01');
  assert.equal(formatDuration(-5), '0:00');
});

test('stored JSON columns: good values read, damaged ones give nothing', () => {
  assert.deepEqual(parseReactions('{"👍":["a","b"],"🔥":[],"x":"notalist"}'), [{ emoji: '👍', ids: ['a', 'b'] }]);
  assert.deepEqual(parseReactions(''), []);
  assert.deepEqual(parseReactions('[1,2]'), []);
  assert.deepEqual(parseReactions('{broken'), []);
  const poll = parsePoll('{"anonymous":true,"options":["a","b","c"],"question":"q","votes":{"x":1,"y":1,"z":7,"w":"bad"}}')!;
  assert.deepEqual(poll.votes, { x: 1, y: 1, z: 7 });
  assert.deepEqual(pollTally(poll), [0, 2, 0], 'a vote beyond the options is not counted');
  assert.equal(parsePoll('null'), null);
  assert.deepEqual(parseFile('{"data":"AA==","durMs":900,"mime":"audio/webm","name":"","size":1,"waveform":[1,"x",3]}')!.waveform, [1, 3]);
});

test('message kinds and previews follow the stored columns', () => {
  const m = (p: Partial<ReturnType<typeof blankItem>>) => ({ ...blankItem('i', 's', 1), ...p });
  const voice = JSON.stringify({ data: '', durMs: 65_000, mime: 'audio/webm', name: '', size: 1, waveform: [] });
  const file = JSON.stringify({ data: '', durMs: 0, mime: 'application/pdf', name: 'a.pdf', size: 1, waveform: [] });
  const cases: [Partial<ReturnType<typeof blankItem>>, string, string][] = [
    [{ body: 'hello\n  world' }, 'text', 'hello world'],
    [{ deleted: true, body: '' }, 'deleted', 'Deleted message'],
    [{ attachment: 'data:image/jpeg;base64,AA==', body: '' }, 'image', 'Photo'],
    [{ attachment: 'data:image/jpeg;base64,AA==', body: 'sea' }, 'image', 'Photo · sea'],
    [{ file: voice }, 'voice', 'Voice message · 1:05'],
    [{ file, body: 'a.pdf' }, 'file', 'File · a.pdf'],
    [{ poll: '{"options":[],"question":"q","votes":{}}', body: 'q' }, 'poll', 'Poll · q'],
    [{ reply: '{"from":"A","preview":"p","to":"x"}', body: 'ok' }, 'reply', 'ok'],
    [{ fwd: '', body: 'f' }, 'forward', 'f'],
  ];
  for (const [p, kind, preview] of cases) {
    assert.equal(messageKind(m(p)), kind);
    assert.equal(previewText(m(p)), preview);
  }
});

test('unread counts only others\' messages after the read mark', () => {
  const items = [1, 2, 3, 4, 5].map((ts) => ({ ...blankItem(`m${ts}`, ts === 4 ? 'me' : 'peer', ts * 10) }));
  items[4].deleted = true;
  assert.equal(unreadCount(items, 'me', 0), 3);
  assert.equal(unreadCount(items, 'me', 20), 1);
  assert.equal(unreadCount(items, 'me', 50), 0);
  assert.equal(unreadCount([], 'me', 0), 0);
});

test('links are split out of text without taking trailing punctuation', () => {
  assert.deepEqual(linkify('see https://a.example/x?y=1. ok'), [{ text: 'see ' }, { text: 'https://a.example/x?y=1', href: 'https://a.example/x?y=1' }, { text: '. ok' }]);
  assert.deepEqual(linkify('javascript:alert(1) and ftp://x'), [{ text: 'javascript:alert(1) and ftp://x' }]);
});

test('phrase helpers: pasted phrases and the written-down check', () => {
  assert.deepEqual(splitPhrase('1. Ribbon  2) orbit\nvelvet, pioneer'), ['ribbon', 'orbit', 'velvet', 'pioneer']);
  let seed = 7;
  const rnd = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
  const picks = pickCheckPositions(12, 3, rnd);
  assert.equal(new Set(picks).size, 3);
  assert.ok(picks.every((p) => p >= 0 && p < 12));
  assert.deepEqual(picks, [...picks].sort((a, b) => a - b));
});

test('date-time fields round-trip through milliseconds', () => {
  const ms = new Date(2027, 0, 2, 3, 4).getTime();
  assert.equal(msToLocalInput(ms), '2027-01-02T03:04');
  assert.equal(localInputToMs('2027-01-02T03:04'), ms);
  assert.equal(localInputToMs('tomorrow'), null);
});

test('received files never become pages: only audio keeps its type, and only where it plays', () => {
  const cases: [string, boolean, string][] = [
    ['audio/webm', true, 'audio/webm'],
    ['audio/ogg', false, 'application/octet-stream'],
    ['text/html', true, 'application/octet-stream'],
    ['image/svg+xml', false, 'application/octet-stream'],
    ['audio/webm;codecs=opus', true, 'application/octet-stream'],
    ['audio/x"><script>', true, 'application/octet-stream'],
    ['', true, 'application/octet-stream'],
  ];
  for (const [mime, playable, want] of cases) assert.equal(safeBlobType(mime, playable), want, mime);
});

test('known back-end texts read in plain words; unknown ones stay as they are', () => {
  const cases: [string, string][] = [
    ['ждали host:port', 'This link has no server address.'],
    ['peer has no key package published', 'This person has not opened Mavo since creating the account. Ask them to open it, then try again.'],
    ['Время отправки должно быть в будущем.', 'Choose a time in the future.'],
    ['not a relay address: it must start with http:// or https:// and name a server', 'That is not a relay address. It starts with https:// (or http://) and names a server.'],
    ['relay: connection refused', 'relay: connection refused'],
    ['уже установлена актуальная версия (0.0.30)', 'You have the newest version (0.0.30).'],
    ['Updater отсутствует — скачайте свежий портатив один раз', 'The Updater program is missing: download the portable version once more.'],
    ['манифест недоступен: connection refused', 'The update server cannot be reached. Try again later.'],
    ['не скачать Mavo.exe: timed out', 'не скачать Mavo.exe: timed out'],
  ];
  for (const [from, to] of cases) assert.equal(pageText(from), to, from);
  assert.equal(deviceName('Mavo для ПК'), 'Mavo on Linux');
  assert.equal(deviceName('Work laptop'), 'Work laptop');
});

test('a picture of a chat goes to the gallery with its bytes and a name that tells when it was sent', () => {
  const got = dataUrlBytes('data:image/png;base64,' + btoa('\x89PNG'));
  assert.deepEqual(got && { mime: got.mime, bytes: [...got.bytes] }, { mime: 'image/png', bytes: [0x89, 0x50, 0x4e, 0x47] });
  for (const bad of ['data:,', 'https://example.com/a.jpg', 'data:image/jpeg;base64,%%%']) assert.equal(dataUrlBytes(bad), null, bad);

  const ts = new Date(2026, 11, 16, 9, 5).getTime();
  const cases: [string, string, string][] = [
    ['1a2b3c4d5e6f', 'image/jpeg', 'mavo-2026-12-16-0905-1a2b3c4d.jpg'],
    ['a6', 'image/png', 'mavo-2026-12-16-0905-a6.png'],
    ['../x', 'image/webp', 'mavo-2026-12-16-0905-x.webp'],
    ['', 'image/unknown', 'mavo-2026-12-16-0905-photo.jpg'],
  ];
  for (const [id, mime, want] of cases) assert.equal(pictureName({ id, ts }, mime), want, id);
});
