// A tiny static server on 127.0.0.1 for the browser tests: the built page, the harness pages and
// the fixture files that the fake shell's path conversion points at.
import { createServer } from 'node:http';
import { createReadStream, statSync } from 'node:fs';
import { extname, join, resolve, sep } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.webp': 'image/webp',
  '.svg': 'image/svg+xml',
  '.pdf': 'application/pdf',
};

// Resolves a request path inside a root; anything that escapes it is refused.
function inside(root, rel) {
  const base = resolve(root);
  const full = resolve(join(base, rel));
  return full === base || full.startsWith(base + sep) ? full : null;
}

export function startServer({ pageRoot, harnessRoot, fixtureRoot }) {
  const mounts = [
    ['/harness/', harnessRoot],
    ['/fs/', fixtureRoot],
    ['/', pageRoot],
  ];
  const server = createServer((req, res) => {
    let path;
    try {
      path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    } catch {
      res.writeHead(400).end();
      return;
    }
    const mount = mounts.find(([prefix, root]) => root && path.startsWith(prefix));
    if (!mount) {
      res.writeHead(404).end();
      return;
    }
    // Fixture addresses carry absolute paths; only files below the fixture folder are served.
    let file =
      mount[0] === '/fs/'
        ? inside(fixtureRoot, resolve('/', path.slice(mount[0].length)).slice(resolve(fixtureRoot).length))
        : inside(mount[1], path.slice(mount[0].length) || 'index.html');
    if (mount[0] === '/fs/' && !resolve('/', path.slice(4)).startsWith(resolve(fixtureRoot) + sep)) file = null;
    try {
      if (file && statSync(file).isDirectory()) file = join(file, 'index.html');
      const st = file ? statSync(file) : null;
      if (!st || !st.isFile()) throw new Error('missing');
      res.writeHead(200, {
        'content-type': TYPES[extname(file)] ?? 'application/octet-stream',
        'content-length': st.size,
        'cache-control': 'no-store',
      });
      createReadStream(file).pipe(res);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolveStart) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolveStart({ url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}
