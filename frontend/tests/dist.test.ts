// The production build: what the program embeds and serves under its content policy.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

const here = process.env.MAVO_FRONTEND_DIR!;

test('the production build is two pages, each with one script and one stylesheet, nothing inline or remote', () => {
  const out = join(mkdtempSync(join(tmpdir(), 'mavo-dist-')), 'dist');
  try {
    const r = spawnSync(process.execPath, [join(here, 'build.mjs'), '--out', out], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(readdirSync(out).sort(), ['assets', 'index.html', 'notif.html']);
    const assets = readdirSync(join(out, 'assets'));
    for (const page of ['index.html', 'notif.html']) {
      const html = readFileSync(join(out, page), 'utf8');
      const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
      assert.equal(scripts.length, 1, page);
      assert.match(scripts[0][1], /src="\/assets\/[\w-]+\.js"/);
      assert.equal(scripts[0][2].trim(), '', 'no inline script');
      assert.equal([...html.matchAll(/<link rel="stylesheet" href="\/assets\/[\w-]+\.css">/g)].length, 1, page);
      assert.doesNotMatch(html, /https?:\/\//, 'nothing is loaded from another address');
      for (const ref of html.matchAll(/"\/(assets\/[^"]+)"/g)) assert.ok(assets.includes(ref[1].slice(7)), ref[1]);
    }
    for (const f of assets) {
      const text = readFileSync(join(out, 'assets', f), 'utf8');
      assert.doesNotMatch(text, /mavoMock|createMock|Sam Rivera/, `${f} must not carry the development back end`);
      if (f.endsWith('.css')) assert.doesNotMatch(text, /@import|url\(\s*['"]?https?:/, `${f} loads nothing remote`);
    }
  } finally {
    rmSync(join(out, '..'), { recursive: true, force: true });
  }
});
