// Pure rules of the bot pages: the monthly-users figure, the command list a bot keeps on
// the relay as JSON text, and its web-app address.

/** "No monthly users yet", "1 monthly user", "4,210 monthly users", "12.5K monthly users", "3.1M monthly users". */
export function mauText(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return 'No monthly users yet';
  if (n === 1) return '1 monthly user';
  return `${compactCount(n)} monthly users`;
}

function compactCount(n: number): string {
  const one = (x: number) => (Math.floor(x * 10) / 10).toFixed(1).replace(/\.0$/, '');
  if (n < 10_000) return Math.floor(n).toLocaleString('en-US');
  if (n < 1_000_000) return `${one(n / 1000)}K`;
  if (n < 1_000_000_000) return `${one(n / 1_000_000)}M`;
  return `${one(n / 1_000_000_000)}B`;
}

export type CommandRow = { command: string; description: string };

const COMMAND_RULE = /^[a-z0-9_]{1,32}$/;

/** The list as the relay gives it back, for editing; blank rows are left to the editor. */
export function commandRows(list: [string, string][]): CommandRow[] {
  return list.map(([command, description]) => ({ command, description }));
}

/** The command list as the text "bot_update" stores, or the reason it cannot be stored. */
export function commandsJson(rows: CommandRow[]): { json: string } | { error: string } {
  const pairs: [string, string][] = [];
  const seen = new Set<string>();
  for (const r of rows) {
    const command = r.command.trim().replace(/^\//, '');
    const description = r.description.trim();
    if (!command && !description) continue;
    if (!COMMAND_RULE.test(command)) return { error: `“/${command}”: a command is 1 to 32 lowercase letters, digits or _` };
    if (!description) return { error: `/${command} needs a description` };
    if (seen.has(command)) return { error: `/${command} is listed twice` };
    seen.add(command);
    pairs.push([command, description]);
  }
  return { json: JSON.stringify(pairs) };
}

/** A web-app address must be https (or empty, which takes the web app away); null when fine. */
export function webAppError(url: string): string | null {
  const u = url.trim();
  if (!u) return null;
  try {
    const parsed = new URL(u);
    return parsed.protocol === 'https:' && parsed.hostname ? null : 'The web app’s address starts with https://';
  } catch {
    return 'That is not a web address';
  }
}
