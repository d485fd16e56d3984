// Varnhold launcher page: the frame, the texts, the play flow and the news, in one script.
'use strict';

/* ==== frame: bridge, element lookup, views, overlays, clicks, links ==== */
// Read once: the shell injects its bridge before this script runs, or never (plain-browser preview).
const BRIDGE = typeof window.__VARNHOLD__ === 'object' && window.__VARNHOLD__ !== null;

// The preview's fixed replies, so the page starts and works in a plain browser. A fresh object per
// call keeps a caller's changes out of later replies.
function mockInvoke(cmd) {
  switch (cmd) {
    case 'get_state': return Promise.resolve({ install_dir: 'C:\\Games\\Varnhold', installed_version: '' });
    case 'check_update': return Promise.resolve({ latest_version: '', needs_update: false });
    case 'check_demo': return Promise.resolve({ version: '', sha256: '', notes: '', size: 0, error: 'no_demo' });
    case 'get_feed': return Promise.resolve({ posts: [] });
    case 'heartbeat': return Promise.resolve({ online: 1 });
    case 'get_social': return Promise.resolve({});
    case 'get_announce': return Promise.resolve({ active: false });
    default: return Promise.resolve(null);
  }
}

const invoke = BRIDGE
  ? (cmd, args) => window.__VARNHOLD__.invoke(cmd, args)
  : (cmd) => mockInvoke(cmd);

const listen = BRIDGE
  ? (event, handler) => window.__VARNHOLD__.listen(event, handler)
  : () => Promise.resolve(() => {});

const appWindow = BRIDGE ? window.__VARNHOLD__.window.getCurrent() : null;

const $ = (id) => document.getElementById(id);

function ovl(id, on) {
  const el = $(id);
  if (el) el.classList.toggle('on', Boolean(on));
}

function showView(name) {
  for (const view of document.querySelectorAll('.view')) view.classList.toggle('on', view.id === 'view-' + name);
  for (const item of document.querySelectorAll('.nav[data-view]')) item.classList.toggle('on', item.dataset.view === name);
}

// Only these schemes reach the system's handler; anything else (javascript:, file:, custom handlers) is dropped.
const URL_SCHEMES = new Set(['http', 'https', 'mailto']);

function openUrl(address) {
  if (typeof address !== 'string' || address === '') return;
  const colon = address.indexOf(':');
  if (colon < 0 || !URL_SCHEMES.has(address.slice(0, colon).toLowerCase())) return;
  if (BRIDGE) {
    invoke('open_url', { url: address }).catch(() => {});
    return;
  }
  // noopener keeps the opened site from reaching back into this page through window.opener.
  window.open(address, '_blank', 'noopener');
}

function openLink(key) {
  const address = Object.prototype.hasOwnProperty.call(LINKS, key) ? LINKS[key] : undefined;
  if (!address) return;
  openUrl(address);
}

// One handler for every click: the attribute order decides, not which element is nearer.
function delegate(event) {
  const start = event.target instanceof Element ? event.target : event.target && event.target.parentElement;
  if (!start) return;
  let el;
  if ((el = start.closest('[data-link]'))) return openLink(el.getAttribute('data-link'));
  if ((el = start.closest('[data-href]'))) return openUrl(el.getAttribute('data-href'));
  if ((el = start.closest('[data-postidx]'))) return openPost(Number(el.getAttribute('data-postidx')));
  if (start.closest('[data-act="openpost"]')) return openPost(heroIdx);
  if (start.closest('[data-act="closepost"]')) return ovl('ovlPost', false);
  if ((el = start.closest('[data-hero]'))) return stepHero(el.getAttribute('data-hero') === 'next' ? 1 : -1);
  if ((el = start.closest('[data-slide]'))) return gotoHero(Number(el.getAttribute('data-slide')));
}

// Handlers of the play flow and the news are named by their sections: play, dismissAnnounce,
// pickInstallDir, openInstallDir, openDemoInstallDir.
function bind() {
  const click = (el, fn) => { if (el) el.addEventListener('click', fn); };
  for (const btn of document.querySelectorAll('.langsw [data-l]')) click(btn, () => setLang(btn.dataset.l));
  if (appWindow) {
    click($('btnMin'), () => { Promise.resolve(appWindow.minimize()).catch(() => {}); });
    click($('btnClose'), () => { Promise.resolve(appWindow.close()).catch(() => {}); });
  }
  click($('annClose'), () => dismissAnnounce());
  click($('btnSettings'), () => ovl('ovlSet', true));
  click($('btnOpt'), () => ovl('ovlSet', true));
  click($('setClose'), () => ovl('ovlSet', false));
  click($('playBtn'), () => play());
  click($('btnPick'), () => pickInstallDir());
  click($('btnOpen'), () => openInstallDir());
  click($('btnOpenDemo'), () => openDemoInstallDir());
  for (const item of document.querySelectorAll('.nav[data-view]')) click(item, () => showView(item.dataset.view));
  document.addEventListener('click', delegate);
  click($('ovlPost'), (event) => { if (event.target === event.currentTarget) ovl('ovlPost', false); });
}
/* ==== end frame ==== */

/* ==== texts and languages ==== */
// Texts hold no markup and none of & < > ", so renderers may place them into markup as they are.
const I = {
  uk: {
    settings: 'Налаштування',
    online: 'операторів у мережі',
    home: 'Головна',
    roadmap: 'Роадмап',
    community: 'Спільнота',
    support: 'Підтримка',
    news_h: 'Новини',
    feed_h: 'Стрічка',
    roadmap_h: 'Роадмап',
    community_h: 'Спільнота',
    support_h: 'Підтримка',
    auto: 'авто',
    feedbtn: 'Telegram-канал',
    more: 'Докладніше →',
    comm_lead: 'Приєднуйтеся до спільноти: новини, скриншоти, девлоги й анонси релізів — першими.',
    join: 'Приєднатися',
    subs: 'підписників',
    members: 'учасників',
    open_tg: 'Відкрити в Telegram',
    tg_tag: 'Новини гри, патчі та анонси',
    ds_tag: 'Спільнота, обговорення та підтримка',
    yt_tag: 'Девлоги, трейлери та геймплей',
    tt_tag: 'Короткі кліпи та моменти з гри',
    sup_lead: 'Маєте питання чи проблему? Напишіть нам — ми допоможемо.',
    sup_email: 'Написати на пошту',
    sup_email_sub: 'Відповімо протягом доби',
    sup_discord: 'Discord для підтримки',
    sup_discord_sub: 'Швидка допомога від спільноти',
    sup_tg: 'Telegram для підтримки',
    sup_tg_sub: 'Новини та зв’язок',
    update: 'Оновлення',
    total: 'Загалом',
    actual: 'актуально',
    srv: 'Сервер онлайн',
    srv_off: 'Сервер недоступний',
    play: 'Грати',
    download: 'Завантажити оновлення',
    set_eb: 'Налаштування',
    set_path: 'Папка встановлення гри',
    set_change: 'Змінити',
    set_open: 'Відкрити',
    set_ver: 'Версія',
    launching: '▶ Запуск гри…',
    busy: 'ЗАВАНТАЖЕННЯ…',
    installing: 'ВСТАНОВЛЕННЯ…',
    not_installed: 'не встановлено',
    photo_lab: 'фото з Telegram',
    tag_patch: 'Патч',
    tag_upd: 'Оновлення',
    t1: '22.06.2026',
    t2: '20.06.2026',
    t3: '18.06.2026',
    p1: 'Патч 0.4.2: виправлено синхронізацію загонів, пришвидшено завантаження мап і переглянуто вартість артилерії.',
    p2: 'Девлог №7: як ми будуємо нову систему постачання і чому лінія фронту тепер тримається на логістиці.',
    p3: 'Оновлення мапи: новий східний сектор, переправи через річку та зміщені контрольні точки.',
    err_locked: 'забагато спроб — спробуйте за годину',
    err_net: 'немає зв’язку з сервером',
    err_exe: 'гру не знайдено — перевстановіть',
    err_no_demo: 'демо тимчасово недоступне',
    demo_banner: 'Демо-версія — обмежений набір юнітів',
    set_demo_eb: 'Демо-версія',
    set_demo_ver: 'Версія демо',
  },
  en: {
    settings: 'Settings',
    online: 'operators online',
    home: 'Home',
    roadmap: 'Roadmap',
    community: 'Community',
    support: 'Support',
    news_h: 'News',
    feed_h: 'Feed',
    roadmap_h: 'Roadmap',
    community_h: 'Community',
    support_h: 'Support',
    auto: 'auto',
    feedbtn: 'Telegram channel',
    more: 'Read more →',
    comm_lead: 'Join the community: news, screenshots, devlogs and release announcements — first.',
    join: 'Join',
    subs: 'subscribers',
    members: 'members',
    open_tg: 'Open in Telegram',
    tg_tag: 'Game news, patches and announcements',
    ds_tag: 'Community, discussion and support',
    yt_tag: 'Devlogs, trailers and gameplay',
    tt_tag: 'Short clips and game moments',
    sup_lead: 'Got a question or a problem? Write to us — we will help.',
    sup_email: 'Email us',
    sup_email_sub: 'We reply within a day',
    sup_discord: 'Discord support',
    sup_discord_sub: 'Quick help from the community',
    sup_tg: 'Telegram support',
    sup_tg_sub: 'News and contact',
    update: 'Update',
    total: 'Total',
    actual: 'up to date',
    srv: 'Server online',
    srv_off: 'Server unavailable',
    play: 'Play',
    download: 'Download update',
    set_eb: 'Settings',
    set_path: 'Game install folder',
    set_change: 'Change',
    set_open: 'Open',
    set_ver: 'Version',
    launching: '▶ Launching…',
    busy: 'DOWNLOADING…',
    installing: 'INSTALLING…',
    not_installed: 'not installed',
    photo_lab: 'photo from Telegram',
    tag_patch: 'Patch',
    tag_upd: 'Update',
    t1: '22.06.2026',
    t2: '20.06.2026',
    t3: '18.06.2026',
    p1: 'Patch 0.4.2: squad sync fixed, map loading sped up and artillery costs reworked.',
    p2: 'Devlog №7: how we are building the new supply system and why the front line now rests on logistics.',
    p3: 'Map update: a new eastern sector, river crossings and moved control points.',
    err_locked: 'too many attempts — try again in an hour',
    err_net: 'no connection to server',
    err_exe: 'game not found — reinstall',
    err_no_demo: 'demo temporarily unavailable',
    demo_banner: 'Demo version — limited set of units',
    set_demo_eb: 'Demo version',
    set_demo_ver: 'Demo version #',
  },
};

let lang = 'uk';

function t(key) {
  const map = Object.prototype.hasOwnProperty.call(I, lang) ? I[lang] : null;
  const text = map && Object.prototype.hasOwnProperty.call(map, key) ? map[key] : '';
  return text || key;
}

// The status texts that the play flow writes into the two keyed status lines; a switch carries
// them over into the new language instead of resetting the lines to "up to date" and "online".
const STATUS_KEYS = {
  srvText: ['srv', 'srv_off', 'err_locked', 'err_net', 'err_exe', 'err_no_demo'],
  pcUp: ['actual', 'installing', 'err_locked', 'err_net', 'err_exe', 'err_no_demo'],
};

function relabelStatus(el, from, to) {
  const text = el.textContent;
  for (const key of STATUS_KEYS[el.id]) {
    const old = from[key];
    if (!old || !to[key]) continue;
    if (text === old) return to[key];
    // The server line may carry the installed version after the status word.
    if (el.id === 'srvText' && (key === 'srv' || key === 'srv_off') && text.startsWith(old + ' · v')) {
      return to[key] + text.slice(old.length);
    }
  }
  return text;
}

function setLang(code) {
  const from = Object.prototype.hasOwnProperty.call(I, lang) ? I[lang] : {};
  const map = Object.prototype.hasOwnProperty.call(I, code) ? I[code] : null;
  lang = code;
  document.documentElement.lang = code;
  for (const btn of document.querySelectorAll('.langsw [data-l]')) btn.classList.toggle('on', btn.dataset.l === code);
  for (const el of document.querySelectorAll('[data-i18n]')) {
    const key = el.getAttribute('data-i18n');
    if (!map || !Object.prototype.hasOwnProperty.call(map, key) || !map[key]) continue;
    el.textContent = Object.prototype.hasOwnProperty.call(STATUS_KEYS, el.id) ? relabelStatus(el, from, map) : map[key];
  }
  updateDemoBanner();
  if (!usingReal) currentPosts = placeholderPosts();
  renderAll();
  renderHero(heroIdx);
  refreshPlayLabel();
  fillInfo();
}
/* ==== end texts ==== */

/* ==== update, install and play flow ==== */
/* ==== end play ==== */

/* ==== news, notice bar, online count and community ==== */
/* ==== end news ==== */

/* ==== start-up ==== */
document.addEventListener('DOMContentLoaded', () => {
  bind();
  init();
});
/* ==== end start-up ==== */
