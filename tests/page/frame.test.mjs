// The page's frame: document, preview replies, views, overlays, the click delegate, window controls, links.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, runPage } from './harness.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

const withPage = (options, fn) => runPage(env, options, fn);

const classOn = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.classList.contains('on')));
const shown = (page, id) => page.$eval('#' + id, (e) => getComputedStyle(e).display !== 'none');

describe('document', () => {
  test('regions, ids, fixed texts and head follow the layout in document order', async () => {
    await withPage({}, async ({ page }) => {
      // The document as written, before any script has touched it.
      const doc = await page.evaluate(async () => {
        const html = await (await fetch('/index.html')).text();
        const document = new DOMParser().parseFromString(html, 'text/html');
        const win = document.querySelector('body > .win');
        return {
          lang: document.documentElement.getAttribute('lang'),
          title: document.title,
          charset: document.querySelector('meta[charset]').getAttribute('charset'),
          viewport: document.querySelector('meta[name=viewport]').content,
          regions: [...win.children].map((e) => e.id || e.className),
          bar: [...document.querySelector('.bar').children].map((e) => e.id || e.className),
          lastBodyChild: document.body.lastElementChild.outerHTML,
          links: [...document.head.querySelectorAll('link')].map((l) => ({
            rel: l.rel, href: l.getAttribute('href'), crossorigin: l.getAttribute('crossorigin'),
          })),
          dragRegions: [...document.querySelectorAll('[data-drag-region]')].map((e) => [e.className, e.getAttribute('data-drag-region')]),
          navs: [...document.querySelectorAll('.nav')].map((e) => e.dataset.view),
          views: [...document.querySelectorAll('.view')].map((e) => e.id),
          langs: [...document.querySelectorAll('.langsw button')].map((b) => [b.textContent, b.dataset.l]),
          fixed: {
            av: document.querySelector('.acct .av').textContent,
            nm: document.querySelector('.acct .nm').textContent,
            min: [document.getElementById('btnMin').textContent, document.getElementById('btnMin').title],
            close: [document.getElementById('btnClose').textContent, document.getElementById('btnClose').title],
            opt: [document.getElementById('btnOpt').textContent, document.getElementById('btnOpt').title],
            logo: [document.querySelector('.emblem img.logo').getAttribute('src'), document.querySelector('.emblem img.logo').alt],
            h1: document.querySelector('.emblem h1').textContent,
            pcTot: document.getElementById('pcTot').textContent,
            setFields: ['setPath', 'setVer', 'setDemoPath', 'setDemoVer'].map((id) => document.getElementById(id).textContent),
          },
          overlays: [...document.querySelectorAll('.ovl')].map((e) => e.id),
          filled: ['socrow', 'hero', 'feedlist', 'rmimg', 'commgrid', 'supwrap', 'pmCard', 'annText']
            .filter((id) => document.getElementById(id).childNodes.length > 0),
          hiddenByStyle: ['ann', 'demoBanner', 'demoSetSection'].map((id) => document.getElementById(id).style.display),
          onAtStart: [...document.querySelectorAll('.on')].map((e) => e.id || e.dataset.view || e.dataset.l),
          ledOff: document.getElementById('srvLed').classList.contains('off'),
          feedbtn: document.querySelector('.feed .feedbtn').dataset.link,
        };
      });
      assert.equal(doc.lang, 'uk');
      assert.equal(doc.title, 'Varnhold');
      assert.equal(doc.charset, 'UTF-8');
      assert.equal(doc.viewport, 'width=device-width, initial-scale=1');
      assert.deepEqual(doc.regions, ['bar', 'ann', 'demoBanner', 'main', 'foot', 'ovlSet', 'ovlLaunch', 'ovlPost']);
      assert.deepEqual(doc.bar, ['btnSettings', 'dragspace', 'online', 'divv', 'acct', 'langsw', 'wctl']);
      assert.equal(doc.lastBodyChild, '<script src="./main.js"></script>');
      assert.equal(doc.links.length, 4);
      assert.deepEqual(doc.links.slice(0, 2).map((l) => [l.rel, l.crossorigin]), [['preconnect', null], ['preconnect', '']]);
      const fonts = new URL(doc.links[2].href);
      assert.deepEqual(fonts.searchParams.getAll('family'), ['Oswald:wght@300;400;500;600;700', 'JetBrains Mono:wght@400;500;700']);
      assert.equal(fonts.searchParams.get('display'), 'swap');
      assert.equal(new URL(doc.links[0].href).host, fonts.host);
      assert.deepEqual([doc.links[3].rel, doc.links[3].href], ['stylesheet', './styles.css']);
      assert.deepEqual(doc.dragRegions, [['dragspace', '']]);
      assert.deepEqual(doc.navs, ['home', 'roadmap', 'community', 'support']);
      assert.deepEqual(doc.views, ['view-home', 'view-roadmap', 'view-community', 'view-support']);
      assert.deepEqual(doc.langs, [['UA', 'uk'], ['EN', 'en']]);
      assert.deepEqual(doc.fixed, {
        av: 'OP',
        nm: 'ОПЕРАТОР',
        min: ['—', 'Згорнути'],
        close: ['✕', 'Закрити'],
        opt: ['▾', 'Параметри'],
        logo: ['./assets/logo.png', 'Varnhold'],
        h1: 'Varnhold',
        pcTot: '100%',
        setFields: ['—', '—', '—', '—'],
      });
      assert.deepEqual(doc.overlays, ['ovlSet', 'ovlLaunch', 'ovlPost']);
      assert.deepEqual(doc.filled, [], 'the containers the script fills start empty');
      assert.deepEqual(doc.hiddenByStyle, ['none', 'none', 'none']);
      assert.deepEqual(doc.onAtStart, ['uk', 'home', 'view-home'], 'only the UA button, the home item and the home view carry on');
      assert.equal(doc.ledOff, false);
      assert.equal(doc.feedbtn, 'telegram');
    });
  });

  test('the emblem is a 220x220 picture that loads', async () => {
    await withPage({}, async ({ page }) => {
      const size = await page.$eval('img.logo', async (img) => {
        if (!img.complete) await new Promise((r) => img.addEventListener('load', r, { once: true }));
        return [img.naturalWidth, img.naturalHeight];
      });
      assert.deepEqual(size, [220, 220]);
    });
  });
});

describe('browser preview (no bridge)', () => {
  test('fixed replies answer every command by name, each resolved at once', async () => {
    await withPage({}, async ({ page }) => {
      const replies = await page.evaluate(async () => {
        const names = ['get_state', 'check_update', 'check_demo', 'download_demo', 'launch_demo', 'open_demo_install_dir',
          'get_feed', 'heartbeat', 'get_social', 'get_announce', 'launch_game', 'open_url', 'no_such_command'];
        const out = {};
        for (const n of names) out[n] = await invoke(n, { ignored: true });
        const a = await invoke('get_state');
        a.install_dir = 'changed';
        out.fresh = (await invoke('get_state')).install_dir;
        out.bridge = BRIDGE;
        out.appWindow = appWindow;
        return out;
      });
      assert.deepEqual(replies, {
        get_state: { install_dir: 'C:\\Games\\Varnhold', installed_version: '' },
        check_update: { latest_version: '', needs_update: false },
        check_demo: { version: '', sha256: '', notes: '', size: 0, error: 'no_demo' },
        download_demo: null,
        launch_demo: null,
        open_demo_install_dir: null,
        get_feed: { posts: [] },
        heartbeat: { online: 1 },
        get_social: {},
        get_announce: { active: false },
        launch_game: null,
        open_url: null,
        no_such_command: null,
        fresh: 'C:\\Games\\Varnhold',
        bridge: false,
        appWindow: null,
      });
    });
  });

  test('starts in the home view with the frame first state and the preview counts', async () => {
    await withPage({}, async (p) => {
      const { page } = p;
      await p.tick(0);
      assert.deepEqual(await classOn(page, '.view'), [true, false, false, false]);
      assert.deepEqual(await classOn(page, '.nav'), [true, false, false, false]);
      assert.deepEqual(await classOn(page, '.langsw button'), [true, false]);
      assert.deepEqual(await classOn(page, '.ovl'), [false, false, false]);
      for (const id of ['ann', 'demoBanner', 'demoSetSection', 'ovlSet', 'ovlLaunch', 'ovlPost']) {
        assert.equal(await shown(page, id), false, id + ' hidden');
      }
      const state = await page.evaluate(() => ({
        fills: ['fUp', 'fTot'].map((id) => $(id).getBoundingClientRect().width / $(id).parentElement.clientWidth),
        pcUp: $('pcUp').textContent,
        pcTot: $('pcTot').textContent,
        led: $('srvLed').className,
        srv: $('srvText').textContent,
        online: $('onlineN').textContent,
        play: $('playBtn').textContent,
        playClass: $('playBtn').className,
      }));
      assert.ok(state.fills.every((f) => f > 0.95), 'both bars full');
      assert.deepEqual({ ...state, fills: undefined }, {
        fills: undefined,
        pcUp: 'актуально',
        pcTot: '100%',
        led: 'led',
        srv: 'Сервер онлайн',
        online: '1',
        play: '▶ Грати',
        playClass: 'play',
      });
    });
  });

  test('window buttons do nothing and links open in a new browser window', async () => {
    // A page that closed itself in the preview would call window.close; one that called the missing
    // window object would raise an error, which fails the test at close.
    const init = () => { window.__closeCalls = 0; window.close = () => { window.__closeCalls += 1; }; };
    await withPage({ init }, async (p) => {
      await p.tick(0);
      const before = await p.page.evaluate(() => document.body.innerHTML);
      await p.page.click('#btnMin');
      await p.page.click('#btnClose');
      await p.tick(0);
      assert.equal(await p.page.evaluate(() => window.__closeCalls), 0, 'the page does not close itself');
      assert.equal(await p.page.evaluate(() => document.body.innerHTML), before, 'the document is unchanged');
      assert.deepEqual(await p.opened(), []);
      await p.page.click('.feedbtn');
      const telegram = await p.page.evaluate(() => LINKS.telegram);
      assert.deepEqual(await p.page.evaluate(() => window.__recorder.opened), [{ url: telegram, target: '_blank', features: 'noopener' }]);
    });
  });
});

describe('views', () => {
  test('navigation shows exactly one view and marks its item', async () => {
    await withPage({}, async ({ page }) => {
      const names = ['roadmap', 'community', 'support', 'home', 'support', 'support'];
      for (const name of names) {
        await page.click(`.nav[data-view="${name}"]`);
        const state = await page.evaluate(() => ({
          views: [...document.querySelectorAll('.view')].filter((v) => v.classList.contains('on')).map((v) => v.id),
          navs: [...document.querySelectorAll('.nav.on')].map((n) => n.dataset.view),
          visible: [...document.querySelectorAll('.view')].filter((v) => getComputedStyle(v).display !== 'none').map((v) => v.id),
        }));
        assert.deepEqual(state, { views: ['view-' + name], navs: [name], visible: ['view-' + name] });
      }
    });
  });

  test('hidden views keep their content', async () => {
    await withPage({}, async ({ page }) => {
      const before = await page.$eval('#hero', (e) => e.innerHTML);
      assert.notEqual(before, '');
      await page.click('.nav[data-view="community"]');
      assert.equal(await page.$eval('#hero', (e) => e.innerHTML), before);
    });
  });
});

describe('overlays', () => {
  test('settings opens from both buttons and closes only through its mark', async () => {
    await withPage({}, async ({ page }) => {
      for (const opener of ['#btnSettings', '#btnOpt']) {
        await page.click(opener);
        assert.equal(await shown(page, 'ovlSet'), true);
        await page.mouse.click(12, 12); // backdrop, outside the card
        await page.click('#ovlSet .card .lead');
        assert.equal(await shown(page, 'ovlSet'), true, 'backdrop and card clicks leave it open');
        await page.click('#setClose');
        assert.equal(await shown(page, 'ovlSet'), false);
      }
    });
  });

  test('post viewer closes by its mark or its backdrop, not by clicks inside its card', async () => {
    await withPage({}, async ({ page }) => {
      await page.click('.pfi[data-postidx="1"]');
      assert.equal(await shown(page, 'ovlPost'), true);
      await page.click('#pmCard .pm-text');
      assert.equal(await shown(page, 'ovlPost'), true, 'a click inside the card leaves it open');
      await page.mouse.click(12, 12);
      assert.equal(await shown(page, 'ovlPost'), false, 'the backdrop closes it');
      await page.click('.pfi[data-postidx="0"]');
      await page.click('#pmCard .xclose');
      assert.equal(await shown(page, 'ovlPost'), false, 'the close mark closes it');
    });
  });

  test('ovl adds and removes only its own class on', async () => {
    await withPage({}, async ({ page }) => {
      const classes = await page.evaluate(() => {
        ovl('ovlLaunch', true);
        ovl('ovlPost', true);
        const both = [$('ovlLaunch').className, $('ovlPost').className];
        ovl('ovlLaunch', false);
        ovl('ovlLaunch', false);
        return [...both, $('ovlLaunch').className, $('ovlPost').className];
      });
      assert.deepEqual(classes, ['ovl launch on', 'ovl on', 'ovl launch', 'ovl on']);
    });
  });

  test('any shown overlay takes the clicks of the title bar, drag space included', async () => {
    for (const id of ['ovlSet', 'ovlLaunch', 'ovlPost']) {
      await withPage({ bridge: {} }, async (p) => {
        await p.tick(0);
        await p.clearCalls();
        // The post viewer closes on its first backdrop click, so each press starts with the overlay shown
        // and only the overlays that stay open get a double press.
        const presses = ['#btnMin', '#btnClose', '.dragspace'].map((sel) => [sel, 1]);
        if (id !== 'ovlPost') presses.push(['.dragspace', 2]);
        for (const [control, clickCount] of presses) {
          await p.page.evaluate((o) => ovl(o, true), id);
          const box = await p.page.$eval(control, (e) => e.getBoundingClientRect().toJSON());
          await p.page.mouse.click(box.x + Math.min(box.width / 2, 20), box.y + box.height / 2, { clickCount });
        }
        await p.tick(0);
        assert.deepEqual(await p.calls(), [], id);
      });
    }
  });
});

describe('the fake bridge knows the shell\'s names only', () => {
  test('a name outside the dispatcher and the used built-ins is refused and fails the test at close', async () => {
    const misspelt = ['get_states', 'Get_state', 'open_url ', 'plugin:window|minimise', 'plugin:dialog|open'];
    const p = await env.open({ bridge: {} });
    try {
      const answers = await p.page.evaluate((names) => Promise.all(names.map((n) =>
        window.__VARNHOLD__.invoke(n).then((v) => ['ok', v], (e) => ['err', e]))), misspelt);
      assert.deepEqual(answers, misspelt.map((n) => ['err', `Command ${n} not found`]));
      assert.deepEqual(await p.refused(), misspelt);
      // A known name still answers from its spec.
      assert.deepEqual(await p.page.evaluate(() => window.__VARNHOLD__.invoke('heartbeat')), null);
    } finally {
      await assert.rejects(p.close(), /only commands the shell knows/);
    }
  });

  test('a page whose misspelt command is caught and ignored still fails its test', async () => {
    const p = await env.open({ bridge: {} });
    // The page ignores the answer of open_url-like calls, so only the harness can notice the name.
    await p.page.evaluate(() => { invoke('open_folder').catch(() => {}); });
    await p.flush();
    assert.deepEqual(await p.errors(), []);
    await assert.rejects(p.close(), /open_folder/);
  });

  test('a reply spec for a name the shell does not know is refused when the page opens', async () => {
    await assert.rejects(env.open({ bridge: { check_updates: null } }), /no command check_updates/);
  });
});

describe('a page error fails its test at close', () => {
  // Each case makes the page fail in its own way, with no test asserting on it: close() alone must notice.
  // (A timer that throws under the fake clock already fails the tick that runs it.)
  const cases = [
    ['an exception in a start-up handler', { init: () => document.addEventListener('DOMContentLoaded', () => { throw new Error('thrown at start-up'); }) },
      null, /thrown at start-up/],
    ['an exception in a later task', { bridge: {} },
      () => { const ch = new MessageChannel(); ch.port1.onmessage = () => { throw new Error('thrown in a task'); }; ch.port2.postMessage(0); }, /thrown in a task/],
    ['a rejection nobody handles', { bridge: {} },
      () => { Promise.reject(new Error('rejected unheard')); }, /unhandled rejection: Error: rejected unheard/],
    ['a failed command whose failure the page drops', { bridge: { launch_game: { $error: 'exe_not_found' } } },
      () => { invoke('launch_game').then(() => {}); }, /unhandled rejection: exe_not_found/],
  ];
  for (const [name, options, act, expected] of cases) {
    test(name, async () => {
      const p = await env.open(options);
      let closed = false;
      try {
        if (act) await p.page.evaluate(act);
        await p.tick(10);
        closed = true;
        await assert.rejects(p.close(), (e) => expected.test(e.message) && /no uncaught errors/.test(e.message));
      } finally {
        if (!closed) await p.close().catch(() => {});
      }
    });
  }

  test('a page its test never closed is held to its errors when the browser closes', async () => {
    const other = await startBrowser();
    const p = await other.open({ bridge: {} });
    await p.page.evaluate(() => { Promise.reject(new Error('left open with an error')); });
    await assert.rejects(other.close(), (e) => /left open with an error/.test(e.message) && /pages left open/.test(e.message));
  });
});

describe('window controls with the bridge', () => {
  test('minimise and close go to the shell; failures are ignored', async () => {
    const cases = [
      { bridge: {}, errors: false },
      { bridge: { 'plugin:window|minimize': { $error: 'denied' }, 'plugin:window|close': { $error: 'denied' } }, errors: true },
    ];
    for (const c of cases) {
      await withPage({ bridge: c.bridge }, async (p) => {
        await p.clearCalls();
        await p.page.click('#btnMin');
        await p.page.click('#btnClose');
        await p.tick(0);
        assert.deepEqual((await p.calls()).map((x) => x.cmd), ['plugin:window|minimize', 'plugin:window|close']);
        assert.deepEqual(await p.page.evaluate(() => window.__recorder.opened), []);
      });
    }
  });

  // The shell's own script turns presses on the marked element into drags (the fake bridge stands in for
  // it); what the page owns is where a real press lands: on the drag space across the bar's free width
  // and height, above the scan lines, and nowhere else on the bar.
  test('presses across the drag space start dragging, presses beside it do not, a double press asks for maximise', async () => {
    await withPage({ bridge: {} }, async (p) => {
      const { page } = p;
      await p.tick(0);
      await p.clearCalls();
      const rect = (sel) => page.$eval(sel, (e) => e.getBoundingClientRect().toJSON());
      const [bar, gear, online, acct] = await Promise.all(['.bar', '#btnSettings', '.online', '.acct'].map(rect));
      const gap = await page.$eval('.bar', (e) => parseFloat(getComputedStyle(e).columnGap));
      const left = gear.right + gap + 1;
      const right = online.left - gap - 1;
      const mid = bar.top + bar.height / 2;
      const presses = [[left, mid], [right, mid], [(left + right) / 2, bar.top + 1], [(left + right) / 2, bar.bottom - 2]];
      for (const [x, y] of presses) await page.mouse.click(x, y);
      await p.flush();
      assert.deepEqual((await p.calls()).map((x) => x.cmd), presses.map(() => 'plugin:window|start_dragging'), 'the free width drags');
      await p.clearCalls();
      for (const r of [online, acct]) await page.mouse.click(r.x + r.width / 2, r.y + r.height / 2);
      await p.flush();
      assert.deepEqual(await p.calls(), [], 'the online count and the badge do not drag');
      await page.mouse.dblclick((left + right) / 2, mid);
      await p.flush();
      assert.deepEqual((await p.calls()).map((x) => x.cmd), ['plugin:window|start_dragging', 'plugin:window|internal_toggle_maximize']);
    });
  });
});

describe('links', () => {
  const addresses = [
    ['https://t.me/varnhold', true],
    ['http://example.org/a?b=c', true],
    ['HTTPS://EXAMPLE.ORG/', true],
    ['MailTo:team@example.org', true],
    ['javascript:alert(1)', false],
    ['JavaScript:alert(1)', false],
    [' https://example.org', false],
    ['file:///etc/passwd', false],
    ['data:text/html,<b>x</b>', false],
    ['ftp://example.org', false],
    ['vbscript:msgbox', false],
    ['example.org/no-scheme', false],
    ['', false],
    [null, false],
    [42, false],
  ];

  test('openUrl passes only http, https and mailto, with and without the bridge', async () => {
    await withPage({ bridge: {} }, async (p) => {
      await p.clearCalls();
      await p.page.evaluate((list) => { for (const [a] of list) openUrl(a); }, addresses);
      const sent = (await p.calls('open_url')).map((c) => c.args);
      assert.deepEqual(sent, addresses.filter(([, ok]) => ok).map(([a]) => ({ url: a })));
      assert.deepEqual(await p.opened(), []);
    });
    await withPage({}, async (p) => {
      await p.page.evaluate((list) => { for (const [a] of list) openUrl(a); }, addresses);
      assert.deepEqual(await p.opened(), addresses.filter(([, ok]) => ok).map(([a]) => a));
    });
  });

  test('open_url is not awaited and its failure is ignored', async () => {
    await withPage({ bridge: { open_url: { $error: 'url_scheme_not_allowed' } } }, async (p) => {
      const ret = await p.page.evaluate(() => openUrl('https://example.org') === undefined);
      assert.equal(ret, true);
      await p.tick(0);
      assert.equal((await p.calls('open_url')).length, 1);
    });
  });

  test('openLink opens a key of LINKS and nothing for keys without an address', async () => {
    await withPage({ bridge: {} }, async (p) => {
      await p.clearCalls();
      const expected = await p.page.evaluate(() => {
        for (const key of ['telegram', 'nope', 'constructor', '__proto__', 'toString', 'email']) openLink(key);
        return [LINKS.telegram, LINKS.email].filter(Boolean);
      });
      assert.deepEqual((await p.calls('open_url')).map((c) => c.args.url), expected);
    });
  });

  test('a click anywhere on a community card, its join button included, opens its link once', async () => {
    await withPage({ bridge: {} }, async (p) => {
      await p.page.click('.nav[data-view="community"]');
      await p.clearCalls();
      await p.page.click('.commcard[data-link="discord"] .cc-b');
      await p.page.click('.commcard[data-link="discord"] .cc-name');
      const discord = await p.page.evaluate(() => LINKS.discord);
      assert.deepEqual((await p.calls('open_url')).map((c) => c.args.url), [discord, discord]);
    });
  });
});

describe('click delegate', () => {
  // Each case nests attributes around the clicked element; the attribute order decides, not nearness.
  const cases = [
    ['link beats a nearer href', '<div data-link="discord"><span data-href="https://x.example"><b id="hit">x</b></span></div>', ['openLink', 'discord']],
    ['href beats a nearer post index', '<div data-href="https://x.example"><span data-postidx="2"><b id="hit">x</b></span></div>', ['openUrl', 'https://x.example']],
    ['post index read as a number', '<div data-postidx="2"><span data-act="openpost"><b id="hit">x</b></span></div>', ['openPost', 2]],
    ['more button opens the slide shown', '<div data-act="openpost"><b id="hit">x</b></div>', ['openPost', 1]],
    ['close mark hides the viewer', '<div data-hero="next"><span data-act="closepost"><b id="hit">x</b></span></div>', ['ovl', 'ovlPost', false]],
    ['next arrow', '<div data-slide="0"><span data-hero="next"><b id="hit">x</b></span></div>', ['stepHero', 1]],
    ['previous arrow', '<span id="hit" data-hero="prev">x</span>', ['stepHero', -1]],
    ['any other arrow value steps back', '<span id="hit" data-hero="sideways">x</span>', ['stepHero', -1]],
    ['dot index read as a number', '<span data-slide="2"><i id="hit">x</i></span>', ['gotoHero', 2]],
    ['other data-act values do nothing', '<span id="hit" data-act="other">x</span>', null],
    ['plain element does nothing', '<span id="hit">x</span>', null],
  ];

  test('tests the attributes in order and routes the first match', async () => {
    await withPage({}, async ({ page }) => {
      await page.evaluate(() => {
        window.__routed = [];
        const record = (name) => (...args) => { window.__routed.push([name, ...args]); };
        for (const name of ['openLink', 'openUrl', 'openPost', 'stepHero', 'gotoHero', 'ovl']) window[name] = record(name);
        heroIdx = 1;
        const box = document.createElement('div');
        box.id = 'fixture';
        document.querySelector('.center').prepend(box);
      });
      for (const [name, markup, expected] of cases) {
        const routed = await page.evaluate((html) => {
          window.__routed = [];
          document.getElementById('fixture').innerHTML = html;
          document.getElementById('hit').click();
          return window.__routed;
        }, markup);
        assert.deepEqual(routed, expected ? [expected] : [], name);
      }
    });
  });
});

describe('bind', () => {
  test('works on a document without the demo folder button', async () => {
    const init = () => {
      document.addEventListener('DOMContentLoaded', () => { document.getElementById('btnOpenDemo').remove(); }, { once: true });
    };
    await withPage({ init }, async ({ page }) => {
      assert.equal(await page.$('#btnOpenDemo'), null);
      await page.click('#btnSettings');
      assert.equal(await shown(page, 'ovlSet'), true);
    });
  });

});
