// The build's check of the page's calls against the program's command table.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';

const here = process.env.MAVO_FRONTEND_DIR!;

interface Problem { file: string; line: number; message: string }
async function check(extra: Record<string, string>): Promise<{ problems: Problem[]; called: Set<string>; unused: string[]; unreached: string[] }> {
  // Loaded at run time: the checker is the build's own script, with the TypeScript compiler.
  const { checkCommands } = await import(pathToFileURL(join(here, 'check_commands.mjs')).href);
  return checkCommands(here, { extra });
}

test('the page as it is calls only what the table has', async () => {
  const { problems, called, unused } = await check({});
  assert.deepEqual(problems, []);
  assert.ok(called.has('chat_send') && called.has('call_invite'), 'api.ts and media_web.ts are read');
  assert.ok(!unused.includes('chat_send'));
});

test('a made-up name, a made-up key and a missing key fail, each with its file and line', async () => {
  const page = [
    "import { invoke } from './bridge';",
    "export const probe = {",
    "  a: () => invoke('no_such_command'),",
    "  b: (chatId: string, text: string) => invoke('chat_send', { chatId, text, mentions: [], silent: false, colour: 'red' }),",
    "  c: (chatId: string) => invoke('chat_send', { chatId, mentions: [], silent: false }),",
    "  d: (p: { chatId: string; text: string; mentions: string[]; silent: boolean; shade: number }) => invoke('chat_send', p),",
    "  e: (name: string) => invoke(name),",
    "};",
  ].join('\n');
  const mock = [
    'type Handler = (a: Record<string, any>) => unknown;',
    'export const h: Record<string, Handler> = {',
    '  made_up_mock: () => null,',
    '  chat_send: (a) => a.chatId + a.hue,',
    '  set_relay: ({ url, port }) => url + port,',
    '  chat_edit: () => h.chat_sned({}),',
    '};',
  ].join('\n');
  const { problems, called } = await check({ 'src/probe.ts': page, 'src/dev/probe.ts': mock });
  const mine = problems.filter((p) => p.file.endsWith('probe.ts')).map((p) => `${p.file}:${p.line}: ${p.message.replace(/ \(it takes.*\)/, '')}`);
  assert.deepEqual(mine, [
    'src/dev/probe.ts:3: no command "made_up_mock" in the command table (development back end)',
    'src/dev/probe.ts:4: command "chat_send" has no argument "hue"',
    'src/dev/probe.ts:5: command "set_relay" has no argument "port"',
    'src/dev/probe.ts:6: no command "chat_sned" in the command table (development back end)',
    'src/probe.ts:3: no command "no_such_command" in the command table',
    'src/probe.ts:4: command "chat_send" has no argument "colour"',
    'src/probe.ts:5: command "chat_send" needs the argument "text"',
    'src/probe.ts:6: command "chat_send" has no argument "shade"',
    'src/probe.ts:7: the command name is not a string literal',
  ]);
  assert.ok(!called.has('made_up_mock'), 'the development back end does not count as the page calling');
});

test('a command no screen reaches is listed in src/plumbing.json with why, and nothing else is', async (t) => {
  const { unreached } = await check({});
  const plumbing = JSON.parse(readFileSync(join(here, 'src', 'plumbing.json'), 'utf8')) as Record<string, string>;
  for (const n of unreached) t.diagnostic(`${n}: ${plumbing[n] ?? '(not listed)'}`);
  assert.deepEqual(unreached.filter((n) => !plumbing[n]?.trim()), [], 'reach these from a screen, or list them in src/plumbing.json with the reason');
  assert.deepEqual(Object.keys(plumbing).filter((n) => !unreached.includes(n)), [], 'a screen reaches these now, or the table lost them: take them out of src/plumbing.json');
});

test('a command counts as reached through a wrapper a screen uses, or its own invoke', async () => {
  const { unreached: before } = await check({});
  assert.ok(before.includes('user_search') && before.includes('tunnel_start'), 'the probes below start from unreached commands');
  const screen = [
    "import { api } from './api';",
    "import { invoke } from './bridge';",
    "export const find = () => api.userSearch('anna');",
    "export const start = () => invoke('tunnel_start', { configJson: '{}', socksPort: 1080, binary: '' });",
  ].join('\n');
  const { problems, unreached } = await check({ 'src/probe_screen.ts': screen });
  assert.deepEqual(problems, []);
  assert.ok(!unreached.includes('user_search'), 'used wrapper');
  assert.ok(!unreached.includes('tunnel_start'), 'direct invoke');
  assert.ok(unreached.includes('lock_state'), 'a wrapper nobody uses leaves its command unreached');
  const mock = "type Handler = (a: Record<string, any>) => unknown;\nexport const h: Record<string, Handler> = { has_account: () => true };\nexport const ask = () => h.has_account({});";
  assert.ok((await check({ 'src/dev/probe.ts': mock })).unreached.includes('has_account'), 'the development back end reaches nothing');
});
