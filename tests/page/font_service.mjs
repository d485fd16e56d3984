// A stand-in for the public web-font service the page links to, answered inside Playwright's request
// router from the font files of the @fontsource packages, so the pictures show the players' fonts and
// nothing leaves the machine.
//
//   import { routeFontService } from './font_service.mjs';
//   await routeFontService(context);   // before the page opens
//
// The style-sheet host answers /css2 like the service: one @font-face per family, weight and script
// subset asked for, with the asked font display; an unknown family, axis or weight is a 400, as there.
// The file host serves those faces' woff2 files with the CORS header the page's anonymous mode needs.

import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { createRequire } from 'node:module';

export const CSS_HOST = 'fonts.googleapis.com';
export const FILE_HOST = 'fonts.gstatic.com';

const require = createRequire(import.meta.url);

// Family name as the page asks for it -> the package holding its faces.
const FAMILIES = {
  Oswald: '@fontsource/oswald',
  'JetBrains Mono': '@fontsource/jetbrains-mono',
};

function packageDir(name) {
  return path.dirname(require.resolve(`${name}/package.json`));
}

// The package's own style sheet for one upright weight, its file addresses moved to the file host.
function faces(family, weight, display) {
  const pkg = FAMILIES[family];
  const dir = packageDir(pkg);
  let css;
  try {
    css = readFileSync(path.join(dir, `${weight}.css`), 'utf8');
  } catch {
    return null;
  }
  const slug = path.basename(pkg);
  return css
    .replace(/font-display:\s*[a-z]+/g, `font-display: ${display}`)
    // The woff fallbacks are dropped: every browser the launcher runs in reads woff2.
    .replace(/src:[^;]*url\(\.\/files\/([^)]+\.woff2)\)[^;]*;/g, `src: url(https://${FILE_HOST}/s/${slug}/$1) format('woff2');`);
}

// Builds the answer to a css2 request: the style sheet, or null for a request the service refuses.
export function fontStyleSheet(url) {
  const display = url.searchParams.get('display') ?? 'auto';
  if (!/^(auto|block|swap|fallback|optional)$/.test(display)) return null;
  const families = url.searchParams.getAll('family');
  if (families.length === 0) return null;
  const parts = [];
  for (const spec of families) {
    const m = /^([^:]+)(?::wght@(\d+(?:;\d+)*))?$/.exec(spec);
    if (!m || !Object.hasOwn(FAMILIES, m[1])) return null;
    for (const weight of (m[2] ?? '400').split(';')) {
      const css = faces(m[1], weight, display);
      if (css === null) return null;
      parts.push(css);
    }
  }
  return parts.join('\n');
}

// Serves https://FILE_HOST/s/<package>/<file>.woff2 from that package's files folder, nothing else.
async function fontFile(url) {
  const m = /^\/s\/([a-z0-9-]+)\/([a-z0-9-]+\.woff2)$/.exec(url.pathname);
  const pkg = m && Object.values(FAMILIES).find((name) => path.basename(name) === m[1]);
  if (!pkg) return null;
  try {
    return await readFile(path.join(packageDir(pkg), 'files', m[2]));
  } catch {
    return null;
  }
}

// Answers both hosts of the font service in the given browser context; other requests go on to the
// context's next route.
export async function routeFontService(context) {
  const cors = { 'Access-Control-Allow-Origin': '*' };
  await context.route(`https://${CSS_HOST}/**`, (route) => {
    const url = new URL(route.request().url());
    const css = url.pathname === '/css2' ? fontStyleSheet(url) : null;
    if (css === null) return route.fulfill({ status: 400, headers: cors, contentType: 'text/plain', body: 'bad request' });
    return route.fulfill({ status: 200, headers: cors, contentType: 'text/css; charset=utf-8', body: css });
  });
  await context.route(`https://${FILE_HOST}/**`, async (route) => {
    const body = await fontFile(new URL(route.request().url()));
    if (body === null) return route.fulfill({ status: 404, headers: cors, body: '' });
    return route.fulfill({ status: 200, headers: cors, contentType: 'font/woff2', body });
  });
}
