// The market web site's deep links: sign in to it with this account, or sign one side of
// a username's sale. Nothing is signed until the person agrees.
import { useEffect, useState } from 'preact/hooks';
import { api, events } from '../api';
import { errorText } from '../bridge';
import { shortId } from '../format';
import { toast } from '../store';
import type { MarketLogin, MarketTransfer } from '../types';
import { ErrorLine, Modal, Spinner } from '../ui';

type Ask = { kind: 'login'; link: MarketLogin } | { kind: 'transfer'; link: MarketTransfer };

export function MarketPrompt() {
  const [ask, setAsk] = useState<Ask | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  // A link may have come before the page was up: take what is held, then follow events.
  const take = async (kind: 'login' | 'transfer') => {
    const uri = await (kind === 'login' ? api.marketLoginTake() : api.marketTransferTake()).catch(() => null);
    if (!uri) return;
    try {
      setAsk(kind === 'login' ? { kind, link: await api.marketLoginParse(uri) } : { kind, link: await api.marketTransferParse(uri) });
      setError(null);
    } catch (e) {
      toast(errorText(e), true);
    }
  };
  useEffect(() => {
    void take('login');
    void take('transfer');
    const offs = [events.marketLogin(() => void take('login')), events.marketTransfer(() => void take('transfer'))];
    return () => offs.forEach((off) => off());
  }, []);

  if (!ask) return null;
  const close = () => (setAsk(null), setError(null));
  const approve = async () => {
    setBusy(true);
    setError(null);
    try {
      if (ask.kind === 'login') {
        await api.marketLoginApprove(ask.link);
        toast('Signed in to Mavo Market');
      } else {
        await api.marketTransferSign(ask.link);
        toast(ask.link.role === 'claim' ? `You accepted @${ask.link.name}` : `You released @${ask.link.name}`);
      }
      close();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const title = ask.kind === 'login' ? 'Sign in to Mavo Market?' : ask.link.role === 'claim' ? 'Accept this username?' : 'Release this username?';
  return (
    <Modal
      title={title}
      onClose={close}
      footer={<>
        <button type="button" class="btn" onClick={close}>Not now</button>
        <button type="button" class="btn primary" disabled={busy} onClick={() => void approve()}>{busy ? <Spinner /> : null} {ask.kind === 'login' ? 'Sign in' : 'Sign'}</button>
      </>}
    >
      {ask.kind === 'login' ? (
        <p>The market at <strong class="mono">{ask.link.origin}</strong> asks to sign you in with this account. Only agree if you just asked for it there.</p>
      ) : (
        <>
          <p>
            {ask.link.role === 'claim' ? 'You are buying' : 'You are selling'} <strong>@{ask.link.name}</strong> through the market at <strong class="mono">{ask.link.origin}</strong>.
          </p>
          <p class="muted small">Seller {shortId(ask.link.from)} · buyer {shortId(ask.link.to)} · lot {ask.link.lot || '—'}</p>
        </>
      )}
      <ErrorLine text={error} />
    </Modal>
  );
}
