// Each main screen, drawn by a real browser engine over the development back end: the page
// must start, reach the screen and show what it is for.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { groupScreens } from './group_screens';
import { reachScreens } from './reach_screens';

const here = process.env.MAVO_FRONTEND_DIR!;
const browser = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find(existsSync);
const root = mkdtempSync(join(tmpdir(), 'mavo-screens-'));
let server: Server;
let base = '';

const TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

before(async () => {
  if (!browser) return;
  const r = spawnSync(process.execPath, [join(here, 'build.mjs'), '--dev', '--out', join(root, 'site')], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = join(root, 'site', path);
    if (!file.startsWith(join(root, 'site')) || !existsSync(file)) return void res.writeHead(404).end();
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const addr = server.address();
  base = `http://127.0.0.1:${typeof addr === 'object' && addr ? addr.port : 0}/index.html`;
});

after(() => {
  server?.close();
  rmSync(root, { recursive: true, force: true });
});

function dom(query: string): Promise<string> {
  const profile = mkdtempSync(join(root, 'profile-'));
  const args = [
    '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`, '--window-size=940,660',
    '--virtual-time-budget=6000', '--dump-dom', `${base}?${query}`,
  ];
  return new Promise((resolve, reject) => {
    const p = spawn(browser!, args, { stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    const timer = setTimeout(() => p.kill('SIGKILL'), 90_000);
    p.stdout.on('data', (d) => (out += d));
    p.on('error', reject);
    p.on('close', () => (clearTimeout(timer), resolve(out)));
  });
}

const skip = browser ? false : 'no chromium on this machine';
const sel = (s: string) => encodeURIComponent(s);

const screens: [string, string, RegExp[]][] = [
  ...groupScreens,
  ...reachScreens,
  ['first start', 'account=none', [/Welcome to Mavo/, /Create a new account/, /Restore from recovery phrase/, /Link to a device you already use/]],
  ['recovery phrase shown once', `account=none&click=${sel('.choice:nth-child(1)')}&focus=input&type=Sam&then=${sel('.flow .btn.primary')}`, [/Your recovery phrase/, /ribbon/, /I have written the words down/]],
  ['link address and QR code', `account=none&click=${sel('.choice:nth-child(3)')}`, [/Link this device/, /<svg class="qr"[^>]*aria-label="Link address as a QR code"/, /Waiting for your other device/]],
  ['lock screen', 'account=locked', [/Mavo is locked/, /aria-label="Passcode"/]],
  ['chat list and chat', 'open=anna', [/Saved messages/, /Which trail\?/, /Pinned message/, /aria-label="Message"/, /trail-map\.pdf/, /Draft:/]],
  ['display names in chat titles', 'open=anna', [/<span class="chat-row-title">Anna K\.<\/span>/]],
  ['new chat by username', `click=${sel('[aria-label="New chat"]')}&focus=${sel('input[aria-label=Username]')}&type=@anna_k&then=${sel('.username-lookup .btn')}`, [/Or find them by username/, /Found Anna K\. \(@anna_k\)/]],
  ['search', `click=${sel('.search-trigger')}&type=trail`, [/Search chats and messages/, /Messages/, /long trail/]],
  ['saved messages', 'open=saved', [/Notes to yourself/, /cedar-lake-42/]],
  ['scheduled messages', `click=${sel('[aria-label="Scheduled messages"]')}`, [/Scheduled messages/, /Happy birthday/]],
  ['settings: profile', `click=${sel('[aria-label=Settings]')}`, [/Copy account id/, /Display name/]],
  ['settings: privacy and security', `click=${sel('[aria-label=Settings]')}|${sel('.settings-nav-item:nth-of-type(2)')}`, [/A passcode is set\./, /Change passcode/, /Lock now/, /Show recovery phrase/]],
  ['settings: connection', `click=${sel('[aria-label=Settings]')}|${sel('.settings-nav-item:nth-of-type(3)')}`, [/Relay address/, /Share link/, /Subscription address/, /SOCKS5 proxy/, /Transport/]],
  ['settings: devices', `click=${sel('[aria-label=Settings]')}|${sel('.settings-nav-item:nth-of-type(4)')}`, [/Your devices/, /this device/, /Revoke/, /Link device/]],
  ['settings: accounts', `click=${sel('[aria-label=Settings]')}|${sel('.settings-nav-item:nth-of-type(5)')}`, [/Accounts on this computer/, /Add account/, /Log out/, /Delete account/]],
  ['settings: diagnostics', `click=${sel('[aria-label=Settings]')}|${sel('.settings-nav-item:nth-of-type(6)')}`, [/Verbose logging/, /Open log folder/]],
  ['settings: username, contacts and blocks', `click=${sel('[aria-label=Settings]')}|${sel('.settings-nav-item:nth-of-type(7)')}`, [/Others find you as @sam_w/, /Contacts and blocks/, /Unblock/, /Who can see/, /My contacts/]],
  ['settings: bots', `click=${sel('[aria-label=Settings]')}|${sel('.settings-nav-item:nth-of-type(8)')}`, [/Your bots/, /Trail helper/, /@trail_helper_bot/, /New bot/, /Manage a bot with its token/]],
  ['presence and typing in a chat', 'open=anna', [/class="presence typing"[^>]*> · typing…/]],
  ['report a profile', `open=anna&click=${sel('.chat-actions [aria-label=More]')}|${sel('.menu button:nth-of-type(2)')}`, [/Report Anna K\./, /Send report/, /Reason/]],
  ['report a message', `open=anna&click=${sel('.msg:not(.mine) [aria-label=Report]')}`, [/Report this message/, /proof that its sender wrote it/]],
  ['market sign-in prompt', 'market=login', [/Sign in to Mavo Market\?/, /https:\/\/market\.mavo\.chat/, />\s*Sign in<\/button>/]],
  ['market username transfer prompt', 'market=transfer', [/Accept this username\?/, /You are buying/, /@cedar/]],
  ['stories', `click=${sel('[aria-label=Stories]')}`, [/New story/, /aria-label="Your stories"/, /aria-label="Anna K\., unseen"/]],
  ['own story with its viewers', `click=${sel('[aria-label=Stories]')}|${sel('[aria-label="Your stories"]')}`, [/Your story/, /Morning at the lake/, /Seen by/, /Anna K\./]],
  ['story composer', `click=${sel('[aria-label=Stories]')}|${sel('.page-head .btn.primary')}`, [/New story/, /Photo or video/, /Videos are cut to 60 seconds/, /Post story/]],
  ['settings: storage', `click=${sel('[aria-label=Settings]')}|${sel('.settings-nav-item:nth-of-type(9)')}`, [/Storage on this device/, /Pictures/, /11\.8 MB|12\.4 MB|11,8|MB/, /Clear cache/]],
  ['notification pop-up', 'label=notif&notif=1', [/class="notif/, /Bring the thermos/]],
  ['an incoming message counts as unread', 'open=saved&incoming=Are%20you%20there%3F', [/Are you there\?/, /class="unread"[^>]*>8</]],
];

// Each browser run is its own process with its own profile, so a few run at once.
describe('screens', { concurrency: 3 }, () => {
  for (const [name, query, want] of screens) {
    test(name, { skip }, async () => {
      // A loaded machine may cut a run short before the page is through its steps; a
      // screen that is really broken fails every time.
      let html = '';
      for (let attempt = 0; attempt < 3; attempt++) {
        html = await dom(query);
        if (/<div id="app">/.test(html) && want.every((re) => re.test(html))) return;
      }
      assert.match(html, /<div id="app">/, 'the page loaded');
      for (const re of want) assert.match(html, re, `${name}: ${re}`);
    });
  }
});
