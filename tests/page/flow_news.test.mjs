// News, notice bar, online count, channels and the community, support and roadmap views of the page.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser } from './harness.mjs';
import { flush, click, text, html, shown, tr, openPage } from './flow_support.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(() => env.close());

const POST = (n, extra = {}) => ({ tag: `tag${n}`, time: `time${n}`, text: `text${n}`, photo: '', link: `https://t.me/varnhold/${n}`, ...extra });
const heroText = (p) => text(p, '#hero .ptext');
const feedTexts = (p) => p.page.evaluate(() => [...document.querySelectorAll('#feedlist .pfi .pf-txt')].map((e) => e.textContent));

describe('feed', () => {
  it('real posts replace the placeholders for good', async () => {
    const p = await openPage(env, { get_feed: { $pending: true } });
    assert.deepEqual(await feedTexts(p), [await tr(p, 'p1'), await tr(p, 'p2'), await tr(p, 'p3')]);
    await p.settle('get_feed', { ok: { posts: [POST(1), POST(2, { photo: 'http://127.0.0.1:9/a.png' })] } });
    assert.deepEqual(await feedTexts(p), ['text1', 'text2']);
    assert.equal(await heroText(p), 'text1');
    await click(p, '.langsw [data-l="en"]');
    assert.deepEqual(await feedTexts(p), ['text1', 'text2'], 'service posts stay as sent');
    assert.equal(await text(p, '#hero .more'), 'Read more →');
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('#feedlist .pfi svg radialGradient#pg0').length), 1, 'a post without photo shows the seed-0 picture');
    assert.equal(await p.page.evaluate(() => document.querySelector('#feedlist .pfi:nth-child(2) img').getAttribute('src')), 'http://127.0.0.1:9/a.png');
    await p.close();
  });

  it('a photo that cannot be loaded leaves its box empty; one that loads shows', async () => {
    const p = await openPage(env, { get_feed: { $pending: true } });
    const good = `${p.base}/assets/logo.png`;
    const bad = [`${p.base}/no-such-photo.png`, 'http://127.0.0.1:9/closed-port.png'];
    await p.settle('get_feed', { ok: { posts: [POST(1, { photo: bad[0] }), POST(2, { photo: good }), POST(3, { photo: bad[1] })] } });
    await click(p, '#feedlist .pfi[data-postidx="0"]');
    // Every picture has settled, one way or the other.
    await p.page.waitForFunction(() => [...document.querySelectorAll('#hero img, #feedlist img, #pmCard img')].every((i) => i.complete));
    const pictures = await p.page.evaluate(() => [...document.querySelectorAll('#hero img, #feedlist img, #pmCard img')].map((img) => ({
      src: img.getAttribute('src'),
      hidden: getComputedStyle(img).visibility === 'hidden',
      box: [img.parentElement.getBoundingClientRect().width, img.parentElement.getBoundingClientRect().height],
    })));
    assert.deepEqual(pictures.map((x) => [x.src, x.hidden]), [
      [bad[0], true], [bad[0], true], [good, false], [bad[1], true], [bad[0], true],
    ]);
    assert.deepEqual(pictures.slice(0, 4).map((x) => x.box), [[250, 228], [42, 42], [42, 42], [42, 42]], 'the boxes keep their size');
    assert.equal(pictures[4].box[1], 230);
    await p.close();
  });

  const keep = [
    { name: 'an empty posts list', reply: { posts: [] } },
    { name: 'a failure', reply: { $error: 'network: x' } },
    { name: 'posts that are not objects', reply: { posts: ['a', 1] } },
    { name: 'no posts key', reply: {} },
  ];
  for (const row of keep) {
    it(`${row.name} keeps the placeholders, which follow the language`, async () => {
      const p = await openPage(env, { get_feed: row.reply });
      await click(p, '.langsw [data-l="en"]');
      assert.equal(await p.page.evaluate(() => usingReal), false);
      const en = await p.page.evaluate(() => [I.en.p1, I.en.p2, I.en.p3]);
      assert.deepEqual(await feedTexts(p), en);
      assert.equal(await text(p, '#hero .htag'), await p.page.evaluate(() => I.en.tag_patch));
      assert.deepEqual(await p.errors(), []);
      await p.close();
    });
  }

  it('line breaks: one line in the carousel and the list, kept in the viewer', async () => {
    const p = await openPage(env, { get_feed: { posts: [POST(1, { text: 'first  \n\n  second\r\nthird', link: '' })] } });
    assert.equal(await heroText(p), 'first second third');
    assert.deepEqual(await feedTexts(p), ['first second third']);
    await click(p, '#feedlist .pfi');
    assert.equal(await p.page.evaluate(() => $('ovlPost').classList.contains('on')), true);
    assert.equal(await html(p, '#pmCard .pm-text'), 'first  <br><br>  second<br>third');
    assert.equal(await p.page.evaluate(() => document.querySelector('#pmCard .pm-btn').getAttribute('data-href')), await p.page.evaluate(() => LINKS.telegram), 'a post without a link opens the channel');
    await p.close();
  });
});

describe('carousel', () => {
  const current = (p) => p.page.evaluate(() => [heroIdx, document.querySelector('#hero .dots .on').getAttribute('data-slide')]);

  it('advances every 6,000 ms and wraps around both ways; a manual move restarts the timer', async () => {
    const p = await openPage(env, { get_feed: { posts: [] } });
    assert.deepEqual(await current(p), [0, '0']);
    await p.tick(6000);
    assert.deepEqual(await current(p), [1, '1']);
    await p.tick(12000);
    assert.deepEqual(await current(p), [0, '0'], 'after the last slide comes the first');
    await click(p, '#hero [data-hero="prev"]');
    assert.deepEqual(await current(p), [2, '2'], 'previous on the first shows the last');
    await click(p, '#hero [data-hero="next"]');
    assert.deepEqual(await current(p), [0, '0'], 'next on the last shows the first');
    await p.tick(5000);
    await click(p, '#hero [data-slide="2"]');
    assert.deepEqual(await current(p), [2, '2']);
    await p.tick(5999);
    assert.deepEqual(await current(p), [2, '2'], 'the manual move got a full period');
    await p.tick(1);
    assert.deepEqual(await current(p), [0, '0']);
    await p.close();
  });

  it('one post: no timer, arrows and dot redraw the same slide', async () => {
    const p = await openPage(env, { get_feed: { posts: [POST(1)] } });
    await p.tick(20000);
    assert.equal(await heroText(p), 'text1');
    assert.equal(await p.page.evaluate(() => heroTimer), null);
    await click(p, '#hero [data-hero="next"]');
    await click(p, '#hero [data-hero="prev"]');
    await click(p, '#hero [data-slide="0"]');
    assert.equal(await heroText(p), 'text1');
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('#hero .dots [data-slide]').length), 1);
    await p.close();
  });

  it('the more button opens the slide shown', async () => {
    const p = await openPage(env, { get_feed: { posts: [POST(1), POST(2)] } });
    await p.tick(6000);
    await click(p, '#hero .more');
    assert.equal(await text(p, '#pmCard .pm-text'), 'text2');
    assert.equal(await text(p, '#pmCard .pm-src'), 'Varnhold · time2');
    await click(p, '#pmCard .xclose');
    assert.equal(await p.page.evaluate(() => $('ovlPost').classList.contains('on')), false);
    await p.close();
  });
});

describe('values from the service show literally', () => {
  const EVIL = {
    tag: '<img src=x onerror="window.__pwned=1">&amp;',
    time: '<b>12:00</b>',
    text: '<script>window.__pwned=2</script> "quoted" & <i>x</i>',
    photo: 'http://127.0.0.1:9/p.png" onerror="window.__pwned=3',
    link: 'https://t.me/x?a="<b>"&c=1',
  };

  it('in the carousel, the list, the viewer, the counts and the version', async () => {
    const p = await openPage(env, {
      get_state: { install_dir: '<i>dir</i>', installed_version: '<b>1</b>&', demo_install_dir: '', demo_installed_version: '' },
      check_update: { $error: 'network: x' },
      get_feed: { posts: [EVIL] },
      get_social: { telegram: '<b>9</b>', discord: 5 },
    });
    await click(p, '#hero .more');
    await p.tick(1000);
    const seen = await p.page.evaluate(() => ({
      pwned: window.__pwned,
      injected: document.querySelectorAll('#hero b, #hero i, #hero script, #feedlist b, #feedlist i, #feedlist script, #pmCard b, #pmCard i, #pmCard script, #socrow b, #commgrid b, #supwrap b').length,
      imgs: [...document.querySelectorAll('#hero img, #feedlist img, #pmCard img')].map((i) => [i.getAttribute('src'), i.getAttribute('onerror')]),
      heroTag: document.querySelector('#hero .htag').textContent,
      heroTime: document.querySelector('#hero .ptime').textContent,
      heroText: document.querySelector('#hero .ptext').textContent,
      listTag: document.querySelector('#feedlist .pf-tag').textContent,
      viewerText: document.querySelector('#pmCard .pm-text').textContent,
      viewerTag: document.querySelector('#pmCard .pm-tag').textContent,
      href: document.querySelector('#pmCard .pm-btn').getAttribute('data-href'),
      chip: document.querySelector('#socrow [data-link="telegram"] .ct').textContent,
      card: document.querySelector('#commgrid [data-link="telegram"] .cc-num').textContent,
      support: document.querySelector('#supwrap .supinfo dd').textContent,
      setPath: $('setPath').textContent,
      setVer: $('setVer').textContent,
      srv: $('srvText').textContent,
    }));
    assert.equal(seen.pwned, undefined);
    assert.equal(seen.injected, 0);
    for (const [src, onerror] of seen.imgs) {
      assert.equal(src, EVIL.photo);
      assert.equal(onerror, null);
    }
    assert.equal(seen.heroTag, EVIL.tag);
    assert.equal(seen.listTag, EVIL.tag);
    assert.equal(seen.viewerTag, EVIL.tag);
    assert.equal(seen.heroTime, EVIL.time);
    assert.equal(seen.heroText, EVIL.text);
    assert.equal(seen.viewerText, EVIL.text);
    assert.equal(seen.href, EVIL.link);
    assert.equal(seen.chip, '<b>9</b>');
    assert.equal(seen.card, '<b>9</b>');
    assert.equal(seen.support, '<b>1</b>&');
    assert.equal(seen.setPath, '<i>dir</i>');
    assert.equal(seen.setVer, '<b>1</b>&');
    assert.equal(seen.srv, 'Сервер недоступний · v<b>1</b>&');
    await click(p, '#pmCard .pm-btn');
    assert.deepEqual((await p.calls('open_url')).map((c) => c.args), [{ url: EVIL.link }]);
    assert.equal(await p.page.evaluate(() => $('ovlPost').classList.contains('on')), true, 'the viewer stays open');
    await p.close();
  });

  it('the notice text shows as plain text', async () => {
    const p = await openPage(env, { get_announce: { active: true, text: '<b>down</b> & "soon"' } });
    assert.equal(await text(p, '#annText'), '<b>down</b> & "soon"');
    assert.equal(await p.page.evaluate(() => $('annText').children.length), 0);
    await p.close();
  });
});

describe('notice bar', () => {
  it('follows the dismissal rules over repeated loads', async () => {
    const A = { active: true, text: 'Maintenance at 22:00' };
    const B = { active: true, text: 'New patch' };
    const steps = [
      // [reply of this load, click dismiss after it, bar shown after it]
      [A, false, true],
      [A, true, false],
      [A, false, false],
      [{ active: true, text: '' }, false, false],
      [A, false, true],
      [A, true, false],
      [{ active: false, text: 'Maintenance at 22:00' }, false, false],
      [A, false, true],
      [A, true, false],
      [B, false, true],
      [{ $error: 'network: x' }, false, false],
      [B, false, true],
      [B, true, false],
      [{ $error: 'network: x' }, false, false],
      [B, false, false],
      [null, false, false],
      [B, false, true],
    ];
    const p = await openPage(env, { get_announce: { $sequence: steps.map((s) => s[0]) } });
    for (const [i, [, dismiss, want]] of steps.entries()) {
      if (i > 0) {
        await p.tick(120000);
        await flush(p);
      }
      if (dismiss) await click(p, '#annClose');
      assert.equal(await shown(p, 'ann'), want, `step ${i}`);
    }
    assert.equal((await p.calls('get_announce')).length, steps.length);
    await p.close();
  });
});

describe('counts', () => {
  const rows = [
    { name: 'live values replace the start counts, as received', social: { telegram: 12345, discord: '4k' }, telegram: '12345', discord: '4k' },
    { name: 'zero, empty and false keep the start counts', social: { telegram: 0, discord: '' }, telegram: '3 420', discord: '2 180' },
    { name: 'false and null keep them too', social: { telegram: false, discord: null }, telegram: '3 420', discord: '2 180' },
    { name: 'a failure keeps them', social: { $error: 'network: x' }, telegram: '3 420', discord: '2 180' },
    { name: 'youtube and tiktok never show a count', social: { youtube: 99, tiktok: '7' }, telegram: '3 420', discord: '2 180' },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const p = await openPage(env, { get_social: row.social });
      await click(p, '.langsw [data-l="en"]');
      const got = await p.page.evaluate(() => ({
        chips: [...document.querySelectorAll('#socrow .soc')].map((c) => [c.dataset.link, c.classList.contains('solo'), c.querySelector('.ct')?.textContent ?? null]),
        cards: [...document.querySelectorAll('#commgrid .commcard')].map((c) => [c.dataset.link, c.querySelector('.cc-num')?.textContent ?? null, c.querySelector('.cc-lab')?.textContent ?? null]),
      }));
      assert.deepEqual(got.chips, [['telegram', false, row.telegram], ['discord', false, row.discord], ['youtube', true, null], ['tiktok', true, null]]);
      assert.deepEqual(got.cards, [['telegram', row.telegram, 'subscribers'], ['discord', row.discord, 'members'], ['youtube', null, null], ['tiktok', null, null]]);
      await p.close();
    });
  }

  it('the online count: fmtNum groups, bad replies keep the last good count', async () => {
    const p = await openPage(env, { heartbeat: { $sequence: [{ online: 2026 }, { online: 'many' }, { $error: 'network: x' }, { online: 0 }, {}, { online: 120000 }] } });
    const seen = [await text(p, '#onlineN')];
    for (let i = 0; i < 5; i++) {
      await p.tick(90000);
      await flush(p);
      seen.push(await text(p, '#onlineN'));
    }
    assert.deepEqual(seen, ['2 026', '2 026', '2 026', '0', '0', '120 000']);
    await p.close();
  });

  it('the online count shows a dash until the first good reply', async () => {
    const p = await openPage(env, { heartbeat: { online: '12' } });
    assert.equal(await text(p, '#onlineN'), '—');
    await p.close();
  });

  it('fmtNum puts a space before every group of three digits in each run', async () => {
    const p = await openPage(env, {});
    const rows = [[0, '0'], [999, '999'], [1000, '1 000'], [2026, '2 026'], [120000, '120 000'], [1234567, '1 234 567'], [-45678, '-45 678'], [1234.5678, '1 234.5 678']];
    for (const [n, want] of rows) assert.equal(await p.page.evaluate((v) => fmtNum(v), n), want, String(n));
    await p.close();
  });
});

describe('views', () => {
  it('the roadmap picture follows the language and decodes at its size', async () => {
    const p = await openPage(env, {});
    const pic = () => p.page.evaluate(async () => {
      const img = document.querySelector('#rmimg img');
      await img.decode();
      return { lang, en: img.src === 'data:image/webp;base64,' + RM_EN, uk: img.src === 'data:image/webp;base64,' + RM_UK, w: img.naturalWidth, h: img.naturalHeight, alt: img.alt };
    });
    assert.deepEqual(await pic(), { lang: 'uk', en: false, uk: true, w: 2000, h: 1091, alt: 'Roadmap' });
    await click(p, '.langsw [data-l="en"]');
    assert.deepEqual(await pic(), { lang: 'en', en: true, uk: false, w: 2000, h: 1091, alt: 'Roadmap' });
    await p.close();
  });

  it('community cards, chips and support rows open their links once', async () => {
    const p = await openPage(env, { get_state: { install_dir: '', installed_version: '', demo_install_dir: '', demo_installed_version: '' } });
    const targets = ['#commgrid [data-link="discord"] .cc-b', '#commgrid [data-link="youtube"] .cc-name', '#socrow [data-link="tiktok"]', '#supwrap [data-link="email"] .sb-sub'];
    for (const sel of targets) await click(p, sel);
    const links = await p.page.evaluate(() => LINKS);
    assert.deepEqual((await p.calls('open_url')).map((c) => c.args.url), [links.discord, links.youtube, links.tiktok, links.email]);
    assert.equal(await text(p, '#supwrap .supinfo dd'), 'не встановлено');
    assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll('#supwrap .supbtn')].map((b) => b.dataset.link)), ['email', 'discord', 'telegram']);
    await p.close();
  });
});
