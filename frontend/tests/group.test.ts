import assert from 'node:assert/strict';
import { test } from 'node:test';
import { normalizeAccountId } from '../src/format';
import { mayAdd, mayDeleteComment, mayEditInfo, mayPost, memberActions, memberIdsOf, readPerms, replyQuote, roleOf, systemLine, viewablePosts, writePerms } from '../src/group';
import { successorOf } from '../src/screens/GroupInfo';
import { blankItem } from '../src/state';

const chat = (over: Partial<{ owner: string | null; roles: Record<string, string>; perms: string | null; isChannel: boolean; banned: string[] }> = {}) => ({
  owner: 'o', roles: { a: 'admin', a2: 'admin', m: 'moderator' }, perms: null, isChannel: false, banned: [], ...over,
});

test('each rank manages only the ranks strictly below it', () => {
  const c = chat();
  // [own, member, roles offered, remove/ban]
  const cases: [string, string, string[], boolean][] = [
    ['o', 'a', ['admin', 'moderator', 'member'], true],
    ['o', 'x', ['admin', 'moderator', 'member'], true],
    ['o', 'o', [], false],
    ['a', 'm', ['moderator', 'member'], true],
    ['a', 'a2', [], false],
    ['a', 'o', [], false],
    ['m', 'x', ['member'], true],
    ['m', 'm', [], false],
    ['x', 'y', [], false],
  ];
  for (const [own, member, roles, remove] of cases) {
    const got = memberActions(c, own, member);
    assert.deepEqual(got.roles, roles, `${own} on ${member}`);
    assert.equal(got.remove, remove, `${own} removes ${member}`);
    assert.equal(got.ban, remove, `${own} bans ${member}`);
  }
  assert.equal(roleOf(c, 'o'), 'owner');
  assert.equal(roleOf(c, 'nobody'), 'member');
});

test('the add and info permissions open those commands to members only when true', () => {
  assert.equal(mayAdd(chat(), 'x'), false);
  assert.equal(mayAdd(chat({ perms: '{"add":false}' }), 'x'), false);
  assert.equal(mayAdd(chat({ perms: '{"add":true}' }), 'x'), true);
  assert.equal(mayAdd(chat(), 'm'), true);
  assert.equal(mayEditInfo(chat(), 'm'), false);
  assert.equal(mayEditInfo(chat({ perms: '[null,null,null,true,0]' }), 'm'), true);
  assert.equal(mayEditInfo(chat({ perms: 'not json' }), 'x'), false);
});

test('posting: channels and closed groups take admins and the owner only; direct chats always', () => {
  assert.equal(mayPost(undefined, 'x'), true);
  assert.equal(mayPost(chat({ owner: null }), 'x'), true);
  assert.equal(mayPost(chat(), 'x'), true);
  assert.equal(mayPost(chat({ isChannel: true }), 'm'), false);
  assert.equal(mayPost(chat({ isChannel: true }), 'a'), true);
  assert.equal(mayPost(chat({ perms: '{"send":false}' }), 'x'), false);
  assert.equal(mayPost(chat({ perms: '{"send":false}' }), 'o'), true);
});

test('perms read leniently and write only what is set', () => {
  assert.deepEqual(readPerms('{"send":false,"slow":30,"extra":1}'), { send: false, add: null, pin: null, info: null, slow: 30 });
  assert.deepEqual(readPerms('[true,false,null,true,5]'), { send: true, add: false, pin: null, info: true, slow: 5 });
  assert.deepEqual(readPerms('{"slow":-1}').slow, 0);
  assert.equal(writePerms({ send: null, add: true, pin: null, info: false, slow: 10.7 }), '{"add":true,"info":false,"slow":10}');
  assert.deepEqual(readPerms(writePerms(readPerms('{"pin":true}'))), readPerms('{"pin":true}'));
});

test('comment deletions: the author, or a moderator and above', () => {
  assert.equal(mayDeleteComment(chat(), 'x', 'x'), true);
  assert.equal(mayDeleteComment(chat(), 'x', 'y'), false);
  assert.equal(mayDeleteComment(chat(), 'm', 'y'), true);
});

test('the owner hands on to the first admin by id, else the first member', () => {
  assert.equal(successorOf({ roles: { c: 'admin' } }, 'o', ['o', 'c', 'b']), 'c');
  assert.equal(successorOf({ roles: {} }, 'o', ['o', 'c', 'b']), 'b');
  assert.equal(successorOf({ roles: {} }, 'o', ['o']), null);
});

test('member fields, system lines and the posts a view reports', () => {
  const id = 'MAVO-' + 'AB12'.repeat(16).match(/.{4}/g)!.join('-');
  const { ids, bad } = memberIdsOf(`${id}\n${id.toLowerCase()}, nonsense`, normalizeAccountId);
  assert.deepEqual(ids, [id]);
  assert.deepEqual(bad, ['nonsense']);
  const name = (x: string) => `<${x}>`;
  assert.equal(systemLine({ sender: 'mavo:system', body: 'joined:abc' }, name), '<abc> joined the group');
  assert.equal(systemLine({ sender: 'mavo:system', body: 'left:abc' }, name), '<abc> left the group');
  assert.equal(systemLine({ sender: 'abc', body: 'joined:abc' }, name), null, 'only the system sender makes a system line');
  const items = [blankItem('1', 'me', 1), blankItem('2', 'you', 2), { ...blankItem('3', 'you', 3), deleted: true }, blankItem('4', 'mavo:system', 4)];
  assert.deepEqual(viewablePosts(items, 'me'), ['2']);
});

test('a reply shows the answered comment as it is, not as the replier quoted it', () => {
  const list = [{ id: 'k1', sender: 'anna', body: 'the bridge is fixed' }];
  const forged = { parent: 'k1', parent_from: 'boris', parent_text: 'the bridge is gone' };
  assert.deepEqual(replyQuote(forged, list), { from: 'anna', text: 'the bridge is fixed', verified: true });
  assert.deepEqual(replyQuote({ ...forged, parent: 'gone' }, list), { from: 'boris', text: 'the bridge is gone', verified: false });
  assert.equal(replyQuote({ parent: '', parent_from: '', parent_text: '' }, list), null);
});
