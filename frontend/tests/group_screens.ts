// The group and channel screens drawn over the development back end (its fixtures hold a
// group and a channel that the own account owns). Read by screens.test.ts.
const sel = (s: string) => encodeURIComponent(s);
const GROUP = 'grp-' + '6b1d'.repeat(8);
const CHANNEL = 'grp-' + 'c4a7'.repeat(8);
const menu = (n: number) => `click=${sel('[aria-label="New group or channel"]')}|${sel(`.new-menu button:nth-child(${n})`)}`;

export const groupScreens: [string, string, RegExp[]][] = [
  ['new group', menu(1), [/role="dialog" aria-modal="true" aria-label="New group"/, /Group name/, /Members \(account ids, one per line\)/, /Or find them by username/]],
  ['new channel', menu(2), [/aria-label="New channel"/, /Channel name/, /Only you and the admins you choose post in a channel/]],
  ['join by username', `${menu(3)}&focus=${sel('input[aria-label="Group username"]')}&type=@mill_walkers&then=${sel('.modal form .btn')}`, [/Join a group or channel/, /Mill walkers/, /Group · @mill_walkers/, /Ask to join/]],
  ['group chat with a system line', `open=${GROUP}`, [/Group · 4 members/, /joined the group/, /We start at the north car park/, /aria-label="Group info"/]],
  ['group members and roles', `open=${GROUP}&click=${sel('[aria-label="Group info"]')}`, [/Members \(4\)/, /aria-label="Role of Anna K\."/, /aria-label="Ban Anna K\."/, /role-owner/, /Add a member/, /Leave group/]],
  ['group settings', `open=${GROUP}&click=${sel('[aria-label="Group info"]')}|${sel('#tab-settings')}`, [/Name, description and picture/, /Public username/, /Who can add members/, /Slow mode/, /Save permissions/]],
  ['channel posts with views and comments', `open=${CHANNEL}`, [/Channel · 4 subscribers · @trail_news/, /aria-label="128 views"/, /3 comments/, /aria-label="Message"/]],
  ['channel comments with a reply and likes', `open=${CHANNEL}&click=${sel('.post-comments')}`, [/aria-label="Comments"/, /Is the bridge at the second stream fixed\?/, /class="reply-ref"/, /Yes, since Tuesday\./, /aria-label="Like, 3 likes"/, /aria-label="Comment"/]],
];
