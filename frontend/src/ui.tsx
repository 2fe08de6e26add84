// Small building blocks shared by the screens.
import type { ComponentChildren, JSX } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from './bridge';
import { hueFor, initials, pageText } from './format';

const PATHS: Record<string, string> = {
  chat: 'M4 5h16v11H8l-4 4z',
  saved: 'M6 3h12v18l-6-4-6 4z',
  clock: 'M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zm0 4v5l3 3',
  gear: 'M12 8.5a3.5 3.5 0 1 0 0 7 3.5 3.5 0 0 0 0-7zM19.4 13a7.6 7.6 0 0 0 0-2l2-1.6-2-3.4-2.4 1a7 7 0 0 0-1.7-1L15 3.5h-4L10.7 6a7 7 0 0 0-1.7 1l-2.4-1-2 3.4L6.6 11a7.6 7.6 0 0 0 0 2l-2 1.6 2 3.4 2.4-1a7 7 0 0 0 1.7 1l.3 2.5h4l.3-2.5a7 7 0 0 0 1.7-1l2.4 1 2-3.4z',
  search: 'M10.5 4a6.5 6.5 0 1 0 0 13 6.5 6.5 0 0 0 0-13zM15.5 15.5 20 20',
  plus: 'M12 5v14M5 12h14',
  send: 'M4 12 20 4l-4 16-4-6zM12 14l8-10',
  clip: 'M16.5 7.5 9 15a2 2 0 0 0 3 3l8-8a4 4 0 0 0-6-6l-8 8a6 6 0 0 0 8.5 8.5L20 15',
  mic: 'M12 3a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V6a3 3 0 0 0-3-3zM5 11a7 7 0 0 0 14 0M12 18v3',
  smile: 'M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM8.5 14a4 4 0 0 0 7 0M9 9.5h.01M15 9.5h.01',
  more: 'M5 12h.01M12 12h.01M19 12h.01',
  close: 'M6 6l12 12M18 6 6 18',
  reply: 'M10 8 4 13l6 5M4 13h10a6 6 0 0 1 6 6',
  forward: 'M14 8l6 5-6 5M20 13H10a6 6 0 0 0-6 6',
  pin: 'M9 4h6l-1 6 4 3v2H6v-2l4-3zM12 15v6',
  edit: 'M4 20h4L19 9l-4-4L4 16zM14 6l4 4',
  trash: 'M5 7h14M10 7V4h4v3M7 7l1 13h8l1-13',
  image: 'M4 5h16v14H4zM4 16l5-5 4 4 3-3 4 4M15 9h.01',
  lock: 'M7 11V8a5 5 0 0 1 10 0v3M5 11h14v10H5z',
  check: 'M5 12l5 5L20 7',
  poll: 'M5 20V10M12 20V4M19 20v-7',
  timer: 'M12 8v5l3 2M9 2h6M12 4a8 8 0 1 0 0 16 8 8 0 0 0 0-16z',
  back: 'M15 5l-7 7 7 7',
  window: 'M4 5h16v14H4zM4 9h16',
  play: 'M8 5v14l11-7z',
  pause: 'M7 5h3v14H7zM14 5h3v14h-3z',
  stop: 'M6 6h12v12H6z',
  download: 'M12 4v11M7 10l5 5 5-5M5 20h14',
  min: 'M6 12h12',
  max: 'M6 6h12v12H6z',
  user: 'M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 21a8 8 0 0 1 16 0',
  link: 'M10 14a4 4 0 0 0 6 0l3-3a4 4 0 0 0-6-6l-1 1M14 10a4 4 0 0 0-6 0l-3 3a4 4 0 0 0 6 6l1-1',
  wifi: 'M2 9a15 15 0 0 1 20 0M5 12.5a10 10 0 0 1 14 0M8.5 16a5 5 0 0 1 7 0M12 19.5h.01',
  copy: 'M9 9h11v11H9zM5 15H4V4h11v1',
  phone: 'M6.6 3.5 9.5 7 8 9.2a11 11 0 0 0 6.8 6.8L17 14.5l3.5 2.9-1.6 2.8C11 20.5 3.5 13 3.8 5.1z',
  screen: 'M3 4h18v12H3zM8 20h8M12 16v4',
  gif: 'M4 5h16v14H4zM10 10H8v4h2v-1.5M13 10v4M16 14v-4h2M16 12h1.5',
  eye: 'M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12zM12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z',
  comment: 'M4 5h16v11h-9l-5 4v-4H4z',
  heart: 'M12 20s-7-4.4-9-9a5 5 0 0 1 9-3 5 5 0 0 1 9 3c-2 4.6-9 9-9 9z',
  users: 'M9 11a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM2 21a7 7 0 0 1 14 0M16 3.5a4 4 0 0 1 0 7.5M18 14a7 7 0 0 1 4 7',
  info: 'M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM12 11v6M12 7.5h.01',
  megaphone: 'M4 10v4h3l7 4V6L7 10zM17 9a4 4 0 0 1 0 6',
};

export function Icon({ name, size = 20, label }: { name: keyof typeof PATHS | string; size?: number; label?: string }) {
  return (
    <svg class="icon" width={size} height={size} viewBox="0 0 24 24" aria-hidden={label ? undefined : 'true'} role={label ? 'img' : undefined} aria-label={label}>
      <path d={PATHS[name] ?? ''} />
    </svg>
  );
}

export function IconButton(p: { icon: string; label: string; onClick?: (e: MouseEvent) => void; active?: boolean; disabled?: boolean; size?: number; class?: string }) {
  return (
    <button type="button" class={`icon-btn ${p.active ? 'active' : ''} ${p.class ?? ''}`} aria-label={p.label} title={p.label} onClick={p.onClick} disabled={p.disabled}>
      <Icon name={p.icon} size={p.size ?? 20} />
    </button>
  );
}

export function Avatar({ id, name, src, size = 40 }: { id: string; name: string; src?: string | null; size?: number }) {
  const style = { width: `${size}px`, height: `${size}px`, fontSize: `${Math.round(size * 0.38)}px`, '--hue': String(hueFor(id)) };
  if (src && (src.startsWith('data:image/') || src.startsWith('blob:')))
    return <img class="avatar" style={style} src={src} alt="" />;
  return (
    <span class="avatar" style={style} aria-hidden="true">
      {id === 'saved' ? <Icon name="saved" size={Math.round(size * 0.5)} /> : initials(name)}
    </span>
  );
}

export function Spinner({ label }: { label?: string }) {
  return <span class="spinner" role="progressbar" aria-label={label ?? 'Working'} />;
}

export function Modal(p: { title: string; onClose: () => void; children: ComponentChildren; wide?: boolean; footer?: ComponentChildren }) {
  const ref = useRef<HTMLDivElement>(null);
  const close = useRef(p.onClose);
  close.current = p.onClose;
  // A layout effect runs in the same task that puts the dialog in the page: once the
  // dialog can be seen, it has the focus and Escape closes it. A plain effect waits for
  // the next frame, and a key pressed before that was lost.
  useLayoutEffect(() => {
    const prev = document.activeElement as HTMLElement | null;
    const first = ref.current?.querySelector<HTMLElement>('input, textarea, select, button:not(.modal-close)');
    first?.focus();
    // Escape closes the topmost dialog also while the focus is outside it: before the
    // dialog took it, or after a click on its text gave it to the page.
    const onEscape = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      const open = document.querySelectorAll('.modal-backdrop');
      if (open[open.length - 1] !== ref.current?.parentElement) return;
      e.preventDefault();
      close.current();
    };
    document.addEventListener('keydown', onEscape);
    return () => {
      document.removeEventListener('keydown', onEscape);
      prev?.focus?.();
    };
  }, []);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      p.onClose();
    } else if (e.key === 'Tab' && ref.current) {
      // Tab stays inside the dialog.
      const all = [...ref.current.querySelectorAll<HTMLElement>('button, input, textarea, select, a[href], [tabindex="0"]')].filter((el) => !(el as HTMLButtonElement).disabled && el.offsetParent !== null);
      if (all.length === 0) return;
      const first = all[0];
      const last = all[all.length - 1];
      if (e.shiftKey && document.activeElement === first) (e.preventDefault(), last.focus());
      else if (!e.shiftKey && document.activeElement === last) (e.preventDefault(), first.focus());
    }
  };
  return (
    <div class="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && p.onClose()}>
      <div class={`modal ${p.wide ? 'wide' : ''}`} role="dialog" aria-modal="true" aria-label={p.title} ref={ref} onKeyDown={onKey}>
        <header class="modal-head">
          <h2>{p.title}</h2>
          <IconButton icon="close" label="Close" class="modal-close" onClick={p.onClose} />
        </header>
        <div class="modal-body">{p.children}</div>
        {p.footer && <footer class="modal-foot">{p.footer}</footer>}
      </div>
    </div>
  );
}

export function Field(p: { label: string; hint?: string; children: ComponentChildren; error?: string | null }) {
  return (
    <label class="field">
      <span class="field-label">{p.label}</span>
      {p.children}
      {p.hint && !p.error && <span class="field-hint">{p.hint}</span>}
      {p.error && <span class="field-error" role="alert">{p.error}</span>}
    </label>
  );
}

export function Toggle(p: { checked: boolean; onChange: (v: boolean) => void; label: string; disabled?: boolean }) {
  return (
    <label class="toggle">
      <input type="checkbox" role="switch" checked={p.checked} disabled={p.disabled} onChange={(e) => p.onChange((e.target as HTMLInputElement).checked)} />
      <span class="toggle-track" aria-hidden="true" />
      <span>{p.label}</span>
    </label>
  );
}

export function ErrorLine({ text }: { text: string | null }) {
  return text ? <p class="error-line" role="alert">{pageText(text)}</p> : null;
}

export type InputEvent = JSX.TargetedEvent<HTMLInputElement | HTMLTextAreaElement, Event>;
export const val = (e: Event) => (e.target as HTMLInputElement).value;

/** The window's own title bar: the windows have no frame of the system's. */
export function TitleBar({ title, onMinimize, onMaximize, onClose, onDrag }: { title: string; onMinimize: () => void; onMaximize: () => void; onClose: () => void; onDrag: () => void }) {
  return (
    <div class="titlebar" onMouseDown={(e) => e.button === 0 && e.target === e.currentTarget && onDrag()} onDblClick={(e) => e.target === e.currentTarget && onMaximize()}>
      <span class="titlebar-title">{title}</span>
      <div class="titlebar-buttons">
        <IconButton icon="min" size={14} label="Minimise" onClick={onMinimize} />
        <IconButton icon="max" size={12} label="Maximise" onClick={onMaximize} />
        <IconButton icon="close" size={14} label="Close window" class="danger" onClick={onClose} />
      </div>
    </div>
  );
}

/** One action of a form at a time: busy while it runs, the back end's text when it fails. */
export function useRun() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async (f: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await f();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, setError, run };
}

/** Shrinks a picture to a small square JPEG data address for the avatar. */
export async function avatarFromFile(f: File): Promise<string> {
  const url = URL.createObjectURL(f);
  try {
    const img = new Image();
    img.src = url;
    await img.decode();
    const side = Math.min(img.naturalWidth, img.naturalHeight);
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 256;
    const ctx = canvas.getContext('2d')!;
    ctx.drawImage(img, (img.naturalWidth - side) / 2, (img.naturalHeight - side) / 2, side, side, 0, 0, 256, 256);
    return canvas.toDataURL('image/jpeg', 0.85);
  } finally {
    URL.revokeObjectURL(url);
  }
}
