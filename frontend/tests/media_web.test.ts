import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setBridge } from '../src/bridge';
import { applyCallEvent, callState, mediaApi, setCall } from '../src/media_web';
import { firstLink } from '../src/screens/LinkPreview';
import type { ChatEventPayload } from '../src/types';

function recording() {
  const calls: [string, Record<string, unknown>][] = [];
  setBridge({ label: 'main', invoke: async (cmd, args) => (calls.push([cmd, args]), cmd === 'gif_fetch' ? btoa('GIF89a') : null), listen: () => () => undefined });
  return calls;
}
const ev = (chat: string, event: Record<string, unknown>): ChatEventPayload => ({ chat_id: chat, from: 'peer', event: event as never });

test('call events drive the call record; answers to other calls or chats are ignored', () => {
  const calls = recording();
  setCall(null);
  applyCallEvent(ev('c1', { kind: 'call_invite', call_id: 'a', room: 'call-a', key: 'k', media: 'audio' }));
  assert.equal(callState()?.phase, 'incoming');
  assert.equal(callState()?.room, 'call-a');
  // A second ring while this one stands is declined as busy, and changes nothing here.
  applyCallEvent(ev('c2', { kind: 'call_invite', call_id: 'b', room: 'call-b', key: 'k2', media: '' }));
  assert.deepEqual(calls, [['call_decline', { chatId: 'c2', callId: 'b', reason: 'busy' }]]);
  assert.equal(callState()?.callId, 'a');
  applyCallEvent(ev('c2', { kind: 'call_end', call_id: 'a' }));
  applyCallEvent(ev('c1', { kind: 'call_end', call_id: 'other' }));
  assert.equal(callState()?.phase, 'incoming');
  applyCallEvent(ev('c1', { kind: 'call_decline', call_id: 'a', reason: '' }));
  assert.equal(callState()?.phase, 'ended');
  assert.equal(callState()?.note, 'Declined');
  // Our own ring, answered.
  setCall({ chatId: 'c1', callId: 'x', room: 'call-x', key: 'k', media: '', phase: 'outgoing', peer: 'peer' });
  applyCallEvent(ev('c1', { kind: 'call_accept', call_id: 'x' }));
  assert.equal(callState()?.phase, 'active');
  applyCallEvent(ev('c1', { kind: 'text', id: 'm', text: 'hi' }));
  assert.equal(callState()?.phase, 'active');
  setCall(null);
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
