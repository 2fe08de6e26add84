import assert from 'node:assert/strict';
import { test } from 'node:test';
import { MAX_WATCHED, WATCH_RETRY_MS, WATCH_WAIT_SECS, fromWatch, groupActivity, nextWatchDelay, watchKey, watchList } from '../src/presence';

const hex = (c: string) => c.repeat(64);
const mavo = (c: string) => 'MAVO-' + c.toUpperCase().repeat(64).match(/.{4}/g)!.join('-');

test('a watch asks for accounts in the one spelling the relay takes', () => {
  const cases: [string, string | null][] = [
    [mavo('a'), hex('a')],
    [hex('B'), hex('b')],
    [hex('c'), hex('c')],
    ['mavo:system', null],
    ['MAVO-' + 'A'.repeat(10), null],
    [hex('g'), null],
  ];
  for (const [id, want] of cases) assert.equal(watchKey(id), want, id);
});

test('the watch list leaves out the own account, repeats and what is not an account, and stops at the cap', () => {
  const own = mavo('1');
  const { keys, ids } = watchList([own, mavo('a'), hex('a'), 'grp-x', hex('b'), hex('1')], own);
  assert.deepEqual(keys, [hex('a'), hex('b')]);
  assert.equal(ids.get(hex('a')), mavo('a'), 'answers go back under the id the page knows');

  const many = Array.from({ length: MAX_WATCHED + 50 }, (_, i) => i.toString(16).padStart(64, '0'));
  const capped = watchList(many, own);
  assert.equal(capped.keys.length, MAX_WATCHED);
  assert.equal(capped.keys[0], many[0]);
});

test('the relay answer is read back under the page ids, names never asked for dropped', () => {
  const { ids } = watchList([mavo('a'), hex('b')], mavo('1'));
  const p = (online: boolean) => ({ online, lastSeen: 5, typing: false });
  const got = fromWatch({ [hex('a')]: p(true), [hex('b')]: p(false), [hex('c')]: p(true) }, ids);
  assert.deepEqual(got, { [mavo('a')]: p(true), [hex('b')]: p(false) });
});

test('a chat asks again no sooner than the wait, and later after a failure', () => {
  const wait = WATCH_WAIT_SECS * 1000;
  const cases: [number, boolean, number][] = [
    // ms since the last watch started, failed, ms still to wait
    [0, false, wait],
    [1_000, false, wait - 1_000],
    [wait + 5_000, false, 0],
    [1_000, true, WATCH_RETRY_MS - 1_000],
  ];
  for (const [since, failed, want] of cases) assert.equal(nextWatchDelay(10_000, 10_000 + since, failed), want, `${since} ${failed}`);
  assert.ok(60_000 / WATCH_WAIT_SECS / 1000 <= 30 / 10, 'ten open chats stay within the relay’s 30 watches a minute');
});

test('a group tells who is typing first, else how many are online', () => {
  const name = (id: string) => ({ a: 'Anna', b: 'Boris', c: 'Chen' })[id] ?? id;
  const cases: [string[], string[], string][] = [
    [[], [], ''],
    [['a', 'b'], [], '2 online'],
    [['a'], ['a'], 'Anna is typing…'],
    [[], ['a', 'b'], 'Anna and Boris are typing…'],
    [['a'], ['a', 'b', 'c'], '3 people are typing…'],
  ];
  for (const [online, typing, want] of cases) assert.equal(groupActivity(online, typing, name), want);
});
