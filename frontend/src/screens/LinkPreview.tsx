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

export function LinkPreview({ text }: { text: string }) {
  const url = firstLink(text);
  const [card, setCard] = useState<LinkCard | null>(null);
  useEffect(() => {
    setCard(null);
    if (!url) return;
    let live = true;
    void cardFor(url).then((c) => live && setCard(c));
    return () => void (live = false);
  }, [url]);
  if (!card) return null;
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
