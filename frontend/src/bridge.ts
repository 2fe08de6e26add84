// The one place that knows how the program carries calls and events between the page and
// the back end. The program injects `window.__MAVO__` into its own pages before their
// scripts run; the development build installs a mock with the same shape.

export type Unlisten = () => void;

export interface Bridge {
  /** Resolves with the command's JSON answer; rejects with the back end's error text. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Calls `handler` with each payload of `event`; returns a function that stops it. */
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  /** The label of the window that shows this page: "main", "notif" or "chat-…". */
  label?: string;
}

declare global {
  interface Window {
    __MAVO__?: Bridge;
  }
}

let bridge: Bridge | null = null;

export function setBridge(b: Bridge | null): void {
  bridge = b;
}

function current(): Bridge {
  if (bridge) return bridge;
  const injected = typeof window !== 'undefined' ? window.__MAVO__ : undefined;
  if (!injected) throw new Error('the program did not provide its IPC bridge');
  bridge = injected;
  return bridge;
}

/** Error texts reach the person unchanged; anything that is not a text is written out. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await current().invoke(cmd, args)) as T;
  } catch (e) {
    throw new CommandError(cmd, errorText(e));
  }
}

/** Without a bridge nothing can arrive; the missing bridge shows through invoke's error. */
export function listen<T>(event: string, handler: (payload: T) => void): Unlisten {
  let b: Bridge;
  try {
    b = current();
  } catch {
    return () => undefined;
  }
  return b.listen(event, handler as (p: unknown) => void);
}

/** The window's label: from the bridge, else from the page address's "window" parameter. */
export function windowLabel(): string {
  try {
    const label = current().label;
    if (label) return label;
  } catch {
    /* no bridge: the address may still say */
  }
  const fromQuery = typeof location !== 'undefined' ? new URLSearchParams(location.search).get('window') : null;
  return fromQuery || 'main';
}

/** A rejected command: `message` is exactly the back end's text. */
export class CommandError extends Error {
  constructor(
    readonly command: string,
    message: string,
  ) {
    super(message);
    this.name = 'CommandError';
  }
}
