// The GIF picker: a search of the GIF service through the back end, previews inline,
// and the chosen GIF fetched whole and handed to the composer as a file.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { type GifEntry, mediaApi } from '../media_web';
import { Modal, Spinner, val } from '../ui';

export function GifPicker({ onPick, onClose }: { onPick: (f: File) => void; onClose: () => void }) {
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<GifEntry[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const seq = useRef(0);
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
      <input class="input" type="search" placeholder="Search GIFs" aria-label="Search GIFs" value={query} onInput={(e) => setQuery(val(e))} autofocus />
      {busy && <Spinner label="Searching" />}
      {error && <p class="error" role="alert">{error}</p>}
      {results && results.length === 0 && !busy && <p class="muted">No GIFs found. A GIF service key may be missing in the settings.</p>}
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
