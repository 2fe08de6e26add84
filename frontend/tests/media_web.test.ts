import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setBridge } from '../src/bridge';
import { applyCallEvent, callState, groupCall, mediaApi, restoreGifKey, saveGifKey, setCall } from '../src/media_web';
import { firstLink } from '../src/screens/LinkPreview';
import type { ChatEventPayload } from '../src/types';

function recording() {
  const calls: [string, Record<string, unknown>][] = [];
  setBridge({ label: 'main', invoke: async (cmd, args) => (calls.push([cmd, args]), cmd === 'gif_fetch' ? btoa('GIF89a') : null), listen: () => () => undefined });
  return calls;
}
const ev = (chat: string, event: Record<string, unknown>): ChatEventPayload => ({ chat_id: chat, from: 'peer', event: event as never });

// c1 and c2 are one-to-one chats; g1 is a group or channel.
const oneToOne = (chatId: string) => chatId !== 'g1';
const apply = (p: ChatEventPayload) => applyCallEvent(p, oneToOne);

test('call events drive the call record; answers to other calls or chats are ignored', () => {
  const calls = recording();
  setCall(null);
  apply(ev('c1', { kind: 'call_invite', call_id: 'a', room: 'call-a', key: 'k', media: 'audio' }));
  assert.equal(callState()?.phase, 'incoming');
  assert.equal(callState()?.room, 'call-a');
  // A second ring while this one stands is not shown, and nothing goes back into its chat.
  apply(ev('c2', { kind: 'call_invite', call_id: 'b', room: 'call-b', key: 'k2', media: '' }));
  assert.equal(callState()?.callId, 'a');
  apply(ev('c2', { kind: 'call_end', call_id: 'a' }));
  apply(ev('c1', { kind: 'call_end', call_id: 'other' }));
  assert.equal(callState()?.phase, 'incoming');
  apply(ev('c1', { kind: 'call_decline', call_id: 'a', reason: '' }));
  assert.equal(callState()?.phase, 'ended');
  assert.equal(callState()?.note, 'Declined');
  // Our own ring, answered.
  setCall({ chatId: 'c1', callId: 'x', room: 'call-x', key: 'k', media: '', phase: 'outgoing', peer: 'peer' });
  apply(ev('c1', { kind: 'call_accept', call_id: 'x' }));
  assert.equal(callState()?.phase, 'active');
  apply(ev('c1', { kind: 'text', id: 'm', text: 'hi' }));
  assert.equal(callState()?.phase, 'active');
  // A ring during the call: still nothing sent.
  apply(ev('c2', { kind: 'call_invite', call_id: 'c', room: 'call-c', key: 'k3', media: '' }));
  assert.equal(callState()?.callId, 'x');
  assert.deepEqual(calls, []);
  setCall(null);
});

test('only a one-to-one chat rings: an invitation in a group or an unknown chat neither rings nor answers', () => {
  const calls = recording();
  setCall(null);
  apply(ev('g1', { kind: 'call_invite', call_id: 'g', room: 'call-g', key: 'k', media: 'audio,video' }));
  assert.equal(callState(), null);
  // The group's call is there to join, until it ends.
  assert.equal(groupCall('g1')?.room, 'call-g');
  apply(ev('g1', { kind: 'call_end', call_id: 'other' }));
  assert.equal(groupCall('g1')?.callId, 'g');
  apply(ev('g1', { kind: 'call_end', call_id: 'g' }));
  assert.equal(groupCall('g1'), null);
  applyCallEvent(ev('c9', { kind: 'call_invite', call_id: 'u', room: 'call-u', key: 'k', media: '' }), () => false);
  assert.equal(callState(), null);
  apply(ev('c1', { kind: 'call_invite', call_id: 'a', room: 'call-a', key: 'k', media: '' }));
  assert.equal(callState()?.phase, 'incoming');
  assert.deepEqual(calls, []);
  setCall(null);
});

test('the GIF key is handed to the back end and kept in the account; a kept key is set again at start', async () => {
  const calls: [string, Record<string, unknown>][] = [];
  const kv = new Map<string, string>();
  setBridge({
    label: 'main',
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === 'app_kv_set') kv.set(String(args.key), String(args.value));
      return cmd === 'app_kv_get' ? (kv.get(String(args.key)) ?? null) : null;
    },
    listen: () => () => undefined,
  });
  await restoreGifKey();  // nothing kept: the key of an account before is dropped
  assert.deepEqual(calls, [['app_kv_get', { key: 'gif:key' }], ['gif_set_key', { key: '' }]]);
  calls.length = 0;
  await saveGifKey('  k3y ');
  await restoreGifKey();
  assert.deepEqual(calls, [
    ['gif_set_key', { key: '  k3y ' }],
    ['app_kv_set', { key: 'gif:key', value: 'k3y' }],
    ['app_kv_get', { key: 'gif:key' }],
    ['gif_set_key', { key: 'k3y' }],
  ]);
});

test('the commands go out under their names; a GIF comes back as bytes', async () => {
  const calls = recording();
  await mediaApi.callToken('call-x', null, true);
  await mediaApi.screenshareStart('wss://m', 't', 'k');
  assert.deepEqual(await mediaApi.gifFetch('https://g/1.gif'), new Uint8Array([...'GIF89a'].map((c) => c.charCodeAt(0))));
  assert.deepEqual(calls.map(([c, a]) => [c, a]), [
    ['call_token', { room: 'call-x', name: null, screen: true }],
    ['screenshare_start', { url: 'wss://m', token: 't', key: 'k' }],
    ['gif_fetch', { url: 'https://g/1.gif' }],
  ]);
});

test('the first web link of a text is previewed', () => {
  assert.equal(firstLink('see https://example.org/a?b=1 and http://x.test'), 'https://example.org/a?b=1');
  assert.equal(firstLink('no links here'), null);
});
