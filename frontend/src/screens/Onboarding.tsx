// First start: create an account, restore one from its phrase, or link to another device.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import { errorText } from '../bridge';
import { pickCheckPositions, shortId, splitPhrase } from '../format';
import { QrCode } from '../qr';
import type { AccountProfile, AccountSlot } from '../types';
import { Avatar, ErrorLine, Field, Icon, Modal, Spinner, val } from '../ui';
import { ConnectionSettings } from './Connection';

type Step = 'welcome' | 'create' | 'restore' | 'link';

export function Onboarding({ onDone, onSwitched }: { onDone: (p: AccountProfile) => void; onSwitched: () => void }) {
  const [step, setStep] = useState<Step>('welcome');
  const [connection, setConnection] = useState(false);
  const [others, setOthers] = useState<AccountSlot[]>([]);
  useEffect(() => void api.accountsList().then((l) => setOthers(l.filter((s) => s.mavo_id))).catch(() => undefined), []);
  return (
    <div class="onboarding">
      <div class="onboarding-card">
        {step === 'welcome' && <Welcome onPick={setStep} />}
        {step === 'welcome' && others.length > 0 && (
          <div class="other-accounts">
            <span class="muted small">Or go back to an account on this computer:</span>
            {others.map((s) => (
              <button type="button" class="pick" onClick={() => void api.accountsSwitch(s.id).then(onSwitched).catch(() => undefined)}>
                <Avatar id={s.mavo_id!} name={s.display_name || s.mavo_id!} src={s.avatar} size={28} />
                <span>{s.display_name || shortId(s.mavo_id!)}</span>
              </button>
            ))}
          </div>
        )}
        {step === 'create' && <CreateFlow onBack={() => setStep('welcome')} onDone={onDone} />}
        {step === 'restore' && <RestoreFlow onBack={() => setStep('welcome')} onDone={onDone} />}
        {step === 'link' && <LinkFlow onBack={() => setStep('welcome')} onDone={onDone} />}
      </div>
      <button type="button" class="link-btn onboarding-foot" onClick={() => setConnection(true)}>
        <Icon name="wifi" size={16} /> Connection settings
      </button>
      {connection && (
        <Modal title="Connection" wide onClose={() => setConnection(false)}>
          <ConnectionSettings />
        </Modal>
      )}
    </div>
  );
}

function Welcome({ onPick }: { onPick: (s: Step) => void }) {
  return (
    <>
      <div class="brand">
        <div class="brand-mark" aria-hidden="true">M</div>
        <h1>Welcome to Mavo</h1>
        <p class="muted">Private messages, end-to-end encrypted. Your account lives on your devices and in your recovery phrase.</p>
      </div>
      <div class="choice-list">
        <button type="button" class="choice" onClick={() => onPick('create')}>
          <Icon name="plus" />
          <span><strong>Create a new account</strong><small>You will get a recovery phrase to keep safe.</small></span>
        </button>
        <button type="button" class="choice" onClick={() => onPick('restore')}>
          <Icon name="saved" />
          <span><strong>Restore from recovery phrase</strong><small>12 or 24 words you wrote down.</small></span>
        </button>
        <button type="button" class="choice" onClick={() => onPick('link')}>
          <Icon name="link" />
          <span><strong>Link to a device you already use</strong><small>Scan a code on the device that holds your phrase.</small></span>
        </button>
      </div>
    </>
  );
}

function NameFields({ first, last, setFirst, setLast }: { first: string; last: string; setFirst: (s: string) => void; setLast: (s: string) => void }) {
  return (
    <div class="row2">
      <Field label="First name">
        <input value={first} onInput={(e) => setFirst(val(e))} autoComplete="given-name" maxLength={64} />
      </Field>
      <Field label="Last name (optional)">
        <input value={last} onInput={(e) => setLast(val(e))} autoComplete="family-name" maxLength={64} />
      </Field>
    </div>
  );
}

function PhraseGrid({ words }: { words: string[] }) {
  return (
    <ol class="phrase-grid" aria-label="Recovery phrase">
      {words.map((w, i) => (
        <li key={i}>
          <span class="phrase-n">{i + 1}</span>
          <span class="phrase-w">{w}</span>
        </li>
      ))}
    </ol>
  );
}

function CreateFlow({ onBack, onDone }: { onBack: () => void; onDone: (p: AccountProfile) => void }) {
  const [stage, setStage] = useState<'name' | 'phrase' | 'check' | 'creating'>('name');
  const [first, setFirst] = useState('');
  const [last, setLast] = useState('');
  const [length, setLength] = useState<12 | 24>(12);
  const [words, setWords] = useState<string[]>([]);
  const [written, setWritten] = useState(false);
  const [answers, setAnswers] = useState<Record<number, string>>({});
  const [error, setError] = useState<string | null>(null);
  const positions = useMemo(() => pickCheckPositions(words.length, 3), [words]);

  const makePhrase = async (n: 12 | 24) => {
    setError(null);
    try {
      setWords(await api.generateMnemonic(n));
      setLength(n);
      setWritten(false);
      setStage('phrase');
    } catch (e) {
      setError(errorText(e));
    }
  };
  const checked = positions.every((i) => (answers[i] ?? '').trim().toLowerCase() === words[i]);
  const create = async () => {
    setStage('creating');
    setError(null);
    try {
      const profile = await api.createAccount({ mnemonic: words, firstName: first, lastName: last, avatar: null, fresh: true });
      setWords([]);
      onDone(profile);
    } catch (e) {
      setError(errorText(e));
      setStage('check');
    }
  };

  if (stage === 'name')
    return (
      <form class="flow" onSubmit={(e) => (e.preventDefault(), void makePhrase(length))}>
        <BackHead title="Create an account" onBack={onBack} />
        <p class="muted">How should people see you? You can change it later.</p>
        <NameFields first={first} last={last} setFirst={setFirst} setLast={setLast} />
        <ErrorLine text={error} />
        <button class="btn primary" type="submit" disabled={!first.trim()}>Continue</button>
      </form>
    );
  if (stage === 'phrase')
    return (
      <div class="flow">
        <BackHead title="Your recovery phrase" onBack={() => setStage('name')} />
        <p class="muted">
          Write these {words.length} words down on paper, in order, and keep them safe. They are the only way back into your account; Mavo shows
          them once and nobody can restore them for you.
        </p>
        <PhraseGrid words={words} />
        <div class="row-between">
          <button type="button" class="link-btn" onClick={() => void makePhrase(length === 12 ? 24 : 12)}>
            Use {length === 12 ? 24 : 12} words instead
          </button>
        </div>
        <label class="check">
          <input type="checkbox" checked={written} onChange={(e) => setWritten((e.target as HTMLInputElement).checked)} />
          I have written the words down
        </label>
        <button class="btn primary" type="button" disabled={!written} onClick={() => setStage('check')}>Continue</button>
      </div>
    );
  return (
    <form class="flow" onSubmit={(e) => (e.preventDefault(), checked && void create())}>
      <BackHead title="Check your phrase" onBack={() => setStage('phrase')} />
      <p class="muted">Type these words from your paper, so we know it is right.</p>
      <div class="row3">
        {positions.map((i) => (
          <Field key={i} label={`Word ${i + 1}`}>
            <input
              value={answers[i] ?? ''}
              autoComplete="off"
              spellcheck={false}
              aria-invalid={(answers[i] ?? '') !== '' && !words[i].startsWith((answers[i] ?? '').trim().toLowerCase())}
              onInput={(e) => setAnswers({ ...answers, [i]: val(e) })}
            />
          </Field>
        ))}
      </div>
      <ErrorLine text={error} />
      <button class="btn primary" type="submit" disabled={!checked || stage === 'creating'}>
        {stage === 'creating' ? <><Spinner /> Creating your account…</> : 'Create account'}
      </button>
    </form>
  );
}

function RestoreFlow({ onBack, onDone }: { onBack: () => void; onDone: (p: AccountProfile) => void }) {
  const [count, setCount] = useState<12 | 24>(12);
  const [words, setWords] = useState<string[]>(Array(12).fill(''));
  const [bad, setBad] = useState<number[]>([]);
  const [valid, setValid] = useState(false);
  const [first, setFirst] = useState('');
  const [last, setLast] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const seq = useRef(0);

  useEffect(() => {
    const n = ++seq.current;
    const t = setTimeout(async () => {
      try {
        const r = await api.validateMnemonic(words);
        if (n !== seq.current) return;
        setBad(r.badWords);
        setValid(r.valid);
      } catch (e) {
        if (n === seq.current) setError(errorText(e));
      }
    }, 150);
    return () => clearTimeout(t);
  }, [words]);

  const setWord = (i: number, text: string) => {
    const pasted = splitPhrase(text);
    if (pasted.length > 1) {
      const size = pasted.length > 12 ? 24 : 12;
      setCount(size);
      setWords(Array.from({ length: size }, (_, k) => pasted[k] ?? ''));
      return;
    }
    const next = words.slice();
    next[i] = text.trim().toLowerCase();
    setWords(next);
  };
  const resize = (n: 12 | 24) => {
    setCount(n);
    setWords(Array.from({ length: n }, (_, k) => words[k] ?? ''));
  };
  const restore = async () => {
    setBusy(true);
    setError(null);
    try {
      onDone(await api.createAccount({ mnemonic: words, firstName: first, lastName: last, avatar: null, fresh: false }));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const filled = words.every((w) => w !== '');

  return (
    <form class="flow" onSubmit={(e) => (e.preventDefault(), valid && void restore())}>
      <BackHead title="Restore your account" onBack={onBack} />
      <div class="row-between">
        <p class="muted">Enter your words in order. You can paste the whole phrase into the first box.</p>
        <div class="seg" role="radiogroup" aria-label="Number of words">
          {([12, 24] as const).map((n) => (
            <button type="button" role="radio" aria-checked={count === n} class={count === n ? 'on' : ''} onClick={() => resize(n)}>{n}</button>
          ))}
        </div>
      </div>
      <ol class="phrase-inputs">
        {words.map((w, i) => (
          <li key={i} class={bad.includes(i) ? 'bad' : ''}>
            <span class="phrase-n">{i + 1}</span>
            <input
              value={w}
              aria-label={`Word ${i + 1}`}
              aria-invalid={bad.includes(i)}
              autoComplete="off"
              spellcheck={false}
              onInput={(e) => setWord(i, val(e))}
            />
          </li>
        ))}
      </ol>
      {bad.length > 0 && <p class="field-error" role="alert">{bad.length === 1 ? `Word ${bad[0] + 1} is not a recovery-phrase word.` : `Words ${bad.map((b) => b + 1).join(', ')} are not recovery-phrase words.`}</p>}
      {filled && bad.length === 0 && !valid && <p class="field-error" role="alert">These words do not form a valid phrase. Check their order.</p>}
      <NameFields first={first} last={last} setFirst={setFirst} setLast={setLast} />
      <ErrorLine text={error} />
      <button class="btn primary" type="submit" disabled={!valid || busy}>
        {busy ? <><Spinner /> Restoring…</> : 'Restore'}
      </button>
    </form>
  );
}

function LinkFlow({ onBack, onDone }: { onBack: () => void; onDone: (p: AccountProfile) => void }) {
  const [address, setAddress] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [round, setRound] = useState(0);
  const [code, setCode] = useState<string | null>(null);

  // The account is taken only once the user has seen the same code on both screens.
  const decide = async (accept: boolean) => {
    setCode(null);
    try {
      const profile = await api.linkConfirm(accept);
      if (profile) return onDone(profile);
    } catch (e) {
      setError(errorText(e));
    }
    if (!accept) setRound(round + 1);
  };

  useEffect(() => {
    let stop = false;
    (async () => {
      setError(null);
      setAddress(null);
      setCode(null);
      try {
        setAddress(await api.linkStart());
      } catch (e) {
        setError(errorText(e));
        return;
      }
      while (!stop) {
        try {
          const offer = await api.linkPoll(20);
          if (stop) return;
          if (offer) return setCode(offer.linkCode);
        } catch (e) {
          if (stop) return;
          setError(errorText(e));
          await new Promise((r) => setTimeout(r, 2000));
        }
      }
    })();
    return () => void (stop = true);
  }, [round]);

  const copy = async () => {
    if (!address) return;
    await navigator.clipboard?.writeText(address).catch(() => undefined);
    setCopied(true);
    setTimeout(() => setCopied(false), 1500);
  };

  return (
    <div class="flow">
      <BackHead title="Link this device" onBack={onBack} />
      <p class="muted">On the device that holds your recovery phrase, open Settings → Devices → Link a device, and scan this code or paste the address.</p>
      <div class="link-box">
        {address ? <QrCode text={address} label="Link address as a QR code" /> : <div class="qr qr-empty"><Spinner label="Preparing the link" /></div>}
        <div class="link-side">
          <Field label="Link address">
            <textarea class="mono" readOnly rows={5} value={address ?? ''} onFocus={(e) => (e.target as HTMLTextAreaElement).select()} />
          </Field>
          <button type="button" class="btn" disabled={!address} onClick={() => void copy()}>
            <Icon name="copy" size={16} /> {copied ? 'Copied' : 'Copy address'}
          </button>
          <p class="muted small" aria-live="polite">{address ? <><Spinner /> Waiting for your other device…</> : 'Preparing…'}</p>
        </div>
      </div>
      {code && (
        <div class="card" role="alert">
          <p>Does your other device show this code?</p>
          <p class="mono link-code">{code.slice(0, 3)} {code.slice(3)}</p>
          <button type="button" class="btn primary" onClick={() => void decide(true)}>Yes, the codes match</button>
          <button type="button" class="btn danger" onClick={() => void decide(false)}>No, they differ</button>
        </div>
      )}
      <ErrorLine text={error} />
      {error && <button type="button" class="btn" onClick={() => setRound(round + 1)}>Start again with a new address</button>}
    </div>
  );
}

export function BackHead({ title, onBack }: { title: string; onBack: () => void }) {
  return (
    <div class="back-head">
      <button type="button" class="icon-btn" aria-label="Back" onClick={onBack}>
        <Icon name="back" />
      </button>
      <h1>{title}</h1>
    </div>
  );
}
