// Builds the page into dist/ (production), dev-dist/ (with the mock back end) or runs the
// unit tests. Everything comes from node_modules: no network at build time.
import * as esbuild from 'esbuild';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkCommands } from './check_commands.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const unusedOnly = process.argv.includes('--unused-commands');
const mode = process.argv.includes('--test') || process.argv.includes('--screens') ? 'test' : process.argv.includes('--dev') ? 'dev' : 'prod';
const outArg = process.argv.indexOf('--out');
const outDir = outArg > 0 ? process.argv[outArg + 1] : null;

const page = (title, script, style) => `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>${title}</title>
<link rel="stylesheet" href="/${style}">
<script type="module" src="/${script}"></script>
</head>
<body>
<div id="app"></div>
</body>
</html>
`;

async function bundle(outdir, entries, dev) {
  const result = await esbuild.build({
    absWorkingDir: here,
    entryPoints: entries,
    outdir,
    bundle: true,
    format: 'esm',
    target: ['es2022', 'safari16'],
    minify: !dev,
    sourcemap: dev ? 'inline' : false,
    // Stable names: the program embeds whatever dist/ holds, and a rebuild leaves no stale files.
    entryNames: 'assets/[name]',
    assetNames: 'assets/[name]-[hash]',
    jsx: 'automatic',
    jsxImportSource: 'preact',
    metafile: true,
    legalComments: 'none',
    logLevel: 'warning',
  });
  const outputs = {};
  for (const [file, info] of Object.entries(result.metafile.outputs)) {
    if (!info.entryPoint) continue;
    const name = info.entryPoint.replace(/^.*\//, '').replace(/\.tsx?$/, '');
    outputs[name] = { js: relative(outdir, file), css: info.cssBundle ? relative(outdir, info.cssBundle) : null };
  }
  return outputs;
}

// Writes the whole tree beside the target and swaps it in, so the asset generator never
// sees half a build (two presets may build at the same time).
async function buildTree(target, dev) {
  const tmp = `${target}.tmp-${process.pid}`;
  rmSync(tmp, { recursive: true, force: true });
  const main = dev ? 'src/dev/main.tsx' : 'src/main.tsx';
  const out = await bundle(tmp, [main, 'src/notif.tsx'], dev);
  writeFileSync(join(tmp, 'index.html'), page('Mavo', out.main.js, out.main.css));
  writeFileSync(join(tmp, 'notif.html'), page('Mavo notifications', out.notif.js, out.notif.css));
  rmSync(target, { recursive: true, force: true });
  renameSync(tmp, target);
}

function typecheck() {
  const tsc = join(here, 'node_modules', 'typescript', 'bin', 'tsc');
  const r = spawnSync(process.execPath, [tsc, '--noEmit', '-p', here], { stdio: 'inherit' });
  if (r.status !== 0) process.exit(r.status ?? 1);
}

async function runTests() {
  if (!process.argv.includes('--screens')) typecheck();
  // Beside the sources, so that the tests can reach node_modules; one folder per run.
  const out = mkdtempSync(join(here, '.test-out-'));
  // The screens (a browser per screen) are slow: `--test` leaves them out, `--screens` runs them alone.
  const screens = process.argv.includes('--screens');
  const tests = readdirSync(join(here, 'tests'))
    .filter((f) => f.endsWith('.test.ts') || f.endsWith('.test.tsx'))
    .filter((f) => (f === 'screens.test.ts') === screens);
  await esbuild.build({
    absWorkingDir: here,
    entryPoints: tests.map((t) => join('tests', t)),
    outdir: out,
    outExtension: { '.js': '.mjs' },
    bundle: true,
    format: 'esm',
    platform: 'node',
    target: 'node20',
    jsx: 'automatic',
    jsxImportSource: 'preact',
    external: ['esbuild'],
    logLevel: 'warning',
  });
  const files = readdirSync(out).filter((f) => f.endsWith('.mjs')).map((f) => join(out, f));
  const r = spawnSync(process.execPath, ['--test', ...files], { stdio: 'inherit', env: { ...process.env, MAVO_FRONTEND_DIR: here } });
  rmSync(out, { recursive: true, force: true });
  process.exit(r.status ?? 1);
}

// Every command the page, its wrappers and the development back end call must be in the
// program's table (src/commands.json) with the keys they pass; a mismatch fails the build.
// MAVO_COMMAND_CHECK=warn (scripts/commands-json, while it builds the program that writes
// a new table) reports without failing.
function commandCheck() {
  const lenient = process.env.MAVO_COMMAND_CHECK === 'warn';
  if (lenient && !existsSync(join(here, 'src', 'commands.json'))) {
    console.warn('frontend: no src/commands.json yet; the calls are not checked');
    return;
  }
  const { problems, unused, unwrapped, unreached } = checkCommands(here);
  if (unusedOnly) {
    console.log(`Commands in the table that the page never calls (${unused.length}):`);
    for (const n of unused) console.log(`  ${n}`);
    console.log(`Commands the page wraps but no other page code uses (${unwrapped.length}):`);
    for (const w of unwrapped) console.log(`  ${w.name}  (${w.file}:${w.line} ${w.member})`);
    // Each left on purpose, with why, in src/plumbing.json (held by tests/commands.test.ts).
    const plumbing = JSON.parse(readFileSync(join(here, 'src', 'plumbing.json'), 'utf8'));
    console.log(`Commands no screen reaches (${unreached.length}):`);
    for (const n of unreached) console.log(`  ${n}: ${plumbing[n] ?? 'NOT LISTED in src/plumbing.json'}`);
  }
  for (const p of problems) console.error(`${p.file}:${p.line}: ${p.message}`);
  if (problems.length) {
    console.error(`frontend: ${problems.length} call(s) do not match the command table (src/commands.json)`);
    if (!lenient) process.exit(1);
  }
  if (!unusedOnly && unused.length) {
    console.log(`frontend: ${unused.length} commands in the table are not called by the page (node build.mjs --unused-commands)`);
  }
}

commandCheck();
if (unusedOnly) {
  process.exit(0);
} else if (mode === 'test') {
  await runTests();
} else {
  const target = outDir ?? join(here, mode === 'dev' ? 'dev-dist' : 'dist');
  await buildTree(target, mode === 'dev');
  if (!existsSync(join(target, 'index.html'))) process.exit(1);
  console.log(`frontend: built ${relative(here, target) || target}`);
}
