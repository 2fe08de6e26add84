// The GIF picker: a search of the GIF service through the back end, previews inline,
// and the chosen GIF fetched whole and handed to the composer as a file. The search needs
// the service's key, which the person sets in Settings.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { type GifEntry, mediaApi, saveGifKey } from '../media_web';
import { toast } from '../store';
import { ErrorLine, Field, Modal, Spinner, useRun, val } from '../ui';

const HOW_TO_ENABLE = 'GIF search is off until a GIPHY API key is set: add one in Settings, under GIF search.';

export function GifPicker({ onPick, onClose }: { onPick: (f: File) => void; onClose: () => void }) {
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<GifEntry[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const seq = useRef(0);
  useEffect(() => void mediaApi.gifEnabled().then(setEnabled, () => setEnabled(false)), []);
  useEffect(() => {
    const q = query.trim();
    if (!q) return setResults(null);
    const mine = ++seq.current;
    const t = setTimeout(() => {
      setBusy(true);
      void mediaApi.gifSearch(query).then((r) => mine === seq.current && (setResults(r), setBusy(false)));
    }, 300);
    return () => clearTimeout(t);
  }, [query]);
  const pick = async (g: GifEntry) => {
    setError(null);
    try {
      const bytes = await mediaApi.gifFetch(g.fullUrl);
      onPick(new File([bytes as BlobPart], `${g.id || 'gif'}.gif`, { type: 'image/gif' }));
      onClose();
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <Modal title="GIFs" onClose={onClose} wide>
      {enabled === false && <p class="muted" data-testid="gif-off">{HOW_TO_ENABLE}</p>}
      <input class="input" type="search" placeholder="Search GIFs" aria-label="Search GIFs" value={query} onInput={(e) => setQuery(val(e))} disabled={enabled === false} autofocus />
      {busy && <Spinner label="Searching" />}
      {error && <p class="error" role="alert">{error}</p>}
      {results && results.length === 0 && !busy && <p class="muted">No GIFs found.</p>}
      <div class="gif-grid">
        {results?.map((g) => (
          <button type="button" class="gif-cell" key={g.id + g.fullUrl} aria-label={`GIF ${g.id}`} onClick={() => void pick(g)}>
            {g.preview.startsWith('data:image/') && <img src={g.preview} alt="" />}
          </button>
        ))}
      </div>
    </Modal>
  );
}

/** Settings: the GIF service's key. It is kept in the account and never shown again. */
export function GifSettings() {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [key, setKey] = useState('');
  const { busy, error, run } = useRun();
  const refresh = () => void mediaApi.gifEnabled().then(setEnabled, () => setEnabled(null));
  useEffect(refresh, []);
  const save = (k: string, note: string) =>
    void run(async () => {
      await saveGifKey(k);
      setKey('');
      refresh();
      toast(note);
    });
  return (
    <div class="settings-stack">
      <section class="card" aria-label="GIF search">
        <h3>GIF search</h3>
        <p class="muted small">
          GIFs are searched on GIPHY with your own API key (developers.giphy.com). Searches and the chosen GIFs are fetched by this device, through your proxy when one is set.
        </p>
        <p>{enabled === null ? '…' : enabled ? 'GIF search is on.' : 'GIF search is off: no key is set.'}</p>
        <form class="inline-form" onSubmit={(e) => (e.preventDefault(), save(key, 'GIF search key saved'))}>
          <Field label="GIPHY API key">
            <input class="input" type="password" autocomplete="off" spellcheck={false} value={key} onInput={(e) => setKey(val(e))} />
          </Field>
          <button class="btn primary" type="submit" disabled={!key.trim() || busy}>{busy ? <Spinner /> : null} Save</button>
          {enabled && <button class="btn" type="button" disabled={busy} onClick={() => save('', 'GIF search turned off')}>Remove key</button>}
        </form>
        <ErrorLine text={error} />
      </section>
    </div>
  );
}
