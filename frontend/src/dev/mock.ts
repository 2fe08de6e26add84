// A back end in the page, answering the commands from fixtures. Only the development
// build includes it; the production page talks to the program.
import type { Bridge } from '../bridge';
import { applyEvent } from '../state';
import type { AccountProfile, ChannelComment, ChatEvent, ChatListItem, HistoryItem } from '../types';
import { ANNA, BORIS, BOT, CHANNEL, CHAT_ANNA, CHAT_BOT, CHEN, GROUP, ME, PHRASE, fixtureChats, fixtureHistories } from './fixtures';

type Handler = (a: Record<string, any>) => unknown;

export interface MockOptions {
  account: 'none' | 'locked' | 'ready';
  label: string;
}

export function createMock(opt: MockOptions): Bridge & { emit(event: string, payload: unknown): void; receive(p: { chat_id: string; from: string; event: ChatEvent }): void } {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((f) => f(structuredClone(payload)));
  const now = Date.now();
  let locked = opt.account === 'locked';
  let profile: AccountProfile | null = opt.account === 'none' ? null : { mavoId: ME, displayName: 'Sam Rivera', avatar: null, birthday: null, bio: 'Hiking, tea, open source.', emojiStatus: '🏔' };
  const chats = fixtureChats();
  const histories: Record<string, HistoryItem[]> = opt.account === 'ready' || opt.account === 'locked' ? fixtureHistories(now) : { saved: [] };
  const kv: Record<string, string> = { 'app:ui:read': JSON.stringify({ [chats[1].chatId]: now, saved: now, [chats[2].chatId]: now, [GROUP]: now, [CHANNEL]: now, [CHAT_BOT]: now }) };
  // Channel comments as the fold answers them, per post; likes and views as the relay counts them.
  const comments: Record<string, ChannelComment[]> = {
    p1: [
      { id: 'k1', sender: ANNA, body: 'Went up yesterday, the upper part is fine now.', ts: now - 20 * 60 * 60_000, likes: 3, liked: true, parent: '', parent_from: '', parent_text: '' },
      { id: 'k2', sender: CHEN, body: 'Is the bridge at the second stream fixed?', ts: now - 19 * 60 * 60_000, likes: 0, liked: false, parent: '', parent_from: '', parent_text: '' },
      { id: 'k3', sender: BORIS, body: 'Yes, since Tuesday.', ts: now - 18 * 60 * 60_000, likes: 1, liked: false, parent: 'k2', parent_from: CHEN, parent_text: 'Is the bridge at the second stream fixed?' },
    ],
  };
  const views: Record<string, number> = { p1: 128, p2: 57 };
  const chatOf = (id: string): ChatListItem => {
    const c = chats.find((x) => x.chatId === id);
    if (!c) throw 'chat not open';
    return c;
  };
  const scheduled: { id: string; chatId: string; text: string; fireAt: number }[] = [
    { id: 'q1', chatId: CHAT_ANNA, text: 'Happy birthday! 🎂', fireAt: now + 2 * 86_400_000 },
  ];
  const meta: Record<string, { pinned: string | null; timer: number | null }> = { [CHAT_ANNA]: { pinned: 'a6', timer: null }, saved: { pinned: 's2', timer: null } };
  // Bots as the relay keeps them: the own one, managed with the token "tok-…", and one to chat with.
  const bots: Record<string, { description: string; commands: [string, string][]; settings: string; url: string; mau: number; avatar: string }> = {
    'trail-helper': { description: 'Finds a trail for the weekend and tells the weather on it.', commands: [['start', 'Begin here'], ['trail', 'Today’s trail']], settings: '{"units":"km"}', url: 'https://trails.example/app', mau: 4210, avatar: '' },
    [BOT]: { description: 'This bot helps plan hikes: routes, weather and who is coming.', commands: [['trail', 'Today’s trail'], ['weather', 'Weather on the ridges']], settings: '', url: 'https://trails.example/app', mau: 1_250_000, avatar: '' },
  };
  const botOf = (token: string) => {
    if (!String(token).startsWith('tok-')) throw 'сервер вернул 401 Unauthorized';
    return bots['trail-helper'];
  };
  // The relay's one spelling of an account: lowercase hex.
  const hexOf = (id: string) => id.replace(/^MAVO-/, '').replace(/-/g, '').toLowerCase();
  let seq = 100;
  const newId = () => (++seq).toString(16).padStart(32, '0');
  const need = () => {
    if (!profile) throw 'no account';
  };
  const apply = (chatId: string, e: ChatEvent) => {
    histories[chatId] = applyEvent(histories[chatId] ?? [], ME, e, Date.now());
  };
  const send = (chatId: string, e: ChatEvent) => {
    need();
    if (chatId !== 'saved' && !chats.some((c) => c.chatId === chatId)) throw 'chat not open';
    apply(chatId, e);
    return null;
  };
  // Binary arguments arrive as Base64 text; the mock keeps at most 200 000 bytes of each.
  const b64 = (arg: string) => btoa(atob(arg).slice(0, 200_000));

  const h: Record<string, Handler> = {
    has_account: () => !!profile,
    generate_mnemonic: (a) => (a.words >= 24 ? [...PHRASE, ...PHRASE] : PHRASE),
    validate_mnemonic: (a) => {
      const bad = (a.mnemonic as string[]).map((w, i) => (w.trim() && !/^[a-z]{3,8}$/.test(w.trim()) ? i : -1)).filter((i) => i >= 0);
      const filled = (a.mnemonic as string[]).filter((w) => w.trim()).length;
      return { valid: bad.length === 0 && (filled === 12 || filled === 24), badWords: bad };
    },
    create_account: (a) => {
      profile = { mavoId: ME, displayName: [a.firstName.trim(), a.lastName.trim()].filter(Boolean).join(' '), avatar: a.avatar ?? null, birthday: null, bio: null, emojiStatus: null };
      return profile;
    },
    current_account: () => {
      if (locked) throw 'locked';
      return profile;
    },
    check_connection: () => true,
    set_avatar: (a) => (need(), (profile!.avatar = a.avatar), null),
    set_display_name: (a) => (need(), (profile!.displayName = a.name), null),
    set_profile_field: (a) => {
      if (!['birthday', 'bio', 'emoji_status'].includes(a.field)) throw 'unknown profile field';
      need();
      const v = a.value.trim() || null;
      if (a.field === 'bio') profile!.bio = v;
      if (a.field === 'birthday') profile!.birthday = v;
      if (a.field === 'emoji_status') profile!.emojiStatus = v;
      return null;
    },
    app_kv_get: (a) => (need(), kv['app:' + a.key] || null),
    app_kv_set: (a) => (need(), (kv['app:' + a.key] = a.value), null),
    logout: () => ((profile = null), null),
    account_delete: () => {
      need();
      throw 'Сервер недоступен — удаление не выполнено: connection refused';
    },
    get_secret_phrase: () => PHRASE,
    device_binding_status: () => ({ available: true, hardware: false, active: false, fellBack: false }),
    applock_status: () => ({ enabled: true, locked, lockedOut: false, remaining: 4, hasPhrase: true }),
    lock_state: () => locked,
    applock_set: (a) => {
      if ([...a.passcode].length < 6) throw 'passcode must be at least 6 characters';
      return null;
    },
    applock_unlock: (a) => {
      if (a.passcode !== '123456') return false;
      locked = false;
      return true;
    },
    applock_lock: () => ((locked = true), null),
    applock_change: () => null,
    applock_disable: () => null,
    accounts_list: () => [
      { id: '', mavo_id: ME, display_name: profile?.displayName ?? '', avatar: null },
      { id: '5e1f0a2b', mavo_id: ANNA, display_name: 'Work', avatar: null },
    ],
    accounts_add_slot: () => 'c0ffee00',
    accounts_remove: () => null,
    accounts_switch: () => null,
    link_start: () => 'mavo://link/v1?s=9f2c4e6a8b0d1f3e5a7c9e1b3d5f7a9c&k=' + 'ab'.repeat(32) + '&d=' + 'cd'.repeat(32),
    link_poll: () => new Promise((r) => setTimeout(() => r(null), 20_000)),
    link_confirm: () => null,
    link_respond: (a) => {
      if (!a.uri.startsWith('mavo://link/v1?')) throw 'device linking: not a mavo link URI';
      return { linkCode: '482913' };
    },
    list_devices: () => [
      { id: 'self', name: 'Mavo для ПК', platform: 'Linux', linkedAt: now - 40 * 86_400_000, lastSeen: now, isSelf: true, fpr: '7d1e'.repeat(16), revokedAt: 0 },
      { id: '1a2b3c4d5e6f7081', name: 'Привязанное устройство', platform: '', linkedAt: now - 6 * 86_400_000, lastSeen: now - 6 * 86_400_000, isSelf: false, fpr: '42be'.repeat(16), revokedAt: 0 },
    ],
    revoke_device: () => null,
    refresh_revocations: () => 0,
    username_resolve: (a) => (a.name.toLowerCase() === 'anna_k' ? ANNA : a.name.toLowerCase() === 'mill_walkers' ? 'grp-' + '5e11'.repeat(8) : null),
    username_set: (a) => a.name.toLowerCase() !== 'anna_k',
    user_profile: (a) => (a.mavoId === ANNA ? { username: 'anna_k', display: 'Anna K.', avatar: '', kind: 'user', emoji_status: '' }
      : a.mavoId === BOT ? { username: 'trail_guide_bot', display: 'Trail guide', avatar: '', kind: 'bot', emoji_status: '' }
      : a.mavoId === 'grp-' + '5e11'.repeat(8) ? { username: 'mill_walkers', display: 'Mill walkers', avatar: '', kind: 'group', emoji_status: '' } : null),
    my_username: () => ({ username: 'sam_w', display: profile?.displayName ?? '', avatar: '', kind: 'user', emoji_status: '' }),
    profile_publish: () => null,
    contact_list: () => [ANNA],
    contact_add: () => null,
    contact_remove: () => null,
    block_list: () => [BORIS],
    block_add: () => null,
    block_remove: () => null,
    set_privacy: () => null,
    set_contacts: () => null,
    presence_beat: () => null,
    presence_get: (a) => ({ online: a.peer === ANNA, lastSeen: now - 3_600_000, typing: a.peer === ANNA }),
    group_presence: (a) => {
      need();
      const members = (a.members as string[]).filter((m) => m !== ME);
      return { online: members.filter((m) => m === ANNA || m === CHEN), typing: [] };
    },
    presence_watch: (a) => {
      need();
      if ((a.watch as string[]).length > 1000) throw 'сервер вернул 400 Bad Request';
      const on = new Set([hexOf(ANNA), hexOf(CHEN)]);
      return Object.fromEntries((a.watch as string[]).map((k) => [k, { online: on.has(k), lastSeen: now - 600_000, typing: false }]));
    },
    report_message: () => null,
    report_profile: () => null,
    report_bot: () => (need(), null),
    bot_list: () => [{ bot_id: 'trail-helper', username: 'trail_helper_bot', display: 'Trail helper' }],
    bot_create: (a) => ({ bot_id: a.botId, token: 'tok-' + 'ab'.repeat(16), username: a.username }),
    bot_regen: () => 'tok-' + 'cd'.repeat(16),
    bot_delete: () => null,
    bot_set_description: (a) => ((botOf(a.token).description = a.description), null),
    bot_update: (a) => {
      const b = botOf(a.token);
      try {
        const list = JSON.parse(a.commands);
        b.commands = Array.isArray(list) && list.every((p) => Array.isArray(p) && p.length === 2 && p.every((x) => typeof x === 'string')) ? list : [];
      } catch {
        b.commands = [];
      }
      b.settings = a.settings;
      return null;
    },
    bot_set_webapp: (a) => ((botOf(a.token).url = a.url), null),
    bot_set_avatar: (a) => ((botOf(a.token).avatar = a.avatar), null),
    bot_description: (a) => bots[a.botId]?.description ?? '',
    bot_commands: (a) => bots[a.botId]?.commands ?? [],
    bot_settings: (a) => bots[a.botId]?.settings ?? '',
    bot_webapp: (a) => bots[a.botId]?.url ?? '',
    bot_mau: (a) => {
      const b = bots[a.botId];
      if (!b) throw 'error decoding response body';
      return b.mau;
    },
    // "?market=login" or "?market=transfer": a link the market handed over before the page was up.
    market_login_take: () => (new URLSearchParams(location.search).get('market') === 'login' ? 'mavo://market-login/v1?s=web-7&n=n-1&o=https://market.mavo.chat' : null),
    market_transfer_take: () => (new URLSearchParams(location.search).get('market') === 'transfer' ? 'mavo://market-transfer/v1?role=claim&lot=17&name=cedar&from=' + 'c'.repeat(64) + '&to=' + 'd'.repeat(64) + '&o=https://market.mavo.chat' : null),
    market_login_parse: () => ({ session_id: 'web-7', nonce: 'n-1', origin: 'https://market.mavo.chat' }),
    market_transfer_parse: () => ({ role: 'claim', lot: '17', name: 'cedar', from: 'c'.repeat(64), to: 'd'.repeat(64), origin: 'https://market.mavo.chat' }),
    market_login_approve: () => null,
    market_transfer_sign: () => null,
    story_list: () => [
      { poster: ME, id: 's-own', mime: 'image/jpeg', w: 4, h: 4, secs: 5, caption: 'Morning at the lake', postedAt: now - 3_600_000, seen: false, mine: true },
      { poster: ANNA, id: 's-anna', mime: 'image/jpeg', w: 4, h: 4, secs: 5, caption: 'Summit!', postedAt: now - 600_000, seen: false, mine: false },
    ],
    story_media: () => 'data:image/jpeg;base64,',
    story_seen: () => null,
    story_viewers: () => [{ mavoId: ANNA, at: now - 120_000 }],
    story_post: () => 's-new',
    storage_usage: () => ({ media: 12_400_000, files: 3_100_000, cache: 81_920, other: 2_500_000, total: 18_081_920 }),
    clear_cache: () => 81_920,
    save_to_gallery: (a) => `/home/sam/Pictures/Mavo/${a.name}`,
    chat_list: () => (need(), chats),
    chat_register: () => null,
    chat_members: (a) => (need(), chats.find((c) => c.chatId === a.chatId)?.members ?? []),
    group_create: (a) => {
      need();
      const chatId = 'grp-' + newId();
      const members = (a.members as string[]).filter((m) => m !== BORIS);
      chats.push({ ...chats[0], chatId, name: a.name, isGroup: true, isChannel: a.isChannel, members: [ME, ...members], owner: ME, roles: {}, readAt: 0 });
      histories[chatId] = [];
      return { chatId, skipped: (a.members as string[]).filter((m) => m === BORIS) };
    },
    group_add_member: (a) => {
      const c = chatOf(a.chatId);
      if (c.banned.includes(a.member)) throw 'member is banned from this group';
      if (!c.members.includes(a.member)) c.members.push(a.member);
      return null;
    },
    group_remove_member: (a) => ((chatOf(a.chatId).members = chatOf(a.chatId).members.filter((m) => m !== a.member)), null),
    group_ban_member: (a) => {
      const c = chatOf(a.chatId);
      c.members = c.members.filter((m) => m !== a.member);
      c.banned = [...c.banned.filter((m) => m !== a.member), a.member];
      return null;
    },
    group_unban_member: (a) => ((chatOf(a.chatId).banned = chatOf(a.chatId).banned.filter((m) => m !== a.member)), null),
    group_banned: (a) => (need(), chats.find((c) => c.chatId === a.chatId)?.banned ?? []),
    group_set_role: (a) => {
      if (!['admin', 'moderator', 'member'].includes(a.role)) throw 'invalid role';
      const c = chatOf(a.chatId);
      const roles = { ...c.roles };
      if (a.role === 'member') delete roles[a.member];
      else roles[a.member] = a.role;
      c.roles = roles;
      return null;
    },
    group_set_perms: (a) => ((chatOf(a.chatId).perms = a.json), null),
    group_rename: (a) => ((chatOf(a.chatId).name = a.name), null),
    group_set_descr: (a) => ((chatOf(a.chatId).descr = a.text || null), null),
    group_set_avatar: (a) => ((chatOf(a.chatId).avatar = 'data:image/jpeg;base64,' + b64(a.bytes)), null),
    group_set_username: (a) => {
      if (a.name.toLowerCase() === 'anna_k') return false;
      chatOf(a.chatId).username = a.name;
      return true;
    },
    group_request_join: () => (need(), null),
    group_leave: (a) => {
      const at = chats.findIndex((c) => c.chatId === a.chatId);
      if (at >= 0) chats.splice(at, 1);
      delete histories[a.chatId];
      return null;
    },
    channel_comment: (a) => {
      need();
      const id = newId();
      (comments[a.post] ??= []).push({ id, sender: ME, body: a.text, ts: Date.now(), likes: 0, liked: false, parent: a.parent ?? '', parent_from: a.parentFrom ?? '', parent_text: a.parentText ?? '' });
      return id;
    },
    channel_comment_edit: (a) => {
      const c = comments[a.post]?.find((x) => x.id === a.comment && x.sender === ME);
      if (c) c.body = a.text;
      return null;
    },
    channel_comment_delete: (a) => ((comments[a.post] = (comments[a.post] ?? []).filter((x) => x.id !== a.comment)), null),
    channel_comments: (a) => {
      need();
      const all = comments[a.post] ?? [];
      return { comments: a.limit >= 1 ? all.slice(-a.limit) : all, total: all.length };
    },
    channel_comment_like: (a) => {
      for (const list of Object.values(comments))
        for (const c of list) if (c.id === a.comment && c.liked !== a.add) (c.liked = a.add), (c.likes += a.add ? 1 : -1);
      return null;
    },
    channel_comment_counts: (a) => Object.fromEntries((a.posts as string[]).filter((p) => comments[p]?.length).map((p) => [p, comments[p].length])),
    channel_view_counts: (a) => Object.fromEntries((a.posts as string[]).filter((p) => views[p] !== undefined).map((p) => [p, views[p]])),
    channel_view: () => null,
    chat_start: (a) => {
      need();
      if (!chats.some((c) => c.chatId === a.chatId)) chats.push({ ...chats[0], chatId: a.chatId, members: [ME, a.peer] });
      histories[a.chatId] ??= [];
      return null;
    },
    chat_accept: () => false,
    chat_history: (a) => (need(), histories[a.chatId] ?? []),
    chat_pinned: (a) => meta[a.chatId]?.pinned ?? null,
    chat_timer: (a) => meta[a.chatId]?.timer ?? null,
    chat_forget: (a) => ((histories[a.chatId] = []), null),
    chat_clear: (a) => ((histories[a.chatId] = []), null),
    chat_send: (a) => {
      const id = newId();
      send(a.chatId, { kind: 'text', id, text: a.text, mentions: a.mentions, silent: a.silent });
      return id;
    },
    chat_reply: (a) => {
      const id = newId();
      send(a.chatId, { kind: 'reply', id, text: a.text, reply_to: a.replyTo, reply_preview: a.preview, reply_from: a.from });
      return id;
    },
    chat_forward: (a) => {
      const id = newId();
      send(a.chatId, { kind: 'forward', id, text: a.text, from: a.from ?? null });
      return id;
    },
    chat_create_poll: (a) => {
      const options = (a.options as string[]).map((o) => o.trim()).filter(Boolean);
      if (!a.question.trim() || options.length < 2) throw 'опрос: нужен вопрос и минимум 2 варианта';
      const id = newId();
      send(a.chatId, { kind: 'poll', id, question: a.question.trim(), options, anonymous: a.anonymous });
      return id;
    },
    chat_vote_poll: (a) => send(a.chatId, { kind: 'poll_vote', poll: a.pollId, option: a.option }),
    chat_react: (a) => send(a.chatId, { kind: 'react', target: a.target, emoji: a.emoji, add: a.add }),
    chat_edit: (a) => send(a.chatId, { kind: 'edit', target: a.target, text: a.text }),
    chat_delete: (a) => send(a.chatId, { kind: 'delete', target: a.target }),
    chat_pin: (a) => ((meta[a.chatId] = { ...(meta[a.chatId] ?? { timer: null }), pinned: a.target }), null),
    chat_unpin: (a) => ((meta[a.chatId] = { ...(meta[a.chatId] ?? { timer: null }), pinned: null }), null),
    chat_mark_read: () => null,
    chat_set_timer: (a) => ((meta[a.chatId] = { ...(meta[a.chatId] ?? { pinned: null }), timer: a.secs || null }), null),
    chat_send_image: (a) => {
      if (atob(a.bytes).length > 31_457_280) throw 'Изображение больше 30 МБ — уменьшите перед отправкой';
      const id = newId();
      send(a.chatId, { kind: 'image', id, data: b64(a.bytes), mime: 'image/jpeg', w: 0, h: 0, caption: a.caption, album: a.album ?? '', view_once: a.viewOnce });
      return id;
    },
    chat_send_file: (a) => {
      const id = newId();
      send(a.chatId, { kind: 'file', id, name: a.name, mime: a.mime || 'application/octet-stream', size: atob(a.bytes).length, data: b64(a.bytes), dur_ms: 0, waveform: [] });
      return id;
    },
    chat_send_voice: (a) => {
      const id = newId();
      send(a.chatId, { kind: 'file', id, name: '', mime: a.mime || 'audio/webm', size: atob(a.bytes).length, data: b64(a.bytes), dur_ms: a.durMs, waveform: a.waveform });
      return id;
    },
    saved_send: (a) => h.chat_send({ chatId: 'saved', text: a.text, mentions: [], silent: false }),
    link_preview: (a) => (/^https?:\/\//.test(a.url) ? { url: a.url, title: 'Example page', description: 'A page the development back end makes up.', image: '', domain: String(a.url).replace(/^https?:\/\/(www\.)?/, '').split('/')[0] } : null),
    gif_search: () => [],
    call_invite: () => ({ call_id: newId(), room: 'call-' + newId(), key: '00'.repeat(32), media: 'audio,video' }),
    call_accept: () => null,
    call_decline: () => null,
    call_end: () => null,
    call_token: () => ({ token: 'dev-token', url: 'ws://127.0.0.1:7880' }),
    screenshare_available: () => false,
    screenshare_stop: () => null,
    saved_reply: (a) => h.chat_reply({ ...a, chatId: 'saved' }),
    saved_edit: (a) => h.chat_edit({ ...a, chatId: 'saved' }),
    saved_delete: (a) => h.chat_delete({ ...a, chatId: 'saved' }),
    saved_react: (a) => h.chat_react({ ...a, chatId: 'saved' }),
    saved_pin: (a) => h.chat_pin({ ...a, chatId: 'saved' }),
    saved_unpin: () => h.chat_unpin({ chatId: 'saved' }),
    schedule_send: (a) => {
      if (a.fireAt <= Date.now()) throw 'Время отправки должно быть в будущем.';
      need();
      const id = newId();
      scheduled.push({ id, chatId: a.chatId, text: a.text, fireAt: a.fireAt });
      return id;
    },
    scheduled_list: (a) => scheduled.filter((s) => s.chatId === a.chatId).sort((x, y) => x.fireAt - y.fireAt).map(({ id, text, fireAt }) => ({ id, text, fireAt })),
    scheduled_cancel: (a) => (scheduled.splice(0, scheduled.length, ...scheduled.filter((s) => s.id !== a.id)), null),
    search_messages: (a) => {
      need();
      const words = (a.query as string).toLowerCase().split(/\s+/).filter(Boolean);
      if (!words.length) return [];
      const hits = [];
      for (const [chatId, items] of Object.entries(histories))
        for (const m of items) if (!m.deleted && words.every((w) => m.body.toLowerCase().includes(w))) hits.push({ chatId, msgId: m.id, sender: m.sender, text: m.body, ts: m.ts });
      return hits.slice(0, a.limit ?? 50);
    },
    draft_push: () => null,
    draft_pull: () => [{ chatId: fixtureChats()[2].chatId, text: 'Let me check the dates and', ts: now }],
    set_relay: () => null,
    set_proxy: () => null,
    test_proxy: () => new Promise((r) => setTimeout(() => r(false), 600)),
    get_transport: () => ({ kind: 'http' }),
    set_transport: () => null,
    transport_channels: () => '{"rev":3,"channels":[]}',
    tunnel_stop: () => null,
    tunnel_running: () => false,
    auto_connect: async () => {
      emit('autoconnect:progress', 'direct');
      await new Promise((r) => setTimeout(r, 800));
      return { connected: true, label: 'direct', kind: 'http', tried: ['direct'] };
    },
    import_subscription: () => [
      { name: 'Frankfurt 1', link: 'vless://uuid@fra.example:443?security=tls#Frankfurt%201' },
      { name: 'trojan tyo.example:443', link: 'trojan://secret@tyo.example:443' },
    ],
    set_user_proxy_link: (a) => {
      if (!a.link.includes('://')) throw 'это не ссылка на прокси';
      throw 'транспорт не поднял SOCKS вовремя';
    },
    app_info: () => ({ name: 'Mavo', version: '0.0.1' }),
    // "?portable=1": a portable copy, which updates itself.
    is_portable: () => new URLSearchParams(location.search).get('portable') === '1',
    apply_portable_update: async () => {
      const total = 48_000_000;
      for (const done of [0, 16_000_000, 40_000_000, total]) {
        emit('update-progress', { done, total });
        await new Promise((r) => setTimeout(r, 150));
      }
      return null;
    },
    autostart_enable: () => null,
    autostart_disable: () => null,
    autostart_is_enabled: () => true,
    diag_logging_get: () => false,
    diag_logging_set: () => null,
    diag_log_tail: () => '2026-12-16 01:02:03Z INFO  app: started\n2026-12-16 01:02:04Z INFO  autoconnect: connected via http',
    diag_log_path: () => '/home/sam/.local/share/app.mavo.desktop/logs',
    diag_open_logs: () => null,
    notification_suppressed: () => false,
    notif_push: (a) => (emit('mavo:notif', a.item), null),
    notif_present: () => null,
    notif_dismiss: () => null,
    notif_clicked: (a) => (emit('mavo:notif-open', a.chatId), null),
    tag_audio_session: () => null,
    open_url: (a) => {
      if (!/^https?:\/\//.test(a.url)) throw 'invalid url';
      return null;
    },
    set_app_badge: () => null,
    flash_taskbar: () => null,
    open_chat_window: () => null,
  };

  return {
    label: opt.label,
    emit,
    // As the receive loop does: stored first, then pushed.
    receive(p) {
      histories[p.chat_id] = applyEvent(histories[p.chat_id] ?? [], p.from, p.event, Date.now());
      emit('chat:event', p);
    },
    async invoke(cmd, args) {
      if (cmd.startsWith('plugin:')) return null;
      const f = h[cmd];
      if (!f) throw `Command ${cmd} not found`;
      await new Promise((r) => setTimeout(r, 30));
      return structuredClone(await f(args as Record<string, any>));
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)?.delete(handler);
    },
  };
}

/** An incoming message from Anna, as the receive loop would push it. */
export function incomingText(text: string): { chat_id: string; from: string; event: ChatEvent } {
  const e: ChatEvent = { kind: 'text', id: Math.random().toString(16).slice(2).padEnd(32, '0'), text, mentions: [], silent: false };
  return { chat_id: CHAT_ANNA, from: ANNA, event: e };
}
