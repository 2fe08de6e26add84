// Relay address, proxy, share links with subscriptions, and the transport.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { errorText } from '../bridge';
import { applyRelay, relayAddress, toast, useStore } from '../store';
import type { AutoConnectResult, SubscriptionEntry, TransportConfig } from '../types';
import { ErrorLine, Field, Spinner, Toggle, val } from '../ui';

function useBusy() {
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async <T,>(what: string, f: () => Promise<T>): Promise<T | undefined> => {
    setBusy(what);
    setError(null);
    try {
      return await f();
    } catch (e) {
      setError(errorText(e));
      return undefined;
    } finally {
      setBusy(null);
    }
  };
  return { busy, error, run };
}

export function ConnectionSettings() {
  return (
    <div class="settings-stack">
      <RelaySection />
      <ProxyLinkSection />
      <ManualProxySection />
      <TransportSection />
    </div>
  );
}

function RelaySection() {
  const { busy, error, run } = useBusy();
  const [url, setUrl] = useState(relayAddress() ?? '');
  const [reachable, setReachable] = useState<boolean | null>(null);
  const [result, setResult] = useState<AutoConnectResult | null>(null);
  const progress = useStore((s) => s.connecting);
  const [tunnel, setTunnel] = useState<boolean | null>(null);
  useEffect(() => void api.tunnelRunning().then(setTunnel).catch(() => undefined), [result]);
  return (
    <section class="card">
      <h3>Relay</h3>
      <form class="inline-form" onSubmit={(e) => (e.preventDefault(), void run('relay', async () => (await applyRelay(url), toast('Relay address saved'))))}>
        <Field label="Relay address">
          <input type="url" placeholder="https://relay.example" value={url} onInput={(e) => setUrl(val(e))} spellcheck={false} />
        </Field>
        <button class="btn" type="submit" disabled={!url.trim() || busy !== null}>Save</button>
      </form>
      <div class="btn-row">
        <button class="btn" type="button" disabled={busy !== null} onClick={() => void run('check', async () => setReachable(await api.checkConnection()))}>
          {busy === 'check' ? <Spinner /> : null} Check connection
        </button>
        <button class="btn" type="button" disabled={busy !== null} onClick={() => void run('auto', async () => setResult(await api.autoConnect()))}>
          {busy === 'auto' ? <Spinner /> : null} Find a route
        </button>
        {tunnel && (
          <button class="btn" type="button" disabled={busy !== null} onClick={() => void run('stop', async () => (await api.tunnelStop(), setTunnel(false)))}>
            Stop proxy program
          </button>
        )}
      </div>
      <p class="muted small" aria-live="polite">
        {busy === 'auto' && progress ? `Trying ${progress === 'the relay' ? 'a direct connection' : progress}…` : null}
        {busy !== 'auto' && reachable !== null ? (reachable ? 'The relay answers.' : 'The relay does not answer.') : null}
        {busy !== 'auto' && result ? (result.connected ? ` Connected via ${result.label} (${result.kind}).` : ` No route found (tried ${result.tried.join(', ')}).`) : null}
        {tunnel !== null ? ` Proxy program ${tunnel ? 'running' : 'not running'}.` : null}
      </p>
      <ErrorLine text={error} />
    </section>
  );
}

const FINGERPRINTS = ['', 'chrome', 'firefox', 'safari', 'edge', 'ios', 'android', 'random'];

function ProxyLinkSection() {
  const { busy, error, run } = useBusy();
  const [link, setLink] = useState('');
  const [fingerprint, setFingerprint] = useState('');
  const [mux, setMux] = useState(false);
  const [pin, setPin] = useState(true);
  const [subUrl, setSubUrl] = useState('');
  const [entries, setEntries] = useState<SubscriptionEntry[]>([]);
  const apply = (l: string) =>
    run('apply', async () => {
      await api.setUserProxyLink(l, fingerprint || null, mux, pin);
      toast('Proxy link in use');
    });
  return (
    <section class="card">
      <h3>Proxy link</h3>
      <p class="muted small">Paste a share link (vless, vmess, trojan, ss, hysteria2, tuic or socks) or import a subscription.</p>
      <Field label="Share link">
        <textarea class="mono" rows={2} value={link} onInput={(e) => setLink(val(e))} spellcheck={false} placeholder="vless://…" />
      </Field>
      <div class="row3">
        <Field label="TLS fingerprint">
          <select value={fingerprint} onChange={(e) => setFingerprint(val(e))}>
            {FINGERPRINTS.map((f) => <option value={f}>{f || 'As in the link'}</option>)}
          </select>
        </Field>
        <Toggle label="Multiplex" checked={mux} onChange={setMux} />
        <Toggle label="Keep this proxy" checked={pin} onChange={setPin} />
      </div>
      <div class="btn-row">
        <button class="btn primary" type="button" disabled={!link.trim() || busy !== null} onClick={() => void apply(link)}>
          {busy === 'apply' ? <Spinner /> : null} Use this link
        </button>
      </div>
      <hr class="sep" />
      <form class="inline-form" onSubmit={(e) => (e.preventDefault(), void run('sub', async () => setEntries(await api.importSubscription(subUrl))))}>
        <Field label="Subscription address">
          <input type="url" value={subUrl} onInput={(e) => setSubUrl(val(e))} spellcheck={false} placeholder="https://…" />
        </Field>
        <button class="btn" type="submit" disabled={!subUrl.trim() || busy !== null}>{busy === 'sub' ? <Spinner /> : null} Import</button>
      </form>
      {entries.length > 0 && (
        <ul class="pick-list" aria-label="Links of the subscription">
          {entries.map((x) => (
            <li>
              <button type="button" class="pick" onClick={() => (setLink(x.link), void apply(x.link))} title={x.link}>
                <span>{x.name}</span>
                <small class="mono">{x.link.split('://')[0]}</small>
              </button>
            </li>
          ))}
        </ul>
      )}
      <ErrorLine text={error} />
    </section>
  );
}

function ManualProxySection() {
  const { busy, error, run } = useBusy();
  const [host, setHost] = useState('');
  const [port, setPort] = useState('1080');
  const [user, setUser] = useState('');
  const [password, setPassword] = useState('');
  const [tested, setTested] = useState<boolean | null>(null);
  const portNum = Number(port);
  const portOk = Number.isInteger(portNum) && portNum > 0 && portNum < 65536;
  return (
    <section class="card">
      <h3>SOCKS5 proxy</h3>
      <div class="row-host">
        <Field label="Host"><input value={host} onInput={(e) => setHost(val(e))} spellcheck={false} placeholder="127.0.0.1" /></Field>
        <Field label="Port" error={port && !portOk ? 'A port from 1 to 65535' : null}><input inputMode="numeric" value={port} onInput={(e) => setPort(val(e))} /></Field>
      </div>
      <div class="row2">
        <Field label="User (optional)"><input value={user} onInput={(e) => setUser(val(e))} autoComplete="off" /></Field>
        <Field label="Password"><input type="password" value={password} onInput={(e) => setPassword(val(e))} autoComplete="off" /></Field>
      </div>
      <div class="btn-row">
        <button class="btn" type="button" disabled={!host.trim() || !portOk || busy !== null} onClick={() => void run('test', async () => setTested(await api.testProxy({ host, port: portNum, user, password })))}>
          {busy === 'test' ? <Spinner /> : null} Test
        </button>
        <button class="btn primary" type="button" disabled={!host.trim() || !portOk || busy !== null} onClick={() => void run('save', async () => (await api.setProxy({ enabled: true, host, port: portNum, user, password }), toast('Proxy in use')))}>
          Use proxy
        </button>
        <button class="btn" type="button" disabled={busy !== null} onClick={() => void run('off', async () => (await api.setProxy({ enabled: false, host: '', port: 0, user: '', password: '' }), toast('Proxy off')))}>
          Turn off
        </button>
      </div>
      {tested !== null && <p class="muted small" aria-live="polite">{tested ? 'The proxy answers.' : 'The proxy does not answer.'}</p>}
      <ErrorLine text={error} />
    </section>
  );
}

function TransportSection() {
  const { busy, error, run } = useBusy();
  const [config, setConfig] = useState<TransportConfig>({ kind: 'http' });
  useEffect(() => void api.getTransport().then(setConfig).catch(() => undefined), []);
  const set = (kind: TransportConfig['kind']) =>
    setConfig(kind === 'http' ? { kind } : kind === 'quic' ? { kind, addr: '', cert_path: '' } : { kind, socks: '', target: '' });
  return (
    <section class="card">
      <h3>Transport</h3>
      <p class="muted small">Used the next time an account is opened.</p>
      <div class="seg" role="radiogroup" aria-label="Transport">
        {(['http', 'quic', 'socks'] as const).map((k) => (
          <button type="button" role="radio" aria-checked={config.kind === k} class={config.kind === k ? 'on' : ''} onClick={() => set(k)}>
            {k === 'http' ? 'HTTPS' : k === 'quic' ? 'QUIC' : 'Frames over SOCKS'}
          </button>
        ))}
      </div>
      {config.kind === 'quic' && (
        <div class="row2">
          <Field label="QUIC address" hint="IP address and port"><input class="mono" value={config.addr} onInput={(e) => setConfig({ ...config, addr: val(e) })} /></Field>
          <Field label="Certificate file"><input class="mono" value={config.cert_path} onInput={(e) => setConfig({ ...config, cert_path: val(e) })} /></Field>
        </div>
      )}
      {config.kind === 'socks' && (
        <div class="row2">
          <Field label="SOCKS5 proxy" hint="IP address and port"><input class="mono" value={config.socks} onInput={(e) => setConfig({ ...config, socks: val(e) })} /></Field>
          <Field label="Relay frame endpoint" hint="host:port"><input class="mono" value={config.target} onInput={(e) => setConfig({ ...config, target: val(e) })} /></Field>
        </div>
      )}
      <div class="btn-row">
        <button class="btn primary" type="button" disabled={busy !== null} onClick={() => void run('save', async () => (await api.setTransport(config), toast('Transport saved')))}>Save transport</button>
      </div>
      <ErrorLine text={error} />
    </section>
  );
}
