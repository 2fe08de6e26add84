import assert from 'node:assert/strict';
import { test } from 'node:test';
import { qrMatrix, qrPath } from '../src/qr';

const LINK = 'mavo://link/v1?s=' + '9f'.repeat(16) + '&k=' + 'ab'.repeat(32) + '&d=' + 'cd'.repeat(32);

function finderAt(m: boolean[][], r0: number, c0: number): boolean {
  for (let r = 0; r < 7; r++)
    for (let c = 0; c < 7; c++) {
      const ring = r === 0 || r === 6 || c === 0 || c === 6;
      const core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
      if (m[r0 + r][c0 + c] !== (ring || core)) return false;
    }
  return true;
}

test('a link address becomes a QR symbol with its three finder patterns', () => {
  assert.equal(LINK.length, 183);
  const m = qrMatrix(LINK);
  const n = m.length;
  assert.equal(n % 4, 1);
  assert.ok(n >= 21 && n <= 177);
  assert.ok(m.every((row) => row.length === n));
  assert.ok(finderAt(m, 0, 0) && finderAt(m, 0, n - 7) && finderAt(m, n - 7, 0));
  assert.notDeepEqual(qrMatrix(LINK.replace('9f', '8f')), m, 'another session gives another symbol');
});

test('the drawn path covers exactly the dark modules, inside the quiet zone', () => {
  const m = qrMatrix(LINK);
  const { size, d } = qrPath(m, 4);
  assert.equal(size, m.length + 8);
  let area = 0;
  for (const run of d.matchAll(/M(\d+) (\d+)h(\d+)v1h-(\d+)z/g)) {
    const [x, y, w] = [Number(run[1]), Number(run[2]), Number(run[3])];
    assert.ok(x >= 4 && y >= 4 && x + w <= size - 4 && y < size - 4);
    for (let c = x; c < x + w; c++) assert.equal(m[y - 4][c - 4], true);
    area += w;
  }
  assert.equal(area, m.flat().filter(Boolean).length);
});
