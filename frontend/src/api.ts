// Every command the page calls, typed, with its arguments under their IPC names.
import { invoke, listen, type Unlisten } from './bridge';
import type {
  AccountProfile, AccountSlot, AppInfo, AppLockStatus, AutoConnectResult, ChannelCommentsPage, ChatEventPayload,
  ChatListItem, GroupCreated, ChatOpenedPayload, Device, DeviceBindingStatus, Draft, HistoryItem, MnemonicCheck,
  NewLoginPayload, NotifPayload, ScheduledEntry, SearchHit, SubscriptionEntry, TransportConfig,
  UserHit, UserProfile, StoryItem, StoryViewer, StorageFigures,
} from './types';
import type { BotCreated, BotEntry, GroupPresence, MarketLogin, MarketTransfer, Presence, UpdateProgress } from './types';

/** Binary arguments travel as standard Base64 text: a third more than the bytes, where an
 *  array of byte values took four times them as text and far more once read. */
export function bytesArg(b: Uint8Array | ArrayBuffer): string {
  const u = b instanceof Uint8Array ? b : new Uint8Array(b);
  const parts: string[] = [];
  for (let i = 0; i < u.length; i += 0x8000) parts.push(String.fromCharCode(...u.subarray(i, i + 0x8000)));
  return btoa(parts.join(''));
}

export const api = {
  // accounts and keys
  hasAccount: () => invoke<boolean>('has_account'),
  generateMnemonic: (words: 12 | 24) => invoke<string[]>('generate_mnemonic', { words }),
  validateMnemonic: (mnemonic: string[]) => invoke<MnemonicCheck>('validate_mnemonic', { mnemonic }),
  createAccount: (a: { mnemonic: string[]; firstName: string; lastName: string; avatar: string | null; fresh: boolean }) =>
    invoke<AccountProfile>('create_account', a),
  currentAccount: () => invoke<AccountProfile | null>('current_account'),
  checkConnection: () => invoke<boolean>('check_connection'),
  setAvatar: (avatar: string) => invoke<null>('set_avatar', { avatar }),
  setDisplayName: (name: string) => invoke<null>('set_display_name', { name }),
  setProfileField: (field: 'birthday' | 'bio' | 'emoji_status', value: string) => invoke<null>('set_profile_field', { field, value }),
  appKvGet: (key: string) => invoke<string | null>('app_kv_get', { key }),
  appKvSet: (key: string, value: string) => invoke<null>('app_kv_set', { key, value }),
  logout: () => invoke<null>('logout'),
  accountDelete: () => invoke<null>('account_delete'),
  getSecretPhrase: () => invoke<string[] | null>('get_secret_phrase'),
  deviceBindingStatus: () => invoke<DeviceBindingStatus>('device_binding_status'),

  // app lock
  applockStatus: () => invoke<AppLockStatus>('applock_status'),
  lockState: () => invoke<boolean>('lock_state'),
  applockSet: (passcode: string) => invoke<null>('applock_set', { passcode }),
  applockUnlock: (passcode: string) => invoke<boolean>('applock_unlock', { passcode }),
  applockLock: () => invoke<null>('applock_lock'),
  applockChange: (old: string, next: string) => invoke<null>('applock_change', { old, new: next }),
  applockDisable: (passcode: string) => invoke<null>('applock_disable', { passcode }),

  // slots
  accountsList: () => invoke<AccountSlot[]>('accounts_list'),
  accountsAddSlot: () => invoke<string>('accounts_add_slot'),
  accountsRemove: (id: string) => invoke<null>('accounts_remove', { id }),
  accountsSwitch: (profileId: string) => invoke<null>('accounts_switch', { profileId }),

  // linking and devices
  linkStart: () => invoke<string>('link_start'),
  linkPoll: (waitSecs: number) => invoke<{ linkCode: string } | null>('link_poll', { waitSecs }),
  linkConfirm: (accept: boolean) => invoke<AccountProfile | null>('link_confirm', { accept }),
  linkRespond: (uri: string, transferHistory: boolean) => invoke<{ linkCode: string }>('link_respond', { uri, transferHistory }),
  listDevices: () => invoke<Device[]>('list_devices'),
  revokeDevice: (fpr: string) => invoke<null>('revoke_device', { fpr }),
  refreshRevocations: () => invoke<number>('refresh_revocations'),

  // chats
  chatList: () => invoke<ChatListItem[]>('chat_list'),
  chatRegister: () => invoke<null>('chat_register'),
  chatStart: (chatId: string, peer: string) => invoke<null>('chat_start', { chatId, peer }),
  chatAccept: (chatId: string, peer: string) => invoke<boolean>('chat_accept', { chatId, peer }),
  chatHistory: (chatId: string) => invoke<HistoryItem[]>('chat_history', { chatId }),
  chatPinned: (chatId: string) => invoke<string | null>('chat_pinned', { chatId }),
  chatTimer: (chatId: string) => invoke<number | null>('chat_timer', { chatId }),
  chatForget: (chatId: string) => invoke<null>('chat_forget', { chatId }),
  chatClear: (chatId: string) => invoke<null>('chat_clear', { chatId }),
  chatSend: (chatId: string, text: string, mentions: string[] = [], silent = false) =>
    invoke<string>('chat_send', { chatId, text, mentions, silent }),
  chatReply: (chatId: string, text: string, replyTo: string, preview: string, from: string) =>
    invoke<string>('chat_reply', { chatId, text, replyTo, preview, from }),
  chatForward: (chatId: string, text: string, from: string | null) => invoke<string>('chat_forward', { chatId, text, from }),
  chatCreatePoll: (chatId: string, question: string, options: string[], anonymous: boolean) =>
    invoke<string>('chat_create_poll', { chatId, question, options, anonymous }),
  chatVotePoll: (chatId: string, pollId: string, option: number) => invoke<null>('chat_vote_poll', { chatId, pollId, option }),
  chatReact: (chatId: string, target: string, emoji: string, add: boolean) => invoke<null>('chat_react', { chatId, target, emoji, add }),
  chatEdit: (chatId: string, target: string, text: string) => invoke<null>('chat_edit', { chatId, target, text }),
  chatDelete: (chatId: string, target: string) => invoke<null>('chat_delete', { chatId, target }),
  chatPin: (chatId: string, target: string) => invoke<null>('chat_pin', { chatId, target }),
  chatUnpin: (chatId: string) => invoke<null>('chat_unpin', { chatId }),
  chatMarkRead: (chatId: string, id: string) => invoke<null>('chat_mark_read', { chatId, id }),
  chatSetTimer: (chatId: string, secs: number) => invoke<null>('chat_set_timer', { chatId, secs }),
  chatSendCallback: (chatId: string, target: string, data: string) => invoke<string>('chat_send_callback', { chatId, target, data }),
  chatSendImage: (chatId: string, bytes: Uint8Array, caption: string, album: string | null, viewOnce: boolean) =>
    invoke<string>('chat_send_image', { chatId, bytes: bytesArg(bytes), caption, album, viewOnce }),
  chatSendFile: (chatId: string, name: string, mime: string, bytes: Uint8Array) =>
    invoke<string>('chat_send_file', { chatId, name, mime, bytes: bytesArg(bytes) }),
  chatSendVoice: (chatId: string, mime: string, durMs: number, waveform: number[], bytes: Uint8Array) =>
    invoke<string>('chat_send_voice', { chatId, mime, durMs, waveform, bytes: bytesArg(bytes) }),

  // groups and channels
  groupCreate: (name: string, members: string[], isChannel: boolean) => invoke<GroupCreated>('group_create', { name, members, isChannel }),
  chatMembers: (chatId: string) => invoke<string[]>('chat_members', { chatId }),
  groupAddMember: (chatId: string, member: string) => invoke<null>('group_add_member', { chatId, member }),
  groupRemoveMember: (chatId: string, member: string) => invoke<null>('group_remove_member', { chatId, member }),
  groupBanMember: (chatId: string, member: string) => invoke<null>('group_ban_member', { chatId, member }),
  groupUnbanMember: (chatId: string, member: string) => invoke<null>('group_unban_member', { chatId, member }),
  groupBanned: (chatId: string) => invoke<string[]>('group_banned', { chatId }),
  groupSetRole: (chatId: string, member: string, role: 'admin' | 'moderator' | 'member') => invoke<null>('group_set_role', { chatId, member, role }),
  groupSetPerms: (chatId: string, json: string) => invoke<null>('group_set_perms', { chatId, json }),
  groupRename: (chatId: string, name: string) => invoke<null>('group_rename', { chatId, name }),
  groupSetDescr: (chatId: string, text: string) => invoke<null>('group_set_descr', { chatId, text }),
  groupSetAvatar: (chatId: string, bytes: Uint8Array) => invoke<null>('group_set_avatar', { chatId, bytes: bytesArg(bytes) }),
  groupSetUsername: (chatId: string, name: string) => invoke<boolean>('group_set_username', { chatId, name }),
  groupRequestJoin: (chatId: string) => invoke<null>('group_request_join', { chatId }),
  groupLeave: (chatId: string) => invoke<null>('group_leave', { chatId }),
  channelComment: (chatId: string, post: string, text: string, parent: { id: string; from: string; text: string } | null = null) =>
    invoke<string>('channel_comment', { chatId, post, text, parent: parent?.id ?? null, parentFrom: parent?.from ?? null, parentText: parent?.text ?? null }),
  channelCommentEdit: (chatId: string, comment: string, post: string, text: string) => invoke<null>('channel_comment_edit', { chatId, comment, post, text }),
  channelCommentDelete: (chatId: string, comment: string, post: string) => invoke<null>('channel_comment_delete', { chatId, comment, post }),
  channelComments: (chatId: string, post: string, limit: number) => invoke<ChannelCommentsPage>('channel_comments', { chatId, post, limit }),
  channelCommentLike: (chatId: string, comment: string, add: boolean) => invoke<null>('channel_comment_like', { chatId, comment, add }),
  channelCommentCounts: (chatId: string, posts: string[]) => invoke<Record<string, number>>('channel_comment_counts', { chatId, posts }),
  channelViewCounts: (chatId: string, posts: string[]) => invoke<Record<string, number>>('channel_view_counts', { chatId, posts }),
  channelView: (chatId: string, posts: string[]) => invoke<null>('channel_view', { chatId, posts }),

  // saved messages
  savedSend: (text: string) => invoke<string>('saved_send', { text }),
  savedReply: (text: string, replyTo: string, preview: string, from: string) => invoke<string>('saved_reply', { text, replyTo, preview, from }),
  savedEdit: (target: string, text: string) => invoke<null>('saved_edit', { target, text }),
  savedDelete: (target: string) => invoke<null>('saved_delete', { target }),
  savedReact: (target: string, emoji: string, add: boolean) => invoke<null>('saved_react', { target, emoji, add }),
  savedPin: (target: string) => invoke<null>('saved_pin', { target }),
  savedUnpin: () => invoke<null>('saved_unpin'),

  // scheduled, search, drafts
  scheduleSend: (chatId: string, text: string, fireAt: number) => invoke<string>('schedule_send', { chatId, text, fireAt }),
  scheduledList: (chatId: string) => invoke<ScheduledEntry[]>('scheduled_list', { chatId }),
  scheduledCancel: (id: string) => invoke<null>('scheduled_cancel', { id }),
  searchMessages: (query: string, limit: number | null = null) => invoke<SearchHit[]>('search_messages', { query, limit }),
  draftPush: (chatId: string, text: string, ts: number) => invoke<null>('draft_push', { chatId, text, ts }),
  draftPull: () => invoke<Draft[]>('draft_pull'),

  // relay services
  usernameSet: (name: string) => invoke<boolean>('username_set', { name }),
  usernameResolve: (name: string) => invoke<string | null>('username_resolve', { name }),
  profilePublish: () => invoke<null>('profile_publish'),
  userProfile: (mavoId: string) => invoke<UserProfile | null>('user_profile', { mavoId }),
  myUsername: () => invoke<UserProfile | null>('my_username'),
  userSearch: (q: string, kind: string | null = null) => invoke<UserHit[]>('user_search', { q, kind }),
  contactAdd: (mavoId: string) => invoke<null>('contact_add', { mavoId }),
  contactRemove: (mavoId: string) => invoke<null>('contact_remove', { mavoId }),
  contactList: () => invoke<string[]>('contact_list'),
  blockAdd: (mavoId: string) => invoke<null>('block_add', { mavoId }),
  blockRemove: (mavoId: string) => invoke<null>('block_remove', { mavoId }),
  blockList: () => invoke<string[]>('block_list'),
  setPrivacy: (lastSeen: number, photo: number) => invoke<null>('set_privacy', { lastSeen, photo }),
  setContacts: (ids: string[]) => invoke<null>('set_contacts', { ids }),
  presenceBeat: (typingTo: string | null) => invoke<null>('presence_beat', { typingTo }),
  presenceGet: (peer: string) => invoke<Presence>('presence_get', { peer }),
  groupPresence: (chatId: string, members: string[]) => invoke<GroupPresence>('group_presence', { chatId, members }),
  /** The relay's answer, keyed by the ids as asked; the observer is the own account. */
  presenceWatch: (watch: string[], wait: number) => invoke<Record<string, Presence>>('presence_watch', { watch, wait }),
  reportMessage: (chatId: string, messageId: string, reason: string) => invoke<null>('report_message', { chatId, messageId, reason }),
  reportProfile: (mavoId: string, reason: string) => invoke<null>('report_profile', { mavoId, reason }),
  reportBot: (botId: string, reason: string) => invoke<null>('report_bot', { botId, reason }),
  botCreate: (botId: string, username: string, display: string) => invoke<BotCreated>('bot_create', { botId, username, display }),
  botList: () => invoke<BotEntry[]>('bot_list'),
  botRegen: (token: string) => invoke<string>('bot_regen', { token }),
  botDelete: (token: string) => invoke<null>('bot_delete', { token }),
  botSetDescription: (token: string, description: string) => invoke<null>('bot_set_description', { token, description }),
  botDescription: (botId: string) => invoke<string>('bot_description', { botId }),
  botCommands: (botId: string) => invoke<[string, string][]>('bot_commands', { botId }),
  botSettings: (botId: string) => invoke<string>('bot_settings', { botId }),
  botWebapp: (botId: string) => invoke<string>('bot_webapp', { botId }),
  botMau: (botId: string) => invoke<number>('bot_mau', { botId }),
  botUpdate: (token: string, commands: string, settings: string) => invoke<null>('bot_update', { token, commands, settings }),
  botSetWebapp: (token: string, url: string) => invoke<null>('bot_set_webapp', { token, url }),
  botSetAvatar: (token: string, avatar: string) => invoke<null>('bot_set_avatar', { token, avatar }),
  marketLoginTake: () => invoke<string | null>('market_login_take'),
  marketTransferTake: () => invoke<string | null>('market_transfer_take'),
  marketLoginParse: (uri: string) => invoke<MarketLogin>('market_login_parse', { uri }),
  marketTransferParse: (uri: string) => invoke<MarketTransfer>('market_transfer_parse', { uri }),
  marketLoginApprove: (l: MarketLogin) => invoke<null>('market_login_approve', { sessionId: l.session_id, nonce: l.nonce, origin: l.origin }),
  marketTransferSign: (t: MarketTransfer) => invoke<null>('market_transfer_sign', { ...t }),

  // connectivity
  setRelay: (url: string) => invoke<null>('set_relay', { url }),
  relaySwitch: () => invoke<null>('relay_switch'),
  setProxy: (p: { enabled: boolean; host: string; port: number; user: string; password: string }) => invoke<null>('set_proxy', p),
  testProxy: (p: { host: string; port: number; user: string; password: string }) => invoke<boolean>('test_proxy', p),
  getTransport: () => invoke<TransportConfig>('get_transport'),
  setTransport: (config: TransportConfig) => invoke<null>('set_transport', { config }),
  transportChannels: () => invoke<string>('transport_channels'),
  tunnelStop: () => invoke<null>('tunnel_stop'),
  tunnelRunning: () => invoke<boolean>('tunnel_running'),
  autoConnect: () => invoke<AutoConnectResult>('auto_connect'),
  importSubscription: (url: string) => invoke<SubscriptionEntry[]>('import_subscription', { url }),
  setUserProxyLink: (link: string, fingerprint: string | null, mux: boolean, pin: boolean) =>
    invoke<null>('set_user_proxy_link', { link, fingerprint, mux, pin }),

  // shell
  appInfo: () => invoke<AppInfo>('app_info'),
  isPortable: () => invoke<boolean>('is_portable'),
  /** Stages the newer portable build and starts the Updater; the page then ends the program. */
  applyPortableUpdate: () => invoke<null>('apply_portable_update'),
  autostartEnable: () => invoke<null>('autostart_enable'),
  autostartDisable: () => invoke<null>('autostart_disable'),
  autostartIsEnabled: () => invoke<boolean>('autostart_is_enabled'),
  diagLoggingGet: () => invoke<boolean>('diag_logging_get'),
  diagLoggingSet: (enabled: boolean) => invoke<null>('diag_logging_set', { enabled }),
  diagLogTail: (lines: number) => invoke<string>('diag_log_tail', { lines }),
  diagLogPath: () => invoke<string>('diag_log_path'),
  diagOpenLogs: () => invoke<null>('diag_open_logs'),
  notificationSuppressed: () => invoke<boolean>('notification_suppressed'),
  notifPush: (item: NotifPayload) => invoke<null>('notif_push', { item }),
  notifPresent: (width: number, height: number, corner: string) => invoke<null>('notif_present', { width, height, corner }),
  notifDismiss: () => invoke<null>('notif_dismiss'),
  notifClicked: (chatId: string) => invoke<null>('notif_clicked', { chatId }),
  tagAudioSession: () => invoke<null>('tag_audio_session'),
  openUrl: (url: string) => invoke<null>('open_url', { url }),
  setAppBadge: (count: number) => invoke<null>('set_app_badge', { count }),
  flashTaskbar: () => invoke<null>('flash_taskbar'),
  openChatWindow: (chatId: string, title: string) => invoke<null>('open_chat_window', { chatId, title }),

  // stories and local data
  storyPost: (bytes: Uint8Array, mime: string, caption: string, secs: number) =>
    invoke<string>('story_post', { bytes: bytesArg(bytes), mime, caption, secs }),
  storyList: () => invoke<StoryItem[]>('story_list'),
  storyMedia: (poster: string, id: string) => invoke<string>('story_media', { poster, id }),
  storySeen: (poster: string, id: string) => invoke<null>('story_seen', { poster, id }),
  storyViewers: (id: string) => invoke<StoryViewer[]>('story_viewers', { id }),
  storageUsage: () => invoke<StorageFigures>('storage_usage'),
  clearCache: () => invoke<number>('clear_cache'),
  saveToGallery: (bytes: Uint8Array, name: string) => invoke<string>('save_to_gallery', { bytes: bytesArg(bytes), name }),

  // the shell's own window commands (granted to every window of the program)
  windowShow: () => invoke<null>('plugin:window|show'),
  quit: () => invoke<null>('plugin:process|exit', { code: 0 }),
  windowMinimize: () => invoke<null>('plugin:window|minimize'),
  windowToggleMaximize: () => invoke<null>('plugin:window|toggle_maximize'),
  windowClose: () => invoke<null>('plugin:window|close'),
  windowStartDragging: () => invoke<null>('plugin:window|start_dragging'),
};

export const events = {
  chatEvent: (h: (p: ChatEventPayload) => void): Unlisten => listen('chat:event', h),
  chatOpened: (h: (p: ChatOpenedPayload) => void): Unlisten => listen('chat:opened', h),
  chatClosed: (h: (p: { chat_id: string }) => void): Unlisten => listen('chat:closed', h),
  newLogin: (h: (p: NewLoginPayload) => void): Unlisten => listen('device:new-login', h),
  windowVisible: (h: (visible: boolean) => void): Unlisten => listen('mavo:winvis', h),
  notif: (h: (p: NotifPayload) => void): Unlisten => listen('mavo:notif', h),
  notifOpen: (h: (chatId: string) => void): Unlisten => listen('mavo:notif-open', h),
  autoconnectProgress: (h: (label: string) => void): Unlisten => listen('autoconnect:progress', h),
  marketLogin: (h: (link: string) => void): Unlisten => listen('mavo:market-login', h),
  marketTransfer: (h: (link: string) => void): Unlisten => listen('mavo:market-transfer', h),
  updateProgress: (h: (p: UpdateProgress) => void): Unlisten => listen('update-progress', h),
};
