// The preview card under a message that holds a link: the back end reads the page
// through its guarded fetch; the picture arrives as a data URL.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { linkify } from '../format';
import { type LinkCard, cardFor } from '../media_web';

/** The first web link of a text, if any. */
export function firstLink(text: string): string | null {
  const part = linkify(text).find((p) => p.href && /^https?:\/\//.test(p.href));
  return part?.href ?? null;
}

/**
 * `auto`: the card is asked for as soon as the bubble is drawn; that is for the person's
 * own links only. A received link waits for "Show preview": asking for its card makes this
 * device fetch the page, which tells the site that the message was read, and when.
 */
export function LinkPreview({ text, auto }: { text: string; auto: boolean }) {
  const url = firstLink(text);
  const [card, setCard] = useState<LinkCard | null | undefined>(undefined);
  // The link the person asked about: an edit that changes it asks again.
  const [askedFor, setAskedFor] = useState<string | null>(null);
  const asked = auto || (url !== null && askedFor === url);
  useEffect(() => {
    setCard(undefined);
    if (!url || !asked) return;
    let live = true;
    void cardFor(url).then((c) => live && setCard(c));
    return () => void (live = false);
  }, [url, asked]);
  if (!url) return null;
  if (!asked) {
    return (
      <button type="button" class="link-card-ask" data-testid="show-preview" onClick={() => setAskedFor(url)}>
        Show preview
      </button>
    );
  }
  if (!card) return auto ? null : <span class="link-card-ask muted" aria-live="polite">{card === undefined ? 'Loading preview…' : 'No preview for this link.'}</span>;
  return (
    <a class="link-card" href={card.url} rel="noreferrer" data-testid="link-preview"
       onClick={(e) => (e.preventDefault(), void api.openUrl(card.url).catch(() => undefined))}>
      {card.image && card.image.startsWith('data:image/') && <img src={card.image} alt="" />}
      <span class="link-card-text">
        <span class="link-card-domain">{card.domain}</span>
        {card.title && <strong>{card.title}</strong>}
        {card.description && <span class="link-card-desc">{card.description}</span>}
      </span>
    </a>
  );
}
