// Look and themes: sizes, tokens of both themes, fallback fonts, motion, and reference screenshots.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { PNG } from 'pngjs';
import { startBrowser, runPage, comparePng } from './harness.mjs';

const require = createRequire(import.meta.url);

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

const withPage = (options, fn) => runPage(env, options, fn);

const box = (page, sel) => page.$eval(sel, (e) => { const r = e.getBoundingClientRect(); return [Math.round(r.width * 10) / 10, Math.round(r.height * 10) / 10]; });
const style = (page, sel, prop, pseudo) => page.$eval(sel, (e, [p, ps]) => getComputedStyle(e, ps || null).getPropertyValue(p).trim(), [prop, pseudo]);
const noScroll = (page) => page.evaluate(() => {
  const d = document.documentElement;
  return [d.scrollWidth, d.scrollHeight, document.body.scrollWidth, document.body.scrollHeight, scrollX, scrollY];
});

async function showBanners(page) {
  await page.evaluate(() => {
    $('annText').textContent = 'Технічні роботи на серверах '.repeat(12);
    $('ann').style.display = 'flex';
    $('demoBanner').style.display = 'flex';
  });
}

describe('layout', () => {
  test('fixed sizes of the frame', async () => {
    await withPage({}, async ({ page }) => {
      const sizes = [
        ['.win', [1000, 660]],
        ['.bar', [1000, 46]],
        ['.foot', [1000, 90]],
        ['.side', [172, 524]],
        ['.feed', [300, 524]],
        ['#playBtn', [null, 58]],
        ['#btnOpt', [58, 32]],
        ['#btnMin', [30, 26]],
        ['#btnClose', [30, 26]],
        ['.divv', [1, 20]],
        ['img.logo', [62, 62]],
        ['.nav svg', [17, 17]],
        ['.gear svg', [15, 15]],
        ['.av', [24, 24]],
        ['.online .led', [7, 7]],
        ['.track', [null, 10]],
      ];
      for (const [sel, [w, h]] of sizes) {
        const [bw, bh] = await box(page, sel);
        if (w !== null) assert.equal(bw, w, `${sel} width`);
        assert.equal(bh, h, `${sel} height`);
      }
      assert.ok((await box(page, '.bars'))[0] <= 520, 'bars at most 520 px wide');
      assert.equal(await style(page, '.fill.phos', 'transition'), 'width 0.2s linear');
    });
  });

  test('nothing overflows the window in any view, with both banners, in both languages and play modes', async () => {
    await withPage({}, async ({ page }) => {
      await page.click('#btnSettings');
      await page.click('#setClose');
      for (const banners of [false, true]) {
        if (banners) await showBanners(page);
        for (const code of ['uk', 'en']) {
          await page.click(`.langsw [data-l="${code}"]`);
          for (const view of ['home', 'roadmap', 'community', 'support']) {
            await page.click(`.nav[data-view="${view}"]`);
            for (const mode of ['ready', 'update', 'busy']) {
              await page.evaluate((m) => setPlayMode(m, m === 'update' ? '1.4.2' : ''), mode);
              assert.deepEqual(await noScroll(page), [1000, 660, 1000, 660, 0, 0], `${view} ${code} ${mode} banners=${banners}`);
              const foot = await page.$eval('.foot', (f) => [f.scrollWidth <= f.clientWidth, f.getBoundingClientRect().bottom]);
              assert.deepEqual(foot, [true, 660], `footer fits: ${view} ${code} ${mode}`);
            }
          }
        }
      }
    });
  });

  test('both banners take 60 px from the main area; bar and footer keep their height', async () => {
    await withPage({}, async ({ page }) => {
      const before = await box(page, '.main');
      await showBanners(page);
      const after = await box(page, '.main');
      assert.equal(before[1] - after[1], 60);
      assert.equal((await box(page, '.bar'))[1], 46);
      assert.equal((await box(page, '.foot'))[1], 90);
      assert.equal((await box(page, '#ann'))[1], 30);
      assert.equal((await box(page, '#demoBanner'))[1], 30);
    });
  });

  test('a long feed and a long post scroll inside their boxes; the feed button stays in view', async () => {
    await withPage({}, async ({ page }) => {
      const out = await page.evaluate(() => {
        const text = 'Рядок новини, що повторюється. '.repeat(40);
        currentPosts = Array.from({ length: 14 }, (_, k) => ({ tag: 'Патч', time: String(k), text, photo: null, seed: 0, link: '' }));
        renderFeed();
        renderHero(0);
        openPost(3);
        const list = $('feedlist');
        const btn = document.querySelector('.feedbtn').getBoundingClientRect();
        const body = document.querySelector('#pmCard .pm-body');
        return {
          listScrolls: list.scrollHeight > list.clientHeight && getComputedStyle(list).overflowY === 'auto',
          buttonInFooterless: btn.bottom <= document.querySelector('.foot').getBoundingClientRect().top,
          heroLines: Math.round(document.querySelector('#hero .ptext').getBoundingClientRect().height / 20.8),
          feedLines: Math.round(document.querySelector('.pf-txt').getBoundingClientRect().height / 15.95),
          viewerScrolls: body.scrollHeight > body.clientHeight,
          cardFits: $('pmCard').getBoundingClientRect().height <= 660 - 48,
        };
      });
      assert.deepEqual(out, { listScrolls: true, buttonInFooterless: true, heroLines: 4, feedLines: 2, viewerScrolls: true, cardFits: true });
      assert.deepEqual(await noScroll(page), [1000, 660, 1000, 660, 0, 0]);
    });
  });

  test('a long tag in the carousel stops before the arrows and a long time stays on one line; the feed item holds both', async () => {
    for (const code of ['uk', 'en']) {
      await withPage({}, async ({ page }) => {
        await page.click(`.langsw [data-l="${code}"]`);
        const out = await page.evaluate(() => {
          const measure = () => {
            const r = (sel) => document.querySelector(sel).getBoundingClientRect();
            return {
              tagRight: r('#hero .htag').right,
              tagHeight: r('#hero .htag').height,
              arrowsLeft: r('#hero .arrs').left,
              timeLines: document.querySelector('#hero .ptime').getClientRects().length,
              timeHeight: r('#hero .ptime').height,
              moreInside: r('#hero .more').right <= r('#hero .herobody').right - 22 + 0.5,
              moreWidth: r('#hero .more').width,
              // The feed item's meta row: the tag keeps its room, the time is cut inside the item.
              metaInside: r('#feedlist .pf-meta').right <= r('#feedlist .pfi').right - 10 + 0.5 &&
                r('#feedlist .pf-time').right <= r('#feedlist .pfi').right - 10 + 0.5,
              feedTagWidth: r('#feedlist .pf-tag').width,
            };
          };
          const base = measure();
          currentPosts = [{ tag: 'Оновлення-інфраструктури-серверів '.repeat(3), time: '22.06.2026 о 14:35 за київським часом, у неділю, перед вихідними', text: 'x', photo: null, seed: 0, link: '' }];
          renderHero(0);
          renderFeed();
          return { base, long: measure() };
        });
        const { base, long } = out;
        assert.ok(long.tagRight <= long.arrowsLeft - 10 + 0.5, `${code}: tag ends at ${long.tagRight}, arrows begin at ${long.arrowsLeft}`);
        assert.equal(long.tagHeight, base.tagHeight, `${code}: the tag keeps one line`);
        assert.deepEqual([long.timeLines, long.timeHeight], [1, base.timeHeight], `${code}: the time keeps one line`);
        assert.deepEqual([long.moreInside, long.moreWidth], [true, base.moreWidth], `${code}: the more button keeps its size in the body`);
        assert.equal(long.metaInside, true, `${code}: the feed item's tag and time stay inside it`);
        assert.ok(long.feedTagWidth >= base.feedTagWidth, `${code}: the feed tag keeps its room (${long.feedTagWidth} px)`);
        const cut = await page.$eval('#hero .htag .tx', (e) => [e.scrollWidth > e.clientWidth, getComputedStyle(e).textOverflow]);
        assert.deepEqual(cut, [true, 'ellipsis']);
      });
    }
  });

  test('the support view\'s info list stands 6 px below the rows, which stand 14 px apart', async () => {
    await withPage({}, async ({ page }) => {
      await page.click('.nav[data-view="support"]');
      const gaps = await page.evaluate(() => {
        const rows = [...document.querySelectorAll('#supwrap .supbtn')].map((e) => e.getBoundingClientRect());
        const info = document.querySelector('#supwrap .supinfo');
        const first = info.firstElementChild.getBoundingClientRect();
        return {
          rows: rows.slice(1).map((r, k) => r.top - rows[k].bottom),
          border: info.getBoundingClientRect().top - rows[rows.length - 1].bottom,
          list: first.top - info.getBoundingClientRect().top - parseFloat(getComputedStyle(info).borderTopWidth),
        };
      });
      assert.deepEqual(gaps, { rows: [14, 14], border: 6, list: 16 });
    });
  });

  test('long texts stay on one line, cut with an ellipsis', async () => {
    await withPage({}, async ({ page }) => {
      await showBanners(page);
      await page.evaluate(() => { $('setPath').textContent = '/home/player/' + 'very-long-folder-name/'.repeat(20); });
      await page.click('#btnSettings');
      for (const sel of ['#annText', '#setPath']) {
        const cut = await page.$eval(sel, (e) => {
          const s = getComputedStyle(e);
          return [s.whiteSpace, s.textOverflow, e.scrollWidth > e.clientWidth, e.getClientRects().length];
        });
        assert.deepEqual(cut, ['nowrap', 'ellipsis', true, 1], sel);
      }
      assert.equal((await box(page, '#ann'))[1], 30);
    });
  });
});

describe('footer with either font set', () => {
  const MODES = [['ready', ''], ['update', '1.4.2'], ['busy', '']];

  // Every box of the footer, rounded to a tenth of a pixel, and how far the Play label reaches past its
  // button's inner edges once fitted (0 when it fits).
  const footerBoxes = (page) => page.evaluate(() => {
    const r = (e) => { const b = e.getBoundingClientRect(); return [b.x, b.width, b.y, b.height].map((v) => Math.round(v * 10) / 10); };
    const btn = $('playBtn');
    const cs = getComputedStyle(btn);
    const inner = btn.getBoundingClientRect();
    const fitted = btn.querySelector('.pl') ?? btn;
    const label = fitted.getBoundingClientRect();
    return {
      boxes: {
        bars: r(document.querySelector('.bars')),
        rows: [...document.querySelectorAll('.barrow')].map((row) => [...row.children].map(r)),
        playside: r(document.querySelector('.playside')),
        play: r(btn),
        opt: r($('btnOpt')),
      },
      tracks: [...document.querySelectorAll('.track')].map((e) => e.getBoundingClientRect().width),
      spill: Math.max(0, inner.left + parseFloat(cs.paddingLeft) - label.left, label.right - (inner.right - parseFloat(cs.paddingRight))),
      squeezed: fitted.style.transform,
    };
  });

  test('boxes stay put without the web fonts; the tracks keep a usable width in every mode and language', async () => {
    const seen = {};
    for (const fonts of ['service', 'fallback']) {
      await withPage({ fonts }, async (p) => {
        for (const code of ['uk', 'en']) {
          await p.page.click(`.langsw [data-l="${code}"]`);
          for (const [mode, version] of MODES) {
            await p.page.evaluate(([m, v]) => setPlayMode(m, v), [mode, version]);
            await p.fontsReady();
            const got = await footerBoxes(p.page);
            const where = `${fonts} ${code} ${mode}`;
            for (const w of got.tracks) assert.ok(w >= 160, `${where}: track ${w} px`);
            assert.ok(got.spill < 0.5, `${where}: label spills ${got.spill} px`);
            // The players' fonts are drawn as they are; only a wider fallback face is squeezed.
            if (fonts === 'service') assert.equal(got.squeezed, '', `${where}: label squeezed`);
            (seen[`${code} ${mode}`] ??= {})[fonts] = got.boxes;
          }
        }
      });
    }
    for (const [where, { service, fallback }] of Object.entries(seen)) assert.deepEqual(fallback, service, where);
    // One width per mode, in both languages.
    assert.deepEqual(seen['uk update'].service.play, seen['en update'].service.play);
    assert.deepEqual(seen['uk busy'].service.play, seen['uk ready'].service.play);
  });

  test('a web font that arrives after the label was squeezed gives the label its own width back', async () => {
    await withPage({ fonts: 'fallback' }, async (p) => {
      const { page } = p;
      await page.evaluate(() => setPlayMode('update', '1.4.2'));
      const before = await footerBoxes(page);
      assert.match(before.squeezed, /^scaleX\(0\.\d+\)$/, 'the fallback face is squeezed');
      // The display face arrives late, as from a slow font service.
      const file = path.join(path.dirname(require.resolve('@fontsource/oswald/package.json')), 'files', 'oswald-cyrillic-700-normal.woff2');
      await page.route('https://fonts.gstatic.com/late/oswald-700.woff2', (route) =>
        route.fulfill({ status: 200, contentType: 'font/woff2', headers: { 'Access-Control-Allow-Origin': '*' }, body: readFileSync(file) }));
      await page.evaluate(async () => {
        const face = new FontFace('Oswald', 'url(https://fonts.gstatic.com/late/oswald-700.woff2)', { weight: '700' });
        document.fonts.add(face);
        await face.load();
        await document.fonts.ready;
      });
      await p.flush();
      const after = await footerBoxes(page);
      assert.equal(after.squeezed, '');
      assert.ok(after.spill < 0.5, `label spills ${after.spill} px`);
      assert.deepEqual(after.boxes, before.boxes);
    });
  });

  test('a failed install\'s reason stays in its 120 px text and shows whole over the row on hover', async () => {
    const CHECKSUM = 'checksum mismatch (expected 9f2c4e0a1b7d3e55, got 00aa11bb22cc33dd)';
    const offer = { latest_version: '1.1', needs_update: true, url: 'http://127.0.0.1:9/b.zip', sha256: '9f2c', size: 1, notes: '' };
    for (const fonts of ['service', 'fallback']) {
      await withPage({ fonts, bridge: { check_update: offer, download_update: { $sequence: [{ $error: CHECKSUM }, { $error: 'invalid Zip archive: bad header' }, { $error: 'HTTP 500' }] } } }, async (p) => {
        const { page } = p;
        const state = () => page.evaluate(() => {
          const row = $('pcUp').parentElement;
          return { pc: $('pcUp').textContent, width: $('pcUp').getBoundingClientRect().width, tip: row.getAttribute('data-tip'), shown: getComputedStyle(row, '::after').content };
        });
        const failOnce = async () => {
          await p.flush();
          await page.click('#playBtn');
          await p.flush();
          await p.fontsReady();
        };
        await failOnce();
        await page.mouse.move(0, 0);
        let got = await state();
        assert.deepEqual([got.pc, got.width, got.tip, got.shown], [CHECKSUM, 120, CHECKSUM, 'none'], fonts);
        const row = await page.$eval('#pcUp', (e) => e.getBoundingClientRect().toJSON());
        await page.mouse.move(row.x + 30, row.y + row.height / 2);
        got = await state();
        assert.equal(got.shown, JSON.stringify(CHECKSUM), `${fonts}: the whole reason shows on hover`);
        // The mapped text of a ZIP error is the Ukrainian "no connection" message, cut and offered whole;
        // it follows a language switch.
        await failOnce();
        got = await state();
        assert.deepEqual([got.pc, got.tip], ['немає зв’язку з сервером', 'немає зв’язку з сервером'], fonts);
        await page.click('.langsw [data-l="en"]');
        got = await state();
        assert.deepEqual([got.pc, got.tip], ['no connection to server', 'no connection to server'], fonts);
        // A reason that fits needs no tip.
        await failOnce();
        got = await state();
        assert.deepEqual([got.pc, got.tip], ['HTTP 500', null], fonts);
      });
    }
  });

  test('the Play button\'s inner ring runs along its cut corners', async () => {
    await withPage({}, async (p) => {
      await p.page.mouse.move(0, 0);
      const b = await p.page.$eval('#playBtn', (e) => e.getBoundingClientRect().toJSON());
      const png = PNG.sync.read(await p.shot({ clip: { x: b.x, y: b.y, width: b.width, height: b.height } }));
      const green = (x, y) => png.data[(y * png.width + x) * 4 + 1];
      const { width: w, height: h } = png;
      // On each diagonal, the pixel astride the 1 px ring against one 3 px further in, on the same row
      // so the scan lines fall alike; on the straight top edge the same pair for comparison.
      const pairs = {
        topLeft: [green(8, 8), green(11, 8)],
        bottomRight: [green(w - 9, h - 8), green(w - 6, h - 8)],
        top: [green(100, 0), green(100, 3)],
      };
      for (const [where, [ring, face]] of Object.entries(pairs)) assert.ok(ring >= face + 6, `${where}: ring ${ring}, face ${face}`);
    });
  });
});

describe('carousel foot with either font set', () => {
  // The post time against the width its text needs, the more button against the body's inner edge,
  // and the more label's drawn box against its button, for the slide shown.
  const heroFoot = (page) => page.evaluate(() => {
    const time = document.querySelector('#hero .ptime');
    const more = document.querySelector('#hero .more');
    const body = document.querySelector('#hero .herobody');
    const text = document.createRange();
    text.selectNodeContents(time);
    const label = more.firstElementChild ?? more;
    return {
      time: time.textContent,
      need: text.getBoundingClientRect().width,
      has: time.getBoundingClientRect().width,
      cut: time.scrollWidth > time.clientWidth,
      moreRight: more.getBoundingClientRect().right,
      bodyInner: body.getBoundingClientRect().right - parseFloat(getComputedStyle(body).paddingRight),
      labelSpill: label.getBoundingClientRect().right - more.getBoundingClientRect().right,
      squeezed: label.style.transform,
    };
  });

  test('the post time shows whole beside the more button in both languages, also after the home view was hidden', async () => {
    // The placeholder posts' dates and one in the form the web service sends.
    const SERVICE_POST = { tag: 'Патч', time: '28.04.2025', text: 'Патч 0.4.2', photo: null, link: '' };
    for (const fonts of ['service', 'fallback']) {
      await withPage({ fonts }, async (p) => {
        const { page } = p;
        for (const code of ['uk', 'en']) {
          await page.click(`.langsw [data-l="${code}"]`);
          const seen = [];
          await p.fontsReady();
          seen.push(await heroFoot(page));
          await page.evaluate((post) => { currentPosts = [post, post]; renderHero(0); }, SERVICE_POST);
          seen.push(await heroFoot(page));
          // The carousel turns on while another view shows, and the slide comes back when home does.
          await page.click('.nav[data-view="community"]');
          await p.tick(6000);
          await page.click('.nav[data-view="home"]');
          seen.push(await heroFoot(page));
          for (const got of seen) {
            const where = `${fonts} ${code} ${got.time}`;
            assert.ok(got.need <= got.has + 0.01 && !got.cut, `${where}: the time needs ${got.need} px and has ${got.has} px`);
            assert.ok(got.moreRight <= got.bodyInner + 0.5, `${where}: the more button ends at ${got.moreRight}, the body at ${got.bodyInner}`);
            assert.ok(got.labelSpill <= 0.5, `${where}: the more label spills ${got.labelSpill} px`);
            // The players' fonts are drawn as they are; only a wider fallback face is squeezed.
            if (fonts === 'service') assert.equal(got.squeezed, '', `${where}: more label squeezed`);
          }
        }
      });
    }
  });
});

describe('themes', () => {
  // Every token: [normal value, demo value]; a single value is the same in both themes.
  const TOKENS = {
    '--phos': ['#74d06a', '#39c8ef'],
    '--phos-dim': ['#4f8a4a', '#2a7f9c'],
    '--phos-rgb': ['116, 208, 106', '57, 200, 239'],
    '--amber': ['#e6a82a'],
    '--parch': ['#cfc9a0'],
    '--muted': ['#6f7d6a'],
    '--danger': ['#d8654a'],
    '--tg': ['#3aa6e0'],
    '--bgd-1': ['#0b110d', '#0a1018'],
    '--bgd-2': ['#0d150f', '#0c1420'],
    '--bgd-3': ['#121a14', '#101a28'],
    '--bgd-4': ['#0e1611', '#0d1620'],
    '--bgd-5': ['#0a100c', '#0a1220'],
    '--bgd-6': ['#101913', '#0e1828'],
    '--bgd-7': ['#0f1712', '#0d1826'],
    '--bgd-8': ['#0c130e', '#0a121e'],
    '--bgd-9': ['#15201a', '#16222e'],
    '--bgd-10': ['#1d2b22', '#1a2c40'],
    '--bgd-rgb': ['8, 14, 10', '10, 18, 28'],
    '--play-a': ['#2d5a2a', '#1f4a70'],
    '--play-b': ['#163214', '#0e2440'],
    '--play-hover-a': ['#356a31', '#2a6090'],
    '--play-hover-b': ['#1d3f1a', '#163a5c'],
    '--play-busy-a': ['#1c2a1f', '#182430'],
    '--play-text': ['#a6efa0', '#a8e8ff'],
    '--mono': ['"JetBrains Mono", ui-monospace, monospace'],
    '--disp': ['"Oswald", system-ui, sans-serif'],
  };
  const normal = Object.fromEntries(Object.entries(TOKENS).map(([k, [n]]) => [k, n]));
  const demo = Object.fromEntries(Object.entries(TOKENS).map(([k, [n, d]]) => [k, d ?? n]));

  test('tokens take their demo values under demo-theme; the amber parts stay', async () => {
    await withPage({}, async ({ page }) => {
      const read = () => page.evaluate((names) => {
        const s = getComputedStyle(document.body);
        const tokens = Object.fromEntries(names.map((n) => [n, s.getPropertyValue(n).trim()]));
        const c = (sel, prop) => getComputedStyle(document.querySelector(sel)).getPropertyValue(prop);
        return {
          tokens,
          line: c('.bar', 'border-bottom-color'),
          navOn: c('.nav.on', 'color'),
          led: c('#srvLed', 'background-color'),
          gear: c('#btnSettings', 'color'),
          ann: c('#ann', 'color'),
          total: c('#fTot', 'background-image'),
          logo: c('img.logo', 'filter'),
          win: c('.win', 'background-image'),
          soft: c('.social', 'border-top-color'),
          stripes: c('#fUp', 'background-image'),
          backdrop: c('#ovlSet', 'background-color'),
          amberPlay: (() => {
            $('playBtn').classList.add('amber');
            const face = getComputedStyle($('playBtn'), '::before').backgroundImage;
            const color = getComputedStyle($('playBtn')).color;
            $('playBtn').classList.remove('amber');
            return [face, color];
          })(),
        };
      }, Object.keys(normal));
      const a = await read();
      assert.deepEqual(a.tokens, normal);
      await page.evaluate(() => document.body.classList.add('demo-theme'));
      const b = await read();
      assert.deepEqual(b.tokens, demo);
      assert.deepEqual([a.line, b.line], ['rgba(116, 208, 106, 0.18)', 'rgba(57, 200, 239, 0.18)']);
      assert.deepEqual([a.navOn, b.navOn], ['rgb(116, 208, 106)', 'rgb(57, 200, 239)']);
      assert.deepEqual([a.led, b.led], ['rgb(116, 208, 106)', 'rgb(57, 200, 239)']);
      assert.deepEqual([a.logo, b.logo], ['none', 'hue-rotate(150deg) saturate(1.05)']);
      assert.notEqual(a.win, b.win);
      assert.deepEqual([a.soft, b.soft], ['rgba(116, 208, 106, 0.1)', 'rgba(57, 200, 239, 0.1)']);
      assert.notEqual(a.stripes, b.stripes);
      assert.equal(b.backdrop, 'rgba(7, 11, 8, 0.9)');
      assert.deepEqual(b.amberPlay, a.amberPlay);
      assert.deepEqual(a.amberPlay, ['linear-gradient(rgb(230, 168, 42), rgb(185, 133, 31))', 'rgb(26, 20, 8)']);
      assert.equal(b.gear, a.gear);
      assert.equal(b.ann, a.ann);
      assert.equal(b.total, a.total);
      await page.evaluate(() => document.body.classList.remove('demo-theme'));
      assert.deepEqual((await read()).tokens, normal);
    });
  });

  test('play button and server lamp states', async () => {
    await withPage({}, async ({ page }) => {
      const read = () => page.evaluate(() => {
        const b = getComputedStyle($('playBtn'));
        return [b.height, b.color, b.fontSize, b.cursor, b.textShadow];
      });
      const ready = await read();
      await page.evaluate(() => setPlayMode('update', '2.0'));
      const update = await read();
      await page.evaluate(() => setPlayMode('busy'));
      const busy = await read();
      assert.deepEqual(ready.slice(0, 4), ['58px', 'rgb(166, 239, 160)', '23px', 'pointer']);
      assert.deepEqual(update, ['58px', 'rgb(26, 20, 8)', '23px', 'pointer', 'none']);
      assert.deepEqual(busy, ['58px', 'rgb(111, 125, 106)', '15px', 'default', 'none']);
      await page.evaluate(() => $('srvLed').classList.add('off'));
      assert.equal(await style(page, '#srvLed', 'background-color'), 'rgb(216, 101, 74)');
    });
  });

  test('the font service\'s faces draw the texts when it answers', async () => {
    await withPage({}, async (p) => {
      await p.fontsReady();
      const out = await p.page.evaluate(() => {
        const loaded = [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family.replace(/"/g, '')} ${f.weight}`);
        return {
          loaded: [...new Set(loaded)].sort(),
          failed: [...document.fonts].filter((f) => f.status === 'error').length,
          // A face not yet loaded or missing would make check() start a load or answer false.
          play: document.fonts.check('700 23px Oswald', 'ГРАТИ'),
          mono: document.fonts.check('400 10px "JetBrains Mono"', 'Оновлення 100%'),
        };
      });
      for (const face of ['JetBrains Mono 400', 'JetBrains Mono 500', 'Oswald 500', 'Oswald 600', 'Oswald 700']) {
        assert.ok(out.loaded.includes(face), `${face} loaded: ${out.loaded}`);
      }
      assert.deepEqual([out.failed, out.play, out.mono], [0, true, true]);
    });
  });

  test('fonts fall back to the system stacks when the font service is absent', async () => {
    await withPage({ fonts: 'fallback' }, async ({ page }) => {
      assert.equal(await page.evaluate(() => document.fonts.ready.then(() => [...document.fonts].some((f) => f.status === 'loaded'))), false);
      assert.equal(await style(page, 'body', 'font-family'), 'Oswald, system-ui, sans-serif');
      assert.equal(await style(page, '#pcUp', 'font-family'), '"JetBrains Mono", ui-monospace, monospace');
      assert.equal((await box(page, '.bar'))[1], 46);
    });
  });
});

describe('motion', () => {
  test('the auto dot pulses and radar sweeps spin unless reduced motion is asked for', async () => {
    const cases = [
      ['no-preference', 'pulse', 'spin'],
      ['reduce', 'none', 'none'],
    ];
    for (const [reducedMotion, dot, sweep] of cases) {
      await withPage({ reducedMotion }, async ({ page }) => {
        const out = await page.evaluate(() => {
          const el = document.createElement('div');
          el.setAttribute('style', 'animation: spin 6s linear infinite');
          document.querySelector('.center').append(el);
          const d = getComputedStyle(document.querySelector('.autopill .d'));
          return {
            dot: d.animationName,
            timing: [d.animationDuration, d.animationTimingFunction, d.animationIterationCount].join(' '),
            sweep: getComputedStyle(el).animationName,
            fill: getComputedStyle($('fUp')).transition,
          };
        });
        assert.deepEqual({ ...out, timing: undefined }, { dot, timing: undefined, sweep, fill: 'width 0.2s linear' }, reducedMotion);
        if (dot !== 'none') assert.equal(out.timing, '2s ease-in-out infinite');
      });
    }
  });
});

describe('screenshots', () => {
  // Layout regressions show here; refresh the pictures only with UPDATE_REFERENCE=1 tests/page/run.
  const shots = [
    ['home-normal-uk', 'uk', false],
    ['home-normal-en', 'en', false],
    ['home-demo-uk', 'uk', true],
    ['home-demo-en', 'en', true],
  ];
  for (const [name, code, demo] of shots) {
    test(`home view ${name}`, async () => {
      await withPage({}, async (p) => {
        const { page } = p;
        await page.$eval('img.logo', (img) => img.complete || new Promise((r) => img.addEventListener('load', r, { once: true })));
        if (code !== 'uk') await page.click(`.langsw [data-l="${code}"]`);
        if (demo) {
          await page.evaluate(() => {
            document.body.classList.add('demo-theme');
            $('demoBanner').style.display = 'flex';
          });
        }
        await page.mouse.move(0, 659);
        const result = await comparePng(name, await p.shot());
        assert.ok(result.ok, result.message);
      });
    });
  }

  test('a shifted layout fails the comparison', async (t) => {
    if (process.env.UPDATE_REFERENCE === '1') return t.skip('references are being written');
    await withPage({}, async (p) => {
      await p.page.$eval('img.logo', (img) => img.complete || new Promise((r) => img.addEventListener('load', r, { once: true })));
      await p.page.addStyleTag({ content: '.bar { height: 50px; }' });
      await p.page.mouse.move(0, 659);
      const result = await comparePng('home-normal-uk', await p.shot());
      assert.equal(result.ok, false, result.message);
    });
  });

  test('footer in update mode after a failed install, its reason shown whole on hover', async () => {
    const offer = { latest_version: '1.4.2', needs_update: true, url: 'http://127.0.0.1:9/b.zip', sha256: '9f2c', size: 1, notes: '' };
    const reason = 'checksum mismatch (expected 9f2c4e0a1b7d3e55, got 00aa11bb22cc33dd)';
    await withPage({ bridge: { check_update: offer, download_update: { $error: reason } } }, async (p) => {
      await p.flush();
      await p.page.click('#playBtn');
      await p.flush();
      // The fills ease to their new width over 0.2 s of the fake clock.
      await p.tick(300);
      const pc = await p.page.$eval('#pcUp', (e) => e.getBoundingClientRect().toJSON());
      await p.page.mouse.move(pc.x + 30, pc.y + pc.height / 2);
      const result = await comparePng('footer-update-failed-uk', await p.shot({ clip: { x: 0, y: 500, width: 1000, height: 160 } }));
      assert.ok(result.ok, result.message);
    });
  });

  test('settings overlay over the home view', async () => {
    await withPage({ bridge: { get_state: { install_dir: '/home/player/.local/share/ua.varnhold.launcher/game', installed_version: '1.3.0',
      demo_install_dir: '/home/player/.local/share/ua.varnhold.launcher/demo', demo_installed_version: '0.9.1' } } }, async (p) => {
      const { page } = p;
      await page.$eval('img.logo', (img) => img.complete || new Promise((r) => img.addEventListener('load', r, { once: true })));
      await p.tick(0);
      await page.click('#btnSettings');
      await page.mouse.move(0, 659);
      const result = await comparePng('settings-normal-uk', await p.shot());
      assert.ok(result.ok, result.message);
    });
  });
});
