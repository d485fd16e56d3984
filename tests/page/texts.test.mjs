// Texts and languages: the table, t, and the switch between Ukrainian and English.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, runPage } from './harness.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

const withPage = (options, fn) => runPage(env, options, fn);

// The texts that controls, states and messages depend on, exactly as the player must read them.
const FIXED = {
  settings: ['Налаштування', 'Settings'],
  online: ['операторів у мережі', 'operators online'],
  home: ['Головна', 'Home'],
  roadmap: ['Роадмап', 'Roadmap'],
  community: ['Спільнота', 'Community'],
  support: ['Підтримка', 'Support'],
  news_h: ['Новини', 'News'],
  feed_h: ['Стрічка', 'Feed'],
  roadmap_h: ['Роадмап', 'Roadmap'],
  community_h: ['Спільнота', 'Community'],
  support_h: ['Підтримка', 'Support'],
  auto: ['авто', 'auto'],
  feedbtn: ['Telegram-канал', 'Telegram channel'],
  more: ['Докладніше →', 'Read more →'],
  join: ['Приєднатися', 'Join'],
  subs: ['підписників', 'subscribers'],
  members: ['учасників', 'members'],
  open_tg: ['Відкрити в Telegram', 'Open in Telegram'],
  sup_email: ['Написати на пошту', 'Email us'],
  sup_discord: ['Discord для підтримки', 'Discord support'],
  sup_tg: ['Telegram для підтримки', 'Telegram support'],
  photo_lab: ['фото з Telegram', 'photo from Telegram'],
  tag_patch: ['Патч', 'Patch'],
  tag_upd: ['Оновлення', 'Update'],
  t1: ['22.06.2026', '22.06.2026'],
  t2: ['20.06.2026', '20.06.2026'],
  t3: ['18.06.2026', '18.06.2026'],
  update: ['Оновлення', 'Update'],
  total: ['Загалом', 'Total'],
  actual: ['актуально', 'up to date'],
  srv: ['Сервер онлайн', 'Server online'],
  srv_off: ['Сервер недоступний', 'Server unavailable'],
  play: ['Грати', 'Play'],
  download: ['Завантажити оновлення', 'Download update'],
  busy: ['ЗАВАНТАЖЕННЯ…', 'DOWNLOADING…'],
  installing: ['ВСТАНОВЛЕННЯ…', 'INSTALLING…'],
  launching: ['▶ Запуск гри…', '▶ Launching…'],
  not_installed: ['не встановлено', 'not installed'],
  set_eb: ['Налаштування', 'Settings'],
  set_path: ['Папка встановлення гри', 'Game install folder'],
  set_change: ['Змінити', 'Change'],
  set_open: ['Відкрити', 'Open'],
  set_ver: ['Версія', 'Version'],
  set_demo_eb: ['Демо-версія', 'Demo version'],
  set_demo_ver: ['Версія демо', 'Demo version #'],
  demo_banner: ['Демо-версія — обмежений набір юнітів', 'Demo version — limited set of units'],
  err_locked: ['забагато спроб — спробуйте за годину', 'too many attempts — try again in an hour'],
  err_net: ['немає зв’язку з сервером', 'no connection to server'],
  err_exe: ['гру не знайдено — перевстановіть', 'game not found — reinstall'],
  err_no_demo: ['демо тимчасово недоступне', 'demo temporarily unavailable'],
};

const ROLE_KEYS = ['comm_lead', 'sup_lead', 'tg_tag', 'ds_tag', 'yt_tag', 'tt_tag', 'sup_email_sub', 'sup_discord_sub',
  'sup_tg_sub', 'p1', 'p2', 'p3'];

// Keys that the document itself carries, in document order (set_open twice).
const DOCUMENT_KEYS = ['settings', 'online', 'demo_banner', 'home', 'roadmap', 'community', 'support', 'news_h', 'auto',
  'feed_h', 'feedbtn', 'roadmap_h', 'community_h', 'comm_lead', 'support_h', 'sup_lead', 'update', 'actual', 'total',
  'srv', 'play', 'set_eb', 'set_path', 'set_change', 'set_open', 'set_ver', 'set_demo_eb', 'set_open', 'set_demo_ver',
  'launching'];

const keyed = (page) => page.$$eval('[data-i18n]', (els) => els.map((e) => [e.getAttribute('data-i18n'), e.textContent]));

describe('text table', () => {
  test('both languages hold the same keys, the fixed texts exactly, and no markup characters', async () => {
    await withPage({}, async ({ page }) => {
      const table = await page.evaluate(() => I);
      assert.deepEqual(Object.keys(table).sort(), ['en', 'uk']);
      const keys = Object.keys(table.uk).sort();
      assert.deepEqual(Object.keys(table.en).sort(), keys);
      assert.deepEqual(keys, [...Object.keys(FIXED), ...ROLE_KEYS].sort());
      for (const [key, [uk, en]] of Object.entries(FIXED)) {
        assert.equal(table.uk[key], uk, `uk ${key}`);
        assert.equal(table.en[key], en, `en ${key}`);
      }
      for (const code of ['uk', 'en']) {
        for (const [key, text] of Object.entries(table[code])) {
          assert.equal(typeof text, 'string');
          assert.ok(text.length > 0, `${code} ${key} is not empty`);
          assert.doesNotMatch(text, /[&<>"]/, `${code} ${key} holds no markup characters`);
          assert.doesNotMatch(text, /'/, `${code} ${key} uses the typographic apostrophe`);
        }
      }
      for (const key of ROLE_KEYS) assert.notEqual(table.uk[key], table.en[key], `${key} is translated`);
    });
  });

  test('t looks up the current language and falls back to the key', async () => {
    await withPage({}, async ({ page }) => {
      const out = await page.evaluate(() => {
        const r = [t('play'), t('no_such_key'), t('__proto__'), t('constructor')];
        setLang('en');
        r.push(t('play'), t('no_such_key'));
        return r;
      });
      assert.deepEqual(out, ['Грати', 'no_such_key', '__proto__', 'constructor', 'Play', 'no_such_key']);
    });
  });
});

describe('language switch', () => {
  test('the document starts in Ukrainian with every key in place', async () => {
    await withPage({}, async ({ page }) => {
      const html = await page.evaluate(async () => {
        const d = new DOMParser().parseFromString(await (await fetch('/index.html')).text(), 'text/html');
        return [...d.querySelectorAll('[data-i18n]')].map((e) => [e.getAttribute('data-i18n'), e.textContent]);
      });
      assert.deepEqual(html.map(([k]) => k), DOCUMENT_KEYS);
      const uk = await page.evaluate(() => I.uk);
      for (const [key, text] of html) assert.equal(text, uk[key], `document text of ${key}`);
      assert.equal(await page.evaluate(() => [document.documentElement.lang, lang].join()), 'uk,uk');
    });
  });

  test('EN shows every keyed element in English; UA gives back the document texts exactly', async () => {
    await withPage({}, async ({ page }) => {
      await page.click('.langsw [data-l="en"]');
      const en = await page.evaluate(() => I.en);
      const state = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        on: [...document.querySelectorAll('.langsw button')].map((b) => b.classList.contains('on')),
      }));
      assert.deepEqual(state, { lang: 'en', on: [false, true] });
      const inEnglish = await keyed(page);
      assert.ok(inEnglish.length >= DOCUMENT_KEYS.length - 1);
      for (const [key, text] of inEnglish) assert.equal(text, en[key], `English text of ${key}`);
      assert.equal(await page.$eval('#playBtn', (b) => b.textContent), '▶ Play');
      const fixedEn = await page.evaluate(() => [$('btnMin').title, $('btnClose').title, $('btnOpt').title,
        document.querySelector('.acct').textContent, document.querySelector('.emblem h1').textContent, $('pcTot').textContent]);
      assert.deepEqual(fixedEn, ['Згорнути', 'Закрити', 'Параметри', 'OPОПЕРАТОР', 'Varnhold', '100%']);

      await page.click('.langsw [data-l="uk"]');
      const original = await page.evaluate(async () => {
        const d = new DOMParser().parseFromString(await (await fetch('/index.html')).text(), 'text/html');
        return [...d.querySelectorAll('[data-i18n]')].map((e) => [e.getAttribute('data-i18n'), e.textContent]);
      });
      const back = await keyed(page);
      // The play button's keyed text is redrawn without its key once the play flow draws the button.
      assert.deepEqual(back, original.filter(([k]) => k !== 'play'));
      assert.equal(await page.$eval('#playBtn', (b) => b.textContent), '▶ Грати');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'uk');
    });
  });

  test('drawn texts follow the switch: placeholder posts, carousel labels and community cards', async () => {
    await withPage({}, async ({ page }) => {
      const read = () => page.evaluate(() => ({
        tag: document.querySelector('#hero .htag').textContent,
        text: document.querySelector('#hero .ptext').textContent,
        more: document.querySelector('#hero .more').textContent,
        feed: [...document.querySelectorAll('#feedlist .pf-time')].map((e) => e.textContent),
        join: document.querySelector('#commgrid .cc-b').textContent,
      }));
      const uk = await read();
      await page.click('.langsw [data-l="en"]');
      const en = await read();
      assert.deepEqual(uk, { tag: 'Патч', text: await page.evaluate(() => I.uk.p1), more: 'Докладніше →',
        feed: ['22.06.2026', '20.06.2026', '18.06.2026'], join: 'Приєднатися →' });
      assert.deepEqual(en, { tag: 'Patch', text: await page.evaluate(() => I.en.p1), more: 'Read more →',
        feed: ['22.06.2026', '20.06.2026', '18.06.2026'], join: 'Join →' });
    });
  });

  test('the switch runs its steps in order, placeholders rebuilt only while the service posts are missing', async () => {
    await withPage({}, async ({ page }) => {
      const runs = await page.evaluate(() => {
        const out = [];
        const steps = ['updateDemoBanner', 'placeholderPosts', 'renderAll', 'renderHero', 'refreshPlayLabel', 'fillInfo'];
        for (const name of steps) {
          const real = window[name];
          window[name] = (...args) => {
            // The first step already sees the new language, button and document texts.
            if (name === 'updateDemoBanner') {
              out.push([document.documentElement.lang, lang, document.querySelector('.langsw .on').dataset.l,
                document.querySelector('[data-i18n="news_h"]').textContent].join());
            }
            out.push(name === 'renderHero' ? `${name}(${args[0]})` : name);
            return real(...args);
          };
        }
        heroIdx = 2;
        setLang('en');
        const first = out.splice(0);
        usingReal = true;
        setLang('uk');
        return [first, out];
      });
      assert.deepEqual(runs, [
        ['en,en,en,News', 'updateDemoBanner', 'placeholderPosts', 'renderAll', 'renderHero(2)', 'refreshPlayLabel', 'fillInfo'],
        ['uk,uk,uk,Новини', 'updateDemoBanner', 'renderAll', 'renderHero(2)', 'refreshPlayLabel', 'fillInfo'],
      ]);
    });
  });

  test('an open post viewer keeps its texts through a switch until a post is opened again', async () => {
    await withPage({}, async ({ page }) => {
      const viewer = () => page.evaluate(() => [document.querySelector('#pmCard .pm-btn').textContent.trim(),
        document.querySelector('#pmCard .pm-text').textContent]);
      await page.click('.pfi[data-postidx="0"]');
      const uk = await viewer();
      // The language buttons lie under the open viewer, so the switch is clicked from the script.
      await page.evaluate(() => document.querySelector('.langsw [data-l="en"]').click());
      assert.deepEqual(await viewer(), uk, 'unchanged while open');
      await page.evaluate(() => openPost(0));
      assert.deepEqual(await viewer(), await page.evaluate(() => [I.en.open_tg, I.en.p1]), 'redrawn on the next open');
      assert.deepEqual(uk, await page.evaluate(() => [I.uk.open_tg, I.uk.p1]));
    });
  });

  test('an element whose key the table lacks keeps its content; the same button switches again', async () => {
    await withPage({}, async ({ page }) => {
      const out = await page.evaluate(() => {
        const el = document.createElement('span');
        el.setAttribute('data-i18n', 'no_such_key');
        el.textContent = 'kept';
        document.querySelector('.center').append(el);
        document.querySelector('.langsw [data-l="en"]').click();
        document.querySelector('.langsw [data-l="en"]').click();
        return [el.textContent, document.querySelector('[data-i18n="news_h"]').textContent, document.documentElement.lang];
      });
      assert.deepEqual(out, ['kept', 'News', 'en']);
    });
  });
});
