// Records the back end answers, as it writes them.

export interface AccountProfile {
  mavoId: string;
  displayName: string;
  avatar: string | null;
  birthday: string | null;
  bio: string | null;
  emojiStatus: string | null;
}

export interface AccountSlot {
  id: string;
  mavo_id: string | null;
  display_name: string;
  avatar: string | null;
}

export interface AppLockStatus {
  /** False when this installation has the app lock switched off. */
  available?: boolean;
  enabled: boolean;
  locked: boolean;
  lockedOut: boolean;
  remaining: number;
  hasPhrase: boolean;
}

export interface DeviceBindingStatus {
  available: boolean;
  hardware: boolean;
  active: boolean;
  fellBack: boolean;
}

export interface MnemonicCheck {
  valid: boolean;
  badWords: number[];
}

export interface Device {
  id: string;
  name: string;
  platform: string;
  linkedAt: number;
  lastSeen: number;
  isSelf: boolean;
  fpr: string;
  revokedAt: number;
}

export interface ChatListItem {
  chatId: string;
  name: string | null;
  isGroup: boolean;
  members: string[];
  avatar: string | null;
  owner: string | null;
  roles: Record<string, string>;
  descr: string | null;
  username: string | null;
  perms: string | null;
  banned: string[];
  isChannel: boolean;
  readAt: number;
  /** The newest message (a picture's bytes left out), from the store at start. */
  last?: ListLast | null;
  /** Messages from others since this device last read the chat. */
  unread?: number;
}

export interface ListLast {
  id: string;
  sender: string;
  body: string;
  ts: number;
  deleted: boolean;
  attachment: string | null;
  file: string | null;
  poll: string | null;
}

export interface HistoryItem {
  id: string;
  sender: string;
  body: string;
  ts: number;
  edited: boolean;
  deleted: boolean;
  reactions: string;
  fwd: string | null;
  attachment: string | null;
  reply: string | null;
  expires_at: number | null;
  poll: string | null;
  file: string | null;
  album: string;
  mentions: string;
  view_once: boolean;
  comments: number;
  // Only on a message of the own account that another of its devices sent.
  device?: { fpr: string; name: string | null };
}

export interface SearchHit {
  chatId: string;
  msgId: string;
  sender: string;
  text: string;
  ts: number;
}

export interface ScheduledEntry {
  id: string;
  text: string;
  fireAt: number;
}

export interface Draft {
  chatId: string;
  text: string;
  ts: number;
}

export type TransportConfig =
  | { kind: 'http' }
  | { kind: 'quic'; addr: string; cert_path: string }
  | { kind: 'socks'; socks: string; target: string };

export interface AutoConnectResult {
  connected: boolean;
  label: string | null;
  kind: string | null;
  tried: string[];
}

export interface SubscriptionEntry {
  name: string;
  link: string;
}

export interface AppInfo {
  name: string;
  version: string;
}

export interface NotifPayload {
  title: string;
  body: string;
  avatar: string | null;
  color: string;
  kind: string;
  mentioned: boolean;
  chatId: string;
  position?: string;
  count?: number;
}

/** A chat event as the back end writes it inside "chat:event". */
export type ChatEvent = { kind: string } & Record<string, unknown>;

export interface ChatEventPayload {
  chat_id: string;
  from: string;
  event: ChatEvent;
}

export interface ChatOpenedPayload {
  chat_id: string;
  peer: string;
  name: string | null;
  is_group: boolean;
  members: string[];
  owner: string | null;
  roles: Record<string, string>;
  is_channel: boolean;
}

export interface NewLoginPayload {
  deviceId: string;
  deviceName: string;
  ts: number;
}

/** A public profile as the relay shows it to this account. */
export interface UserProfile {
  username: string;
  display: string;
  avatar: string;
  kind: string;
  emoji_status: string;
}

export interface UserHit {
  mavo_id: string;
  username: string;
  display: string;
  kind: string;
}

/** What the relay tells of someone, under their privacy settings. */
export interface Presence {
  online: boolean;
  /** Unix milliseconds; 0 when hidden or never seen. */
  lastSeen: number;
  /** They are typing to us. */
  typing: boolean;
}

/** "group_presence": members online and those typing to us, in the order asked. */
export interface GroupPresence {
  online: string[];
  typing: string[];
}

export interface BotEntry {
  bot_id: string;
  username: string;
  display: string;
}

/** The token is shown once: the program keeps none. */
export interface BotCreated {
  bot_id: string;
  token: string;
  username: string;
}

export interface MarketLogin {
  session_id: string;
  nonce: string;
  origin: string;
}

export interface MarketTransfer {
  role: 'claim' | 'release';
  lot: string;
  name: string;
  from: string;
  to: string;
  origin: string;
}

/** One entry of "story_list": the own stories and those of the peers, oldest first. */
export interface StoryItem {
  poster: string;
  id: string;
  mime: string;
  w: number;
  h: number;
  secs: number;
  caption: string;
  postedAt: number;
  seen: boolean;
  mine: boolean;
}

export interface StoryViewer {
  mavoId: string;
  at: number;
}

/** "storage_usage": bytes of the account's database by what fills them. */
export interface StorageFigures {
  media: number;
  files: number;
  cache: number;
  other: number;
  total: number;
}

/** What "group_create" answers: the new chat and the people who could not be added. */
export interface GroupCreated {
  chatId: string;
  skipped: string[];
}

/** One comment of a channel post, folded from its records. */
export interface ChannelComment {
  id: string;
  sender: string;
  body: string;
  ts: number;
  likes: number;
  liked: boolean;
  parent: string;
  parent_from: string;
  parent_text: string;
}

export interface ChannelCommentsPage {
  comments: ChannelComment[];
  total: number;
}

/** "update-progress": bytes of the portable update staged so far, of all it downloads. */
export interface UpdateProgress {
  done: number;
  total: number;
}
