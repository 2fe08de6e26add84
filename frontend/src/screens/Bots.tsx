// The bot manager: the owner's bots (signed with the account key), a new bot with its
// token shown once, and the bot's own changes made with its token.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { errorText } from '../bridge';
import { toast } from '../store';
import type { BotEntry } from '../types';
import { ErrorLine, Field, Spinner, useRun, val } from '../ui';

export function BotsSection() {
  const [bots, setBots] = useState<BotEntry[] | null>(null);
  const [botId, setBotId] = useState('');
  const [username, setUsername] = useState('');
  const [display, setDisplay] = useState('');
  const [token, setToken] = useState<{ bot: string; token: string } | null>(null);
  const [given, setGiven] = useState('');
  const [description, setDescription] = useState('');
  const { busy, error, setError, run: attempt } = useRun();
  const load = () => void api.botList().then(setBots).catch((e) => setError(errorText(e)));
  useEffect(load, []);
  const create = () => attempt(async () => {
    const made = await api.botCreate(botId.trim(), username.trim().replace(/^@/, ''), display.trim());
    setToken({ bot: made.bot_id, token: made.token });
    setBotId('');
    setUsername('');
    setDisplay('');
    load();
  });
  const regen = () => attempt(async () => {
    const fresh = await api.botRegen(given.trim());
    setToken({ bot: '', token: fresh });
    setGiven(fresh);
    toast('New token made: the old one no longer works');
  });
  const remove = () => attempt(async () => {
    await api.botDelete(given.trim());
    setGiven('');
    toast('Bot deleted');
    load();
  });
  const describe = () => attempt(async () => {
    await api.botSetDescription(given.trim(), description);
    toast('Description saved');
  });
  return (
    <div class="settings-stack">
      <section class="card">
        <h3>Your bots</h3>
        {bots === null ? <Spinner /> : bots.length === 0 ? <p class="muted">You have no bots yet.</p> : (
          <ul class="plain-list">
            {bots.map((b) => <li key={b.bot_id}><strong>{b.display}</strong> <span class="muted">@{b.username} · {b.bot_id}</span></li>)}
          </ul>
        )}
      </section>
      <section class="card">
        <h3>New bot</h3>
        <Field label="Bot id"><input value={botId} onInput={(e) => setBotId(val(e))} spellcheck={false} /></Field>
        <Field label="Bot username"><input value={username} onInput={(e) => setUsername(val(e))} placeholder="@my_bot" spellcheck={false} /></Field>
        <Field label="Bot name"><input value={display} onInput={(e) => setDisplay(val(e))} /></Field>
        <button type="button" class="btn primary" disabled={busy || !botId.trim() || !username.trim()} onClick={() => void create()}>Create bot</button>
        {token && (
          <div class="notice" role="status">
            <p>{token.bot ? `The token of ${token.bot}` : 'The new token'}. Copy it now: Mavo keeps no copy.</p>
            <code class="mono selectable">{token.token}</code>
            <button type="button" class="btn" onClick={() => void navigator.clipboard?.writeText(token.token)}>Copy</button>
          </div>
        )}
      </section>
      <section class="card">
        <h3>Manage a bot with its token</h3>
        <Field label="Bot token"><input type="password" value={given} onInput={(e) => setGiven(val(e))} spellcheck={false} autocomplete="off" /></Field>
        <Field label="Description"><textarea rows={2} value={description} onInput={(e) => setDescription(val(e))} /></Field>
        <div class="btn-row">
          <button type="button" class="btn" disabled={busy || !given.trim()} onClick={() => void describe()}>Save description</button>
          <button type="button" class="btn" disabled={busy || !given.trim()} onClick={() => void regen()}>New token</button>
          <button type="button" class="btn danger" disabled={busy || !given.trim()} onClick={() => void remove()}>Delete bot</button>
        </div>
      </section>
      <ErrorLine text={error} />
    </div>
  );
}
