// The bot manager: the owner's bots (signed with the account key) with their monthly
// users, a new bot with its token shown once, and the bot's own changes made with its
// token: picture, description, commands and settings, web app. And a bot's public page,
// as anyone who chats with it sees it.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { errorText } from '../bridge';
import { type CommandRow, commandRows, commandsJson, mauText, webAppError } from '../bots';
import { toast } from '../store';
import type { BotEntry } from '../types';
import { Avatar, ErrorLine, Field, Icon, IconButton, Modal, Spinner, avatarFromFile, useRun, val } from '../ui';
import { ReportDialog } from './Report';

/** What the relay shows anyone of a bot; every part is read on its own, so one that fails
 *  leaves the others. */
export interface BotPublic {
  description: string;
  commands: [string, string][];
  settings: string;
  webapp: string;
  mau: number | null;
}

async function readBot(botId: string): Promise<BotPublic> {
  const [description, commands, settings, webapp, mau] = await Promise.allSettled([
    api.botDescription(botId), api.botCommands(botId), api.botSettings(botId), api.botWebapp(botId), api.botMau(botId),
  ]);
  const got = <T,>(r: PromiseSettledResult<T>, none: T) => (r.status === 'fulfilled' ? r.value : none);
  return { description: got(description, ''), commands: got(commands, []), settings: got(settings, ''), webapp: got(webapp, ''), mau: got(mau, null) };
}

function useBot(botId: string): BotPublic | null {
  const [info, setInfo] = useState<BotPublic | null>(null);
  useEffect(() => {
    let live = true;
    setInfo(null);
    void readBot(botId).then((b) => live && setInfo(b));
    return () => void (live = false);
  }, [botId]);
  return info;
}

/** A bot's public page: what it is for, its commands, its web app and how many use it. */
export function BotInfo({ botId, onCommand }: { botId: string; onCommand?: (command: string) => void }) {
  const info = useBot(botId);
  if (!info) return <Spinner label="Reading the bot’s page" />;
  return (
    <div class="bot-info">
      <p class={info.description ? 'bot-descr' : 'muted'}>{info.description || 'This bot has not described itself.'}</p>
      {info.mau !== null && <p class="muted small"><Icon name="users" size={14} /> {mauText(info.mau)}</p>}
      {info.commands.length > 0 && (
        <ul class="bot-commands" aria-label="Commands">
          {info.commands.map(([c, d]) => (
            <li>
              {onCommand ? <button type="button" class="link-btn mono" onClick={() => onCommand(`/${c}`)}>/{c}</button> : <span class="mono">/{c}</span>}
              <span class="muted"> — {d}</span>
            </li>
          ))}
        </ul>
      )}
      {info.webapp && !webAppError(info.webapp) && (
        <button type="button" class="btn" onClick={() => void api.openUrl(info.webapp).catch((e) => toast(errorText(e), true))}>
          <Icon name="window" size={16} /> Open web app
        </button>
      )}
    </div>
  );
}

/** The bot's page from a chat with it, with its report. */
export function BotInfoDialog({ botId, name, onClose, onCommand }: { botId: string; name: string; onClose: () => void; onCommand?: (command: string) => void }) {
  const [reporting, setReporting] = useState(false);
  return (
    <Modal title={name} onClose={onClose} footer={<>
      <button type="button" class="btn danger" onClick={() => setReporting(true)}>Report bot</button>
      <button type="button" class="btn" onClick={onClose}>Close</button>
    </>}>
      <div class="group-head">
        <Avatar id={botId} name={name} size={56} />
        <div class="group-head-text"><h2>{name}</h2><span class="muted small">Bot</span></div>
      </div>
      <BotInfo botId={botId} onCommand={onCommand && ((c) => (onCommand(c), onClose()))} />
      {reporting && <ReportDialog target={{ kind: 'bot', botId, name }} onClose={() => setReporting(false)} />}
    </Modal>
  );
}

function MauLine({ botId }: { botId: string }) {
  const [mau, setMau] = useState<number | null>(null);
  useEffect(() => void api.botMau(botId).then(setMau).catch(() => undefined), [botId]);
  return mau === null ? null : <span class="muted small"> · {mauText(mau)}</span>;
}

export function BotsSection() {
  const [bots, setBots] = useState<BotEntry[] | null>(null);
  const [botId, setBotId] = useState('');
  const [username, setUsername] = useState('');
  const [display, setDisplay] = useState('');
  const [shown, setShown] = useState<{ bot: string; token: string } | null>(null);
  // Tokens given in this session, by bot; Mavo keeps none once the page closes.
  const [tokens, setTokens] = useState<Record<string, string>>({});
  const [selected, setSelected] = useState<string | null>(null);
  const { busy, error, setError, run: attempt } = useRun();
  const load = () => void api.botList().then((b) => (setBots(b), setSelected((s) => (s && b.some((x) => x.bot_id === s) ? s : b[0]?.bot_id ?? null)))).catch((e) => setError(errorText(e)));
  useEffect(load, []);
  const create = () => attempt(async () => {
    const made = await api.botCreate(botId.trim(), username.trim().replace(/^@/, ''), display.trim());
    setShown({ bot: made.bot_id, token: made.token });
    setTokens((t) => ({ ...t, [made.bot_id]: made.token }));
    setSelected(made.bot_id);
    setBotId('');
    setUsername('');
    setDisplay('');
    load();
  });
  const bot = bots?.find((b) => b.bot_id === selected) ?? null;
  return (
    <div class="settings-stack">
      <section class="card">
        <h3>Your bots</h3>
        {bots === null ? <Spinner /> : bots.length === 0 ? <p class="muted">You have no bots yet.</p> : (
          <ul class="plain-list bot-list">
            {bots.map((b) => (
              <li key={b.bot_id} class={b.bot_id === selected ? 'on' : ''}>
                <Avatar id={b.bot_id} name={b.display || b.username} size={32} />
                <span class="grow"><strong>{b.display}</strong> <span class="muted">@{b.username} · {b.bot_id}</span><MauLine botId={b.bot_id} /></span>
                <button type="button" class="btn small" aria-pressed={b.bot_id === selected} aria-label={`Manage ${b.display || b.username}`} onClick={() => setSelected(b.bot_id)}>Manage</button>
              </li>
            ))}
          </ul>
        )}
      </section>
      <section class="card">
        <h3>New bot</h3>
        <Field label="Bot id"><input value={botId} onInput={(e) => setBotId(val(e))} spellcheck={false} /></Field>
        <Field label="Bot username"><input value={username} onInput={(e) => setUsername(val(e))} placeholder="@my_bot" spellcheck={false} /></Field>
        <Field label="Bot name"><input value={display} onInput={(e) => setDisplay(val(e))} /></Field>
        <button type="button" class="btn primary" disabled={busy || !botId.trim() || !username.trim()} onClick={() => void create()}>Create bot</button>
        {shown && (
          <div class="notice" role="status">
            <p>{shown.bot ? `The token of ${shown.bot}` : 'The new token'}. Copy it now: Mavo keeps no copy.</p>
            <code class="mono selectable">{shown.token}</code>
            <button type="button" class="btn" onClick={() => void navigator.clipboard?.writeText(shown.token)}>Copy</button>
          </div>
        )}
        <ErrorLine text={error} />
      </section>
      <BotManager
        key={bot?.bot_id ?? ''}
        bot={bot}
        token={bot ? tokens[bot.bot_id] ?? '' : ''}
        onToken={(t) => bot && setTokens((all) => ({ ...all, [bot.bot_id]: t }))}
        onNewToken={(t) => setShown({ bot: bot?.bot_id ?? '', token: t })}
        onDeleted={() => (bot && setTokens(({ [bot.bot_id]: _, ...rest }) => rest), load())}
      />
    </div>
  );
}

/** Everything a bot changes about itself with its token; filled from what the relay shows. */
function BotManager({ bot, token, onToken, onNewToken, onDeleted }: {
  bot: BotEntry | null; token: string; onToken: (t: string) => void; onNewToken: (t: string) => void; onDeleted: () => void;
}) {
  const [given, setGiven] = useState(token);
  const [description, setDescription] = useState('');
  const [rows, setRows] = useState<CommandRow[]>([]);
  const [settings, setSettings] = useState('');
  const [webapp, setWebapp] = useState('');
  const [loaded, setLoaded] = useState(!bot);
  const [doing, setDoing] = useState('');
  const { busy, error, setError, run } = useRun();
  useEffect(() => {
    if (!bot) return;
    void readBot(bot.bot_id).then((b) => {
      setDescription(b.description);
      setRows(commandRows(b.commands));
      setSettings(b.settings);
      setWebapp(b.webapp);
      setLoaded(true);
    });
  }, [bot?.bot_id]);
  const t = given.trim();
  const act = (what: string, f: () => Promise<unknown>) => (setDoing(what), void run(f));
  const saveCommands = () => {
    const c = commandsJson(rows);
    if ('error' in c) return setError(c.error);
    act('commands', async () => (await api.botUpdate(t, c.json, settings), toast('Commands and settings saved')));
  };
  const webError = webAppError(webapp);
  const spin = (what: string) => (busy && doing === what ? <Spinner /> : null);
  const setRow = (i: number, patch: Partial<CommandRow>) => setRows(rows.map((r, j) => (j === i ? { ...r, ...patch } : r)));
  return (
    <section class="card" aria-label="Manage a bot with its token">
      <h3>Manage a bot with its token</h3>
      {bot && <p class="muted small">{bot.display} · @{bot.username}. The token proves the changes are the bot’s own; Mavo does not keep it.</p>}
      <Field label="Bot token"><input type="password" value={given} onInput={(e) => (setGiven(val(e)), onToken(val(e)))} spellcheck={false} autocomplete="off" /></Field>
      {!loaded ? <Spinner label="Reading the bot’s page" /> : (
        <>
          <div class="bot-picture">
            <label class={`btn ${!t ? 'disabled' : ''}`} aria-disabled={!t}>
              {spin('picture') ?? <Icon name="image" size={16} />} Change picture
              <input type="file" accept="image/*" class="visually-hidden" aria-label="Bot picture" disabled={!t} onChange={(e) => {
                const f = (e.target as HTMLInputElement).files?.[0];
                if (f) act('picture', async () => (await api.botSetAvatar(t, await avatarFromFile(f)), toast('Picture changed')));
              }} />
            </label>
          </div>
          <Field label="Description" hint="Shown to everyone who opens a chat with the bot.">
            <textarea rows={2} value={description} onInput={(e) => setDescription(val(e))} />
          </Field>
          <div class="btn-row">
            <button type="button" class="btn" disabled={busy || !t} onClick={() => act('description', async () => (await api.botSetDescription(t, description), toast('Description saved')))}>{spin('description')} Save description</button>
          </div>
          <fieldset class="bot-command-rows">
            <legend>Commands</legend>
            {rows.length === 0 && <p class="muted small">No commands. People see the ones you add in the bot’s page and can send them with a click.</p>}
            {rows.map((r, i) => (
              <div class="bot-command-row">
                <input class="mono" value={r.command} aria-label={`Command ${i + 1}`} placeholder="/start" spellcheck={false} onInput={(e) => setRow(i, { command: val(e) })} />
                <input value={r.description} aria-label={`What command ${i + 1} does`} placeholder="What it does" onInput={(e) => setRow(i, { description: val(e) })} />
                <IconButton icon="close" size={16} label={`Remove command ${i + 1}`} onClick={() => setRows(rows.filter((_, j) => j !== i))} />
              </div>
            ))}
            <button type="button" class="link-btn" onClick={() => setRows([...rows, { command: '', description: '' }])}><Icon name="plus" size={14} /> Add command</button>
          </fieldset>
          <Field label="Settings" hint="Text the bot reads back itself; saved with the commands.">
            <textarea class="mono" rows={2} value={settings} onInput={(e) => setSettings(val(e))} spellcheck={false} />
          </Field>
          <div class="btn-row">
            <button type="button" class="btn" disabled={busy || !t} onClick={saveCommands}>{spin('commands')} Save commands and settings</button>
          </div>
          <Field label="Web app address" hint="Opens from the bot’s page. Leave it empty for none." error={webError}>
            <input value={webapp} onInput={(e) => setWebapp(val(e))} placeholder="https://" spellcheck={false} aria-invalid={!!webError} />
          </Field>
          <div class="btn-row">
            <button type="button" class="btn" disabled={busy || !t || !!webError} onClick={() => act('webapp', async () => (await api.botSetWebapp(t, webapp.trim()), toast(webapp.trim() ? 'Web app saved' : 'Web app removed')))}>{spin('webapp')} Save web app</button>
          </div>
        </>
      )}
      <div class="btn-row">
        <button type="button" class="btn" disabled={busy || !t} onClick={() => act('regen', async () => {
          const fresh = await api.botRegen(t);
          setGiven(fresh);
          onToken(fresh);
          onNewToken(fresh);
          toast('New token made: the old one no longer works');
        })}>{spin('regen')} New token</button>
        <button type="button" class="btn danger" disabled={busy || !t} onClick={() => act('delete', async () => {
          await api.botDelete(t);
          setGiven('');
          toast('Bot deleted');
          onDeleted();
        })}>{spin('delete')} Delete bot</button>
      </div>
      <ErrorLine text={error} />
    </section>
  );
}
