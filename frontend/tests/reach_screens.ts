// The bot pages, pictures to the gallery, presence in groups, the saved chat's pin and the
// portable update, drawn over the development back end. Read by screens.test.ts.
const sel = (s: string) => encodeURIComponent(s);
const GROUP = 'grp-' + '6b1d'.repeat(8);
const settings = (n: number) => `click=${sel('[aria-label=Settings]')}|${sel(`.settings-nav-item:nth-of-type(${n})`)}`;
const botInfo = `open=bot&click=${sel('[aria-label="Bot info"]')}`;

export const reachScreens: [string, string, RegExp[]][] = [
  ['own bots with monthly users, commands, settings and web app', settings(8), [/ · 4,210 monthly users/, /aria-label="Command 2"/, /Save commands and settings/, /Change picture/, /Web app address/, /Save web app/]],
  ['a bot’s page from its chat', botInfo, [/<small[^>]*>Bot</, /This bot helps plan hikes/, /1\.2M monthly users/, />\/weather<\/button>/, /Open web app/, /Report bot/]],
  ['report a bot', `${botInfo}|${sel('.modal-foot .btn.danger')}`, [/Report Trail guide/, /The moderators receive the bot’s id/, /Send report/]],
  ['save a picture to the gallery', `open=anna&click=${sel('.photo')}|${sel('.lightbox-tools .btn')}`, [/aria-label="Save to Pictures"/, /Saved to \/home\/sam\/Pictures\/Mavo\/mavo-\d{4}-\d\d-\d\d-\d{4}-a4\.svg/]],
  ['who is online in an open group', `open=${GROUP}`, [/Group · 4 members<span class="presence online"> · 2 online</]],
  ['who is online in a group’s info', `open=${GROUP}&click=${sel('[aria-label="Group info"]')}`, [/aria-live="polite">2 online</, /aria-label="Anna K\., Admin, online"/, /class="online-dot"/]],
  ['the pinned note of saved messages', 'open=saved', [/Pinned message<\/strong><span>Passport renewal/, /aria-label="Unpin"/]],
  ['pin a note in saved messages', `open=saved&click=${sel('#msg-s1 [aria-label=Pin]')}`, [/Pinned message<\/strong><span>Wi-Fi at the cabin/]],
  ['portable update', `portable=1&${settings(6)}|${sel('[aria-label=Updates] .btn')}`, [/The update is ready/, /Restart now/]],
];
