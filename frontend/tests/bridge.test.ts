import assert from 'node:assert/strict';
import { test } from 'node:test';
import { api, bytesArg } from '../src/api';
import { CommandError, errorText, invoke, listen, setBridge, windowLabel } from '../src/bridge';

function recording(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
  const calls: [string, Record<string, unknown>][] = [];
  setBridge({
    label: 'main',
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      return answer(cmd, args);
    },
    listen: () => () => undefined,
  });
  return calls;
}

test('binary arguments travel as Base64 text, whatever their length', () => {
  for (const n of [0, 1, 2, 3, 0x8000, 100_003]) {
    const bytes = new Uint8Array(n).map((_, i) => (i * 7) & 255);
    const back = Uint8Array.from(atob(bytesArg(bytes.buffer)), (c) => c.charCodeAt(0));
    assert.deepEqual(back, bytes, `${n} bytes`);
  }
});

test('commands go out under their names with camelCase arguments', async () => {
  const calls = recording(() => null);
  const bytes = new Uint8Array([0, 7, 255]);
  await api.chatSend('c1', 'hi');
  await api.chatReply('c1', 'ok', 'm1', 'hi', 'Anna');
  await api.chatSendVoice('c1', '', 1500, [1, 2], bytes);
  await api.chatSendImage('c1', bytes, 'cap', null, true);
  await api.scheduleSend('saved', 'later', 42);
  await api.linkRespond('mavo://link/v1?s=a', false);
  await api.applockChange('old-code', 'new-code');
  await api.searchMessages('hello');
  await api.setUserProxyLink('vless://x', null, true, false);
  await api.accountsSwitch('');
  assert.deepEqual(calls, [
    ['chat_send', { chatId: 'c1', text: 'hi', mentions: [], silent: false }],
    ['chat_reply', { chatId: 'c1', text: 'ok', replyTo: 'm1', preview: 'hi', from: 'Anna' }],
    ['chat_send_voice', { chatId: 'c1', mime: '', durMs: 1500, waveform: [1, 2], bytes: 'AAf/' }],
    ['chat_send_image', { chatId: 'c1', bytes: 'AAf/', caption: 'cap', album: null, viewOnce: true }],
    ['schedule_send', { chatId: 'saved', text: 'later', fireAt: 42 }],
    ['link_respond', { uri: 'mavo://link/v1?s=a', transferHistory: false }],
    ['applock_change', { old: 'old-code', new: 'new-code' }],
    ['search_messages', { query: 'hello', limit: null }],
    ['set_user_proxy_link', { link: 'vless://x', fingerprint: null, mux: true, pin: false }],
    ['accounts_switch', { profileId: '' }],
  ]);
});

test('byte arguments are the Base64 text of the view\'s own bytes, whatever the input', async () => {
  const calls = recording(() => 'id');
  await api.chatSendFile('c', 'a.bin', 'x/y', new Uint8Array([255, 0, 128]).subarray(1));
  assert.equal(calls[0][1].bytes, 'AIA=');
});

test('a rejected command carries the back end text unchanged', async () => {
  const texts = ['no account', 'Время отправки должно быть в будущем.', 'invalid args `chatId` for command `chat_send`: missing'];
  for (const t of texts) {
    recording(() => {
      throw t;
    });
    await assert.rejects(invoke('chat_send', {}), (e: unknown) => e instanceof CommandError && e.message === t && e.command === 'chat_send');
  }
});

test('error texts: strings stay, errors give their message, other values are written out', () => {
  assert.equal(errorText('locked'), 'locked');
  assert.equal(errorText(new Error('boom')), 'boom');
  assert.equal(errorText({ code: 3 }), '{"code":3}');
});

test('answers come back as the back end wrote them', async () => {
  recording((cmd) => (cmd === 'validate_mnemonic' ? { valid: false, badWords: [2] } : null));
  assert.deepEqual(await api.validateMnemonic(['a', 'b', 'zzz']), { valid: false, badWords: [2] });
  assert.equal(await api.currentAccount(), null);
});

test('the window label comes from the bridge, "main" when it gives none', () => {
  setBridge({ label: 'chat-grp-1', invoke: async () => null, listen: () => () => undefined });
  assert.equal(windowLabel(), 'chat-grp-1');
  setBridge({ invoke: async () => null, listen: () => () => undefined });
  assert.equal(windowLabel(), 'main');
});

test('without the program\'s bridge, commands fail with a readable text and listening is harmless', async () => {
  setBridge(null);
  await assert.rejects(invoke('app_info'), (e: unknown) => e instanceof CommandError && /bridge/.test(e.message));
  assert.doesNotThrow(() => listen('chat:event', () => undefined)());
});
