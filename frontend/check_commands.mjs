// Holds the page's command calls against the program's command table (src/commands.json,
// written by `Mavo --headless --print-commands`): every invoke() of src/bridge.ts and every
// handler of the development back end must name a command the table has, with keys it reads.
import ts from 'typescript';
import { readFileSync } from 'node:fs';
import { join, relative, resolve, sep } from 'node:path';

/** name → { mode, args: Map key → { type, required } } */
export function loadTable(file) {
  const table = new Map();
  for (const c of JSON.parse(readFileSync(file, 'utf8'))) {
    table.set(c.name, { mode: c.mode, args: new Map(c.args.map((a) => [a.key, { type: a.type, required: a.required }])) });
  }
  return table;
}

function compilerOptions(root) {
  const config = ts.readConfigFile(join(root, 'tsconfig.json'), ts.sys.readFile);
  if (config.error) throw new Error(ts.flattenDiagnosticMessageText(config.error.messageText, '\n'));
  return ts.parseJsonConfigFileContent(config.config, ts.sys, root);
}

// `extra` adds sources by path (relative to root) without writing them, for tests.
function makeProgram(root, extra) {
  root = resolve(root);
  const parsed = compilerOptions(root);
  const src = join(root, 'src') + sep;
  const virtual = new Map(Object.entries(extra).map(([p, text]) => [resolve(root, p), text]));
  const names = [...new Set([...parsed.fileNames.filter((f) => resolve(f).startsWith(src)), ...virtual.keys()])];
  const host = ts.createCompilerHost(parsed.options);
  const { getSourceFile, fileExists, readFile } = host;
  host.getSourceFile = (name, lang, ...rest) =>
    virtual.has(resolve(name)) ? ts.createSourceFile(name, virtual.get(resolve(name)), lang, true) : getSourceFile.call(host, name, lang, ...rest);
  host.fileExists = (name) => virtual.has(resolve(name)) || fileExists.call(host, name);
  host.readFile = (name) => (virtual.has(resolve(name)) ? virtual.get(resolve(name)) : readFile.call(host, name));
  return ts.createProgram(names, parsed.options, host);
}

const propName = (n) => (n && (ts.isIdentifier(n) || ts.isStringLiteralLike(n) || ts.isNumericLiteral(n)) ? n.text : null);

/**
 * Returns { problems: [{ file, line, message }], called: Set of names the production page
 * invokes, unused: table names it never invokes, unwrapped: [{ name, file, line, member }]
 * for wrappers (api.x, mediaApi.y) that no other page code uses, unreached: table names
 * that no page code reaches, neither by its own invoke() nor through a wrapper it uses }.
 */
export function checkCommands(root, { table = loadTable(join(root, 'src', 'commands.json')), extra = {} } = {}) {
  root = resolve(root);
  const program = makeProgram(root, extra);
  const checker = program.getTypeChecker();
  const src = join(root, 'src') + sep;
  const bridge = resolve(root, 'src', 'bridge.ts');
  const problems = [];
  const called = new Set();
  const wrappers = []; // { name, node: the wrapper's PropertyAssignment }
  const direct = new Set(); // names invoked outside any wrapper
  const used = new Set(); // declarations that page code reaches by a property access

  const where = (node) => {
    const sf = node.getSourceFile();
    return { file: relative(root, sf.fileName), line: sf.getLineAndCharacterOfPosition(node.getStart(sf)).line + 1 };
  };
  const report = (node, message) => {
    problems.push({ ...where(node), message });
  };

  const resolved = (node) => {
    let s = checker.getSymbolAtLocation(node);
    if (s && s.flags & ts.SymbolFlags.Alias) s = checker.getAliasedSymbol(s);
    return s;
  };
  const isBridgeInvoke = (callee) =>
    ts.isIdentifier(callee) &&
    (resolved(callee)?.declarations ?? []).some(
      (d) => ts.isFunctionDeclaration(d) && d.name?.text === 'invoke' && resolve(d.getSourceFile().fileName) === bridge,
    );

  // The keys an argument object carries, each with the node to point at; null when unknown.
  const keysOfType = (type, node) => {
    if (type.flags & (ts.TypeFlags.Any | ts.TypeFlags.Unknown) || checker.getIndexInfosOfType(type).length) return null;
    return checker.getPropertiesOfType(type).map((s) => ({ key: s.name, node }));
  };
  const keysOf = (expr) => {
    if (!ts.isObjectLiteralExpression(expr)) return keysOfType(checker.getTypeAtLocation(expr), expr);
    const keys = [];
    for (const p of expr.properties) {
      if (ts.isSpreadAssignment(p)) {
        const inner = keysOfType(checker.getTypeAtLocation(p.expression), p);
        if (!inner) return null;
        keys.push(...inner);
      } else {
        const k = propName(p.name);
        if (k === null) return null;
        keys.push({ key: k, node: p });
      }
    }
    return keys;
  };

  // A call of `name` with `args`: the name and every key must be in the table; a full call
  // must also carry every required key.
  const checkCall = (node, nameNode, argsNode, full) => {
    if (!nameNode || !ts.isStringLiteralLike(nameNode)) return report(node, 'the command name is not a string literal');
    const name = nameNode.text;
    if (name.startsWith('plugin:')) return null; // the shell's own commands, outside the table
    const entry = table.get(name);
    if (!entry) return report(nameNode, `no command "${name}" in the command table`), name;
    const keys = argsNode ? keysOf(argsNode) : [];
    if (!keys) return report(argsNode, `the arguments of "${name}" have no keys known at build time`), name;
    for (const { key, node: at } of keys) {
      if (!entry.args.has(key)) report(at, `command "${name}" has no argument "${key}" (it takes: ${[...entry.args.keys()].join(', ') || 'none'})`);
    }
    if (full) {
      const given = new Set(keys.map((k) => k.key));
      for (const [key, a] of entry.args) if (a.required && !given.has(key)) report(argsNode ?? node, `command "${name}" needs the argument "${key}"`);
    }
    return name;
  };

  // The development back end: `const h: Record<string, Handler> = { name: (a) => … a.key … }`.
  const isHandlerTable = (decl) => {
    const t = decl.type;
    return !!t && ts.isTypeReferenceNode(t) && t.typeName.getText() === 'Record' && t.typeArguments?.[1]?.getText() === 'Handler';
  };
  const handlerTables = new Set();
  const checkHandler = (name, fn) => {
    const entry = table.get(name);
    if (!entry || !(ts.isArrowFunction(fn) || ts.isFunctionExpression(fn)) || !fn.parameters.length) return;
    const param = fn.parameters[0].name;
    const read = [];
    if (ts.isObjectBindingPattern(param)) {
      for (const el of param.elements) read.push({ key: propName(el.propertyName ?? el.name), node: el });
    } else if (ts.isIdentifier(param)) {
      const self = checker.getSymbolAtLocation(param);
      const visit = (n) => {
        if ((ts.isPropertyAccessExpression(n) || ts.isElementAccessExpression(n)) && ts.isIdentifier(n.expression) && checker.getSymbolAtLocation(n.expression) === self) {
          read.push({ key: ts.isPropertyAccessExpression(n) ? n.name.text : propName(n.argumentExpression), node: n });
        }
        ts.forEachChild(n, visit);
      };
      visit(fn.body);
    }
    for (const { key, node } of read) {
      if (key !== null && !entry.args.has(key)) report(node, `command "${name}" has no argument "${key}" (it takes: ${[...entry.args.keys()].join(', ') || 'none'})`);
    }
  };

  const pageFiles = program.getSourceFiles().filter((sf) => !sf.isDeclarationFile && resolve(sf.fileName).startsWith(src));
  for (const sf of pageFiles) {
    const dev = resolve(sf.fileName).startsWith(join(src, 'dev') + sep);
    const visit = (node) => {
      if (ts.isCallExpression(node) && isBridgeInvoke(node.expression)) {
        const name = checkCall(node, node.arguments[0], node.arguments[1], true);
        if (name && !dev) {
          called.add(name);
          // The wrapper that makes this call: `member: (…) => invoke(…)` in an object.
          let up = node.parent;
          while (up && !ts.isPropertyAssignment(up) && !ts.isSourceFile(up)) up = up.parent;
          if (up && ts.isPropertyAssignment(up) && ts.isObjectLiteralExpression(up.parent)) {
            wrappers.push({ name, node: up });
          } else {
            direct.add(name);
          }
        }
      } else if (dev && ts.isVariableDeclaration(node) && isHandlerTable(node) && node.initializer && ts.isObjectLiteralExpression(node.initializer)) {
        handlerTables.add(checker.getSymbolAtLocation(node.name));
        for (const p of node.initializer.properties) {
          const name = propName(p.name);
          if (name === null) report(p, 'a handler of the development back end has no literal name');
          else if (!table.has(name)) report(p.name, `no command "${name}" in the command table (development back end)`);
          else if (ts.isPropertyAssignment(p)) checkHandler(name, p.initializer);
        }
      } else if (dev && ts.isCallExpression(node) && ts.isPropertyAccessExpression(node.expression) && handlerTables.has(checker.getSymbolAtLocation(node.expression.expression))) {
        // One handler calling another: h.chat_send({ … })
        const name = node.expression.name.text;
        if (!table.has(name)) report(node.expression.name, `no command "${name}" in the command table (development back end)`);
      }
      if (!dev && ts.isPropertyAccessExpression(node)) {
        const s = checker.getSymbolAtLocation(node.name);
        for (const d of s?.declarations ?? []) used.add(d);
      }
      ts.forEachChild(node, visit);
    };
    visit(sf);
  }

  const unused = [...table.keys()].filter((n) => !called.has(n)).sort();
  const reached = new Set([...direct, ...wrappers.filter((w) => used.has(w.node)).map((w) => w.name)]);
  const unreached = [...table.keys()].filter((n) => !reached.has(n)).sort();
  const unwrapped = wrappers
    .filter((w) => !used.has(w.node))
    .map((w) => ({ name: w.name, member: w.node.name.getText(), ...where(w.node) }))
    .sort((a, b) => a.name.localeCompare(b.name));
  problems.sort((a, b) => a.file.localeCompare(b.file) || a.line - b.line);
  return { problems, called, unused, unwrapped, unreached };
}
