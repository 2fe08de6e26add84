import assert from 'node:assert/strict';
import { test } from 'node:test';
import { commandRows, commandsJson, mauText, webAppError } from '../src/bots';

test('monthly users read short once they are many', () => {
  const cases: [number, string][] = [
    [0, 'No monthly users yet'],
    [1, '1 monthly user'],
    [2, '2 monthly users'],
    [4210, '4,210 monthly users'],
    [9999, '9,999 monthly users'],
    [10_000, '10K monthly users'],
    [12_580, '12.5K monthly users'],
    [999_999, '999.9K monthly users'],
    [1_000_000, '1M monthly users'],
    [3_160_000, '3.1M monthly users'],
    [2_500_000_000, '2.5B monthly users'],
  ];
  for (const [n, want] of cases) assert.equal(mauText(n), want, String(n));
});

test('the command list is stored as [command, description] pairs, checked first', () => {
  const ok = commandsJson([
    { command: '/start', description: ' Begin here ' },
    { command: '', description: '' },
    { command: 'trail_2', description: 'Today’s trail' },
  ]);
  assert.deepEqual(ok, { json: JSON.stringify([['start', 'Begin here'], ['trail_2', 'Today’s trail']]) });
  assert.deepEqual(commandsJson([]), { json: '[]' }, 'an empty list clears the commands');
  const bad: [string, string, RegExp][] = [
    ['Start', 'x', /lowercase letters/],
    ['two words', 'x', /lowercase letters/],
    ['a'.repeat(33), 'x', /1 to 32/],
    ['', 'orphan description', /lowercase letters/],
    ['start', '', /needs a description/],
  ];
  for (const [command, description, want] of bad) {
    const r = commandsJson([{ command, description }]);
    assert.ok('error' in r && want.test(r.error), `${command}: ${JSON.stringify(r)}`);
  }
  const twice = commandsJson([{ command: 'help', description: 'a' }, { command: '/help', description: 'b' }]);
  assert.ok('error' in twice && /listed twice/.test(twice.error));
  const back = JSON.parse((ok as { json: string }).json) as [string, string][];
  assert.deepEqual(commandRows(back).map((r) => r.command), ['start', 'trail_2'], 'what was stored edits again');
});

test('a web app lives at an https address', () => {
  const cases: [string, boolean][] = [
    ['', true],
    ['https://app.example/bot', true],
    ['  https://app.example  ', true],
    ['http://app.example', false],
    ['javascript:alert(1)', false],
    ['app.example', false],
  ];
  for (const [url, fine] of cases) assert.equal(webAppError(url) === null, fine, url);
});
