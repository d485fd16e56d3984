// The update, install and play flow of the page, driven through a scripted bridge and the fake clock.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser } from './harness.mjs';
import { flush, click, text, width, shown, hasClass, tr, openPage } from './flow_support.mjs';

const STATE = { install_dir: '/games/varnhold', installed_version: '1.0', demo_install_dir: '/games/demo', demo_installed_version: '' };
const OFFER = { latest_version: '1.1', needs_update: true, url: 'http://127.0.0.1:9/b.zip', sha256: 'ab12', size: 10, notes: '' };

let env;
before(async () => { env = await startBrowser(); });
after(() => env.close());

async function playState(p) {
  return p.page.evaluate(() => ({
    mode: playMode,
    amber: $('playBtn').classList.contains('amber'),
    busy: $('playBtn').classList.contains('busy'),
    label: $('playBtn').textContent,
    ready: !!$('playBtn').querySelector('.tri') && !!$('playBtn').querySelector('.br.tr') && !!$('playBtn').querySelector('.br.bl'),
    pcUp: $('pcUp').textContent,
    pcTot: $('pcTot').textContent,
    fUp: $('fUp').style.width,
    fTot: $('fTot').style.width,
    srv: $('srvText').textContent,
    off: $('srvLed').classList.contains('off'),
    setVer: $('setVer').textContent,
  }));
}

describe('start-up order', () => {
  it('asks for the state alone first; Play works before it answers; then the calls leave in their order', async () => {
    const p = await env.open({ bridge: { get_state: { $pending: true }, check_update: OFFER, launch_game: null } });
    const cmds = async () => (await p.calls()).map((c) => c.cmd);
    await flush(p);
    // Nothing but the state call and the progress listener until the state answers, not even by timers.
    await p.tick(120000);
    assert.deepEqual(await p.calls(), [{ cmd: 'get_state', args: undefined }]);
    assert.equal(await p.listeners('download-progress'), 1);
    // The frame's first state, with Play already bound.
    const first = await playState(p);
    assert.deepEqual(
      { mode: first.mode, ready: first.ready, pcUp: first.pcUp, pcTot: first.pcTot, srv: first.srv, off: first.off },
      { mode: 'ready', ready: true, pcUp: 'актуально', pcTot: '100%', srv: 'Сервер онлайн', off: false },
    );
    await click(p, '#playBtn');
    assert.deepEqual(await cmds(), ['get_state', 'launch_game'], 'an early click starts the game');
    assert.equal(await hasClass(p, '#ovlLaunch', 'on'), true);
    assert.equal(await text(p, '#onlineN'), '—');

    assert.equal(await p.settle('get_state', { ok: STATE }), true);
    await flush(p);
    assert.deepEqual(await cmds(), ['get_state', 'launch_game', 'heartbeat', 'get_feed', 'get_social', 'get_announce', 'check_update']);
    assert.equal(await text(p, '#setPath'), '/games/varnhold');
    assert.equal((await playState(p)).mode, 'update', 'the check runs last and decides');
    await p.close();
  });
});

describe('update check decides the Play mode', () => {
  const rows = [
    {
      name: 'a build on offer turns Play into Download with its version',
      check: OFFER,
      want: { mode: 'update', amber: true, label: 'Завантажити оновлення', pcUp: '→ 1.1', pcTot: '0%', fUp: '0%', fTot: '0%', srv: 'Сервер онлайн · v1.0', off: false, setVer: '1.0' },
    },
    {
      name: 'needs_update without an address stays ready and takes the reported version',
      check: { ...OFFER, url: null },
      want: { mode: 'ready', ready: true, label: '▶ Грати', pcUp: 'актуально', pcTot: '100%', fUp: '100%', fTot: '100%', srv: 'Сервер онлайн · v1.0', setVer: '1.1' },
    },
    {
      name: 'nothing on offer with an empty version keeps the known version',
      check: { latest_version: '', needs_update: false, url: null, sha256: '', size: 0, notes: '' },
      want: { mode: 'ready', ready: true, pcUp: 'актуально', setVer: '1.0', off: false },
    },
    {
      name: 'a failed check reads as offline, whatever the error',
      check: { $error: 'bad response: error decoding response body' },
      want: { mode: 'ready', ready: true, pcUp: 'актуально', pcTot: '100%', fUp: '100%', srv: 'Сервер недоступний · v1.0', off: true, setVer: '1.0' },
    },
    {
      name: 'rate limiting reads as offline too, with no message',
      check: { $error: 'rate_limited' },
      want: { mode: 'ready', srv: 'Сервер недоступний · v1.0', off: true, pcUp: 'актуально' },
    },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const p = await openPage(env, { get_state: STATE, check_update: row.check });
      const got = await playState(p);
      for (const [k, v] of Object.entries(row.want)) assert.equal(got[k], v, `${k}`);
      assert.deepEqual(await p.errors(), []);
      await p.close();
    });
  }

  it('offline at start still launches the installed game on Play', async () => {
    const p = await openPage(env, { get_state: STATE, check_update: { $error: 'network: error sending request' } });
    await click(p, '#playBtn');
    assert.deepEqual((await p.calls('launch_game')).length, 1);
    await p.close();
  });

  it('a failed get_state shows empty settings and the check alone decides', async () => {
    const p = await openPage(env, { get_state: { $error: 'boom' }, check_update: OFFER });
    assert.equal(await text(p, '#setPath'), '—');
    assert.equal(await text(p, '#setVer'), 'не встановлено');
    assert.equal(await text(p, '#srvText'), 'Сервер онлайн');
    assert.equal((await playState(p)).mode, 'update');
    await p.close();
  });

  it('a later check that finds nothing returns Play from update to ready', async () => {
    const p = await openPage(env, {
      get_state: STATE,
      check_update: { $sequence: [OFFER, { ...OFFER, needs_update: false, latest_version: '1.0' }] },
      pick_install_dir: '/elsewhere',
    });
    assert.equal((await playState(p)).mode, 'update');
    await click(p, '#btnPick');
    const got = await playState(p);
    assert.equal(got.mode, 'ready');
    assert.equal(await text(p, '#setPath'), '/elsewhere');
    assert.equal((await p.calls('check_update')).length, 2);
    await p.close();
  });
});

describe('install', () => {
  const pending = () => ({ get_state: STATE, check_update: OFFER, download_update: { $pending: true }, launch_game: null });

  it('installs the build on offer, then Play starts the game', async () => {
    const p = await openPage(env, pending());
    await click(p, '#playBtn');
    let got = await playState(p);
    assert.equal(got.mode, 'busy');
    assert.equal(got.busy, true);
    assert.equal(got.label, 'ЗАВАНТАЖЕННЯ…');
    assert.equal(got.pcUp, '→ 1.1', 'until the first progress event the version stays');
    assert.deepEqual((await p.calls('download_update')).map((c) => c.args), [{ url: OFFER.url, sha256: 'ab12', version: '1.1' }]);

    await click(p, '#playBtn');
    assert.equal((await p.calls('download_update')).length, 1, 'a click while busy does nothing');
    assert.equal(await p.page.evaluate(() => { startDownload(); return busyLock; }), true);
    await flush(p);
    assert.equal((await p.calls('download_update')).length, 1, 'the lock keeps a second install out');

    await p.settle('download_update', { ok: null });
    got = await playState(p);
    assert.equal(got.mode, 'ready');
    assert.equal(got.ready, true);
    assert.equal(got.pcUp, 'актуально');
    assert.equal(got.fUp, '100%');
    assert.equal(got.pcTot, '100%');
    assert.equal(got.setVer, '1.1');
    assert.equal(got.srv, 'Сервер онлайн · v1.0', 'an install does not redraw the server line');

    await click(p, '#playBtn');
    assert.equal((await p.calls('launch_game')).length, 1);
    assert.equal((await p.calls('download_update')).length, 1);
    await p.close();
  });

  const failures = [
    { error: 'checksum mismatch (expected ab12, got ff00)', message: 'checksum mismatch (expected ab12, got ff00)' },
    { error: 'invalid Zip archive: Could not find EOCD', message: 'немає зв’язку з сервером' },
    { error: 'download failed: HTTP 404 Not Found', message: 'download failed: HTTP 404 Not Found' },
  ];
  for (const f of failures) {
    it(`a failed install (${f.error}) empties the bars, shows the message and offers the build again`, async () => {
      const p = await openPage(env, pending());
      await click(p, '#playBtn');
      await p.emit('download-progress', { downloaded: 5, total: 10, pct: 50, speed: 1, phase: 'download' });
      await flush(p);
      await p.settle('download_update', { err: f.error });
      const got = await playState(p);
      assert.equal(got.mode, 'update');
      assert.equal(got.amber, true);
      assert.equal(got.label, 'Завантажити оновлення');
      assert.equal(got.fUp, '0%');
      assert.equal(got.fTot, '0%');
      assert.equal(got.pcTot, '0%');
      assert.equal(got.pcUp, f.message);
      assert.equal(got.setVer, '1.0');
      await click(p, '#playBtn');
      const calls = await p.calls('download_update');
      assert.equal(calls.length, 2);
      assert.deepEqual(calls[1].args, calls[0].args);
      await p.close();
    });
  }

  it('draws every progress event by its rules', async () => {
    const p = await openPage(env, pending());
    await click(p, '#playBtn');
    const MiB = 1048576;
    const rows = [
      { payload: { downloaded: 5 * MiB, total: 10 * MiB, pct: 99.9, speed: 2 * MiB, phase: 'download' }, fUp: '99%', fTot: '99.1%', pcUp: '99% · 2.0 МБ/с', pcTot: '5 МБ / 10 МБ' },
      { payload: { downloaded: 5 * MiB, total: 0, pct: 0, speed: 512 * 1024, phase: 'download' }, fUp: '0%', fTot: '10%', pcUp: '0% · 512 КБ/с', pcTot: '5 МБ / 0 МБ' },
      { payload: { pct: 100, phase: 'download', downloaded: 3 * 1073741824, total: 3 * 1073741824, speed: 0 }, fUp: '100%', fTot: '100%', pcUp: '100% · —', pcTot: '3.0 ГБ / 3.0 ГБ' },
      { payload: {}, fUp: '0%', fTot: '10%', pcUp: '0% · —', pcTot: '0 МБ / 0 МБ' },
      { payload: { pct: 40, phase: 'something' }, fUp: '40%', fTot: '46%', pcUp: '40% · —', pcTot: '0 МБ / 0 МБ' },
      { payload: { pct: 10, downloaded: 7, total: 9, speed: 0, phase: 'extract' }, fUp: '100%', fTot: '46%', pcUp: 'ВСТАНОВЛЕННЯ…', pcTot: '0 МБ / 0 МБ' },
      { payload: { pct: 0, downloaded: 0, total: 0, speed: 0, phase: 'done' }, fUp: '100%', fTot: '46%', pcUp: 'ВСТАНОВЛЕННЯ…', pcTot: '0 МБ / 0 МБ' },
    ];
    for (const row of rows) {
      await p.emit('download-progress', row.payload);
      await flush(p);
      const got = await playState(p);
      assert.deepEqual(
        { fUp: got.fUp, fTot: got.fTot, pcUp: got.pcUp, pcTot: got.pcTot },
        { fUp: row.fUp, fTot: row.fTot, pcUp: row.pcUp, pcTot: row.pcTot },
        JSON.stringify(row.payload),
      );
    }
    assert.equal((await playState(p)).mode, 'busy', 'progress never changes the mode');
    await p.close();
  });

  it('registers one progress listener before start-up and draws events in any mode', async () => {
    const p = await openPage(env, { get_state: STATE, check_update: { $error: 'network: x' } });
    assert.equal(await p.listeners('download-progress'), 1);
    await p.emit('download-progress', { pct: 30, downloaded: 0, total: 0, speed: 0, phase: 'download' });
    await flush(p);
    assert.equal(await width(p, 'fUp'), '30%');
    await p.close();
  });

  it('a folder change during an install checks only once the install has ended', async () => {
    const p = await openPage(env, { ...pending(), pick_install_dir: '/new', check_update: { $sequence: [OFFER, { ...OFFER, needs_update: false }] } });
    await click(p, '#playBtn');
    await click(p, '#btnPick');
    assert.equal(await text(p, '#setPath'), '/new');
    assert.equal((await p.calls('check_update')).length, 1);
    assert.equal((await playState(p)).mode, 'busy');
    await p.settle('download_update', { ok: null });
    await flush(p);
    assert.equal((await p.calls('check_update')).length, 2);
    assert.equal((await playState(p)).mode, 'ready');
    await p.close();
  });

  it('a check that was out when the install began leaves Play busy and asks again once it ended', async () => {
    const p = await openPage(env, {
      ...pending(),
      pick_install_dir: '/new',
      check_update: { $sequence: [OFFER, { $pending: true }, { ...OFFER, needs_update: false, latest_version: '1.1' }] },
    });
    await click(p, '#btnPick');
    await click(p, '#playBtn');
    await p.emit('download-progress', { downloaded: 1048576, total: 2097152, pct: 50, speed: 0, phase: 'download' });
    await flush(p);
    await p.settle('check_update', { ok: { ...OFFER, needs_update: false, latest_version: '1.0' } });
    let got = await playState(p);
    assert.equal(got.mode, 'busy');
    assert.equal(got.label, 'ЗАВАНТАЖЕННЯ…');
    assert.deepEqual([got.fUp, got.pcTot], ['50%', '1 МБ / 2 МБ'], 'the stale answer does not touch the bars');
    assert.equal(await p.page.evaluate(() => pendingUpdate && pendingUpdate.latest_version), '1.1');
    await p.settle('download_update', { ok: null });
    await flush(p);
    assert.equal((await p.calls('check_update')).length, 3);
    got = await playState(p);
    assert.equal(got.mode, 'ready');
    assert.equal(got.setVer, '1.1');
    await p.close();
  });

  it('a check asked before an install and answering after it is asked again', async () => {
    const p = await openPage(env, {
      ...pending(),
      pick_install_dir: '/new',
      check_update: { $sequence: [OFFER, { $pending: true }, { ...OFFER, needs_update: false, latest_version: '1.1' }] },
    });
    await click(p, '#btnPick');
    await click(p, '#playBtn');
    await p.settle('download_update', { ok: null });
    await p.settle('check_update', { ok: OFFER });
    await flush(p);
    assert.equal((await p.calls('check_update')).length, 3);
    const got = await playState(p);
    assert.equal(got.mode, 'ready', 'the build just installed is not offered again');
    assert.equal(got.setVer, '1.1');
    await p.close();
  });

  it('a game build on offer when demo mode begins installs as the game build', async () => {
    const p = await openPage(env, { ...pending(), check_demo: { $pending: true } });
    await p.page.evaluate(() => document.querySelector('.emblem').dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
    await flush(p);
    await click(p, '#playBtn');
    assert.equal((await p.calls('download_demo')).length, 0, 'the game archive never goes into the demo folder');
    assert.deepEqual((await p.calls('download_update')).map((c) => c.args), [{ url: OFFER.url, sha256: 'ab12', version: '1.1' }]);
    await p.settle('download_update', { ok: null });
    await flush(p);
    assert.equal(await text(p, '#setVer'), '1.1');
    assert.equal(await p.page.evaluate(() => appState.demo_installed_version), '');
    await p.close();
  });

  it('a cancelled or failed folder pick changes nothing', async () => {
    const p = await openPage(env, { get_state: STATE, check_update: OFFER, pick_install_dir: { $sequence: [null, { $error: 'channel closed' }, ''] } });
    for (let i = 0; i < 3; i++) await click(p, '#btnPick');
    assert.equal(await text(p, '#setPath'), '/games/varnhold');
    assert.equal((await p.calls('check_update')).length, 1);
    assert.deepEqual(await p.errors(), []);
    await p.close();
  });
});

describe('values from the back end show literally', () => {
  const EVIL = '<img src=x onerror="window.__pwned=1">&amp;';

  it('in the pending version, the error messages, the versions and the folder', async () => {
    const p = await openPage(env, {
      get_state: { ...STATE, demo_installed_version: EVIL, demo_install_dir: EVIL },
      check_update: { ...OFFER, latest_version: EVIL },
      download_update: { $error: EVIL },
      launch_game: { $error: EVIL },
      pick_install_dir: EVIL,
    });
    const seen = () => p.page.evaluate(() => ({
      pwned: window.__pwned,
      markup: document.querySelectorAll('#pcUp *, #srvText *, #setPath *, #setDemoPath *, #setDemoVer *').length,
      pcUp: $('pcUp').textContent,
      srv: $('srvText').textContent,
    }));
    assert.equal((await seen()).pcUp, '→ ' + EVIL);
    await click(p, '#playBtn');
    assert.equal((await seen()).pcUp, EVIL, 'the failed install message');
    await p.page.evaluate(() => setPlayMode('ready'));
    await click(p, '#playBtn');
    assert.equal((await seen()).srv, EVIL, 'the failed launch message');
    await click(p, '#btnPick');
    const got = await seen();
    assert.equal(got.pwned, undefined);
    assert.equal(got.markup, 0);
    assert.deepEqual(await p.page.evaluate(() => [$('setPath').textContent, $('setDemoPath').textContent, $('setDemoVer').textContent]), [EVIL, EVIL, EVIL]);
    await p.close();
  });
});

describe('formatting', () => {
  it('fmtSize and fmtSpeed round at their unit boundaries', async () => {
    const p = await openPage(env, {});
    const rows = [
      ['fmtSize', 0, '0 МБ'],
      ['fmtSize', undefined, '0 МБ'],
      ['fmtSize', 524287, '0 МБ'],
      ['fmtSize', 524288, '1 МБ'],
      ['fmtSize', 1073741823, '1024 МБ'],
      ['fmtSize', 1073741824, '1.0 ГБ'],
      ['fmtSize', 1.05 * 1073741824 + 1, '1.1 ГБ'],
      ['fmtSize', 1181116006, '1.1 ГБ'],
      ['fmtSpeed', 0, '—'],
      ['fmtSpeed', undefined, '—'],
      ['fmtSpeed', 511, '0 КБ/с'],
      ['fmtSpeed', 512, '1 КБ/с'],
      ['fmtSpeed', 1048575, '1024 КБ/с'],
      ['fmtSpeed', 1048576, '1.0 МБ/с'],
      ['fmtSpeed', 1.25 * 1048576, '1.3 МБ/с'],
      ['fmtSpeed', 10.04 * 1048576, '10.0 МБ/с'],
    ];
    for (const [fn, arg, want] of rows) {
      const got = await p.page.evaluate(([f, a]) => window[f](a === null ? undefined : a), [fn, arg === undefined ? null : arg]);
      assert.equal(got, want, `${fn}(${arg})`);
    }
    await p.close();
  });

  it('mapError applies its rules in order on the lower-cased text', async () => {
    const p = await openPage(env, {});
    const rows = [
      ['no_demo', 'err_no_demo'],
      ['NO_DEMO rate_limited', 'err_no_demo'],
      ['rate_limited', 'err_locked'],
      ['Account LOCKED exe_not_found', 'err_locked'],
      ['exe_not_found', 'err_exe'],
      ['exe_not_found: network', 'err_exe'],
      ['network: error sending request for url (x)', 'err_net'],
      ['failed to launch: Exec format error (os error 8)', null],
      ['failed to launch: Permission denied on the Internet (os error 13)', 'err_net'],
      ['invalid Zip archive: Invalid local file header', 'err_net'],
      ['not_installed', null],
      ['Checksum Mismatch (expected AB, got cd)', null],
      ['', null],
    ];
    for (const [error, key] of rows) {
      const got = await p.page.evaluate((e) => mapError(e), error);
      assert.equal(got, key ? await tr(p, key) : error, error);
    }
    await p.close();
  });
});

describe('launch', () => {
  it('shows the launch overlay for 1,600 ms after the launch answered', async () => {
    const p = await openPage(env, { get_state: STATE, check_update: { ...OFFER, needs_update: false } });
    await click(p, '#playBtn');
    assert.equal(await hasClass(p, '#ovlLaunch', 'on'), true);
    await p.tick(1599);
    assert.equal(await hasClass(p, '#ovlLaunch', 'on'), true);
    await p.tick(1);
    assert.equal(await hasClass(p, '#ovlLaunch', 'on'), false);
    await p.close();
  });

  it('two failed launches a second apart: the second message gets its full time', async () => {
    const p = await openPage(env, {
      get_state: STATE,
      check_update: { ...OFFER, needs_update: false },
      launch_game: { $sequence: [{ $error: 'exe_not_found' }, { $error: 'not_installed' }] },
    });
    await click(p, '#playBtn');
    assert.equal(await text(p, '#srvText'), 'гру не знайдено — перевстановіть');
    await p.tick(1000);
    await click(p, '#playBtn');
    assert.equal(await text(p, '#srvText'), 'not_installed');
    await p.tick(2499);
    assert.equal(await text(p, '#srvText'), 'not_installed');
    await p.tick(1);
    assert.equal(await text(p, '#srvText'), 'Сервер онлайн · v1.0');
    assert.equal(await hasClass(p, '#ovlLaunch', 'on'), false);
    assert.equal(await hasClass(p, '#srvLed', 'off'), false);
    await p.close();
  });

  it('the preview without a bridge launches and shows the overlay', async () => {
    const p = await env.open({});
    await flush(p);
    await click(p, '#playBtn');
    assert.equal(await hasClass(p, '#ovlLaunch', 'on'), true);
    assert.equal(await text(p, '#onlineN'), '1');
    assert.deepEqual(await p.errors(), []);
    await p.close();
  });
});

describe('language switch', () => {
  it('redraws the busy button and keeps the progress while installing', async () => {
    const p = await openPage(env, { get_state: STATE, check_update: OFFER, download_update: { $pending: true } });
    await click(p, '#playBtn');
    await p.emit('download-progress', { downloaded: 1048576, total: 2097152, pct: 50, speed: 2048, phase: 'download' });
    await flush(p);
    await click(p, '.langsw [data-l="en"]');
    const got = await playState(p);
    assert.equal(got.label, 'DOWNLOADING…');
    assert.equal(got.pcUp, '50% · 2 КБ/с');
    assert.equal(got.srv, 'Server online · v1.0');
    await p.emit('download-progress', { phase: 'extract' });
    await flush(p);
    assert.equal(await text(p, '#pcUp'), 'INSTALLING…');
    await p.settle('download_update', { err: 'network: reset' });
    await click(p, '.langsw [data-l="uk"]');
    assert.equal(await text(p, '#pcUp'), 'немає зв’язку з сервером');
    assert.equal(await text(p, '#playBtn'), 'Завантажити оновлення');
    await p.close();
  });

  it('in update mode writes the pending version back and relabels the button', async () => {
    const p = await openPage(env, { get_state: STATE, check_update: OFFER });
    await click(p, '.langsw [data-l="en"]');
    const got = await playState(p);
    assert.equal(got.label, 'Download update');
    assert.equal(got.pcUp, '→ 1.1');
    await p.close();
  });

  it('keeps an offline server line offline, and a message showing until its time is up', async () => {
    const p = await openPage(env, { get_state: STATE, check_update: { $error: 'network: x' }, launch_game: { $error: 'exe_not_found' } });
    await click(p, '#playBtn');
    await click(p, '.langsw [data-l="en"]');
    assert.equal(await text(p, '#srvText'), 'гру не знайдено — перевстановіть');
    assert.equal(await text(p, '#pcUp'), 'up to date');
    await p.tick(2500);
    assert.equal(await text(p, '#srvText'), 'Server unavailable · v1.0');
    await p.close();
  });
});

describe('demo mode', () => {
  const base = { get_state: { ...STATE, demo_installed_version: '0.3' }, check_update: { ...OFFER, needs_update: false, latest_version: '1.0' } };
  const enter = (p) => p.page.evaluate(() => document.querySelector('.emblem').dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));

  it('a double click on the emblem enters demo mode and checks the demo build', async () => {
    const p = await openPage(env, { ...base, check_demo: { version: '0.4', sha256: 'cd', size: 1, notes: '', url: 'http://127.0.0.1:9/d.zip', error: null }, download_demo: null, launch_demo: null });
    assert.equal(await shown(p, 'demoBanner'), false);
    await enter(p);
    await flush(p);
    assert.equal(await shown(p, 'demoBanner'), true);
    assert.equal(await p.page.evaluate(() => document.body.classList.contains('demo-theme')), true);
    let got = await playState(p);
    assert.equal(got.mode, 'update');
    assert.equal(got.pcUp, '→ 0.4');
    await click(p, '#playBtn');
    assert.deepEqual((await p.calls('download_demo')).map((c) => c.args), [{ url: 'http://127.0.0.1:9/d.zip', sha256: 'cd', version: '0.4' }]);
    got = await playState(p);
    assert.equal(got.mode, 'ready');
    assert.equal(got.setVer, '1.0', 'the game version is untouched');
    assert.equal(await text(p, '#setDemoVer'), '0.4');
    await click(p, '#playBtn');
    assert.equal((await p.calls('launch_demo')).length, 1);
    assert.equal((await p.calls('launch_game')).length, 0);
    await enter(p);
    await flush(p);
    assert.equal((await p.calls('check_demo')).length, 1, 'entering again changes nothing');
    await p.close();
  });

  const rows = [
    { name: 'the recorded demo version offers nothing', reply: { version: '0.3', sha256: 'cd', size: 1, notes: '', url: 'http://x/d.zip', error: null }, mode: 'ready', demoVer: '0.3', off: false },
    { name: 'a version without an address is taken as installed', reply: { version: '0.5', sha256: '', size: 0, notes: '', url: null, error: null }, mode: 'ready', demoVer: '0.5', off: false },
    { name: 'no_demo reads as offline', reply: { $error: 'no_demo' }, mode: 'ready', demoVer: '0.3', off: true },
    { name: 'rate_limited reads as offline', reply: { $error: 'rate_limited' }, mode: 'ready', demoVer: '0.3', off: true },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const p = await openPage(env, { ...base, check_demo: row.reply });
      await enter(p);
      await flush(p);
      const got = await playState(p);
      assert.equal(got.mode, row.mode);
      assert.equal(got.off, row.off);
      assert.equal(got.pcUp, 'актуально');
      assert.equal(await shown(p, 'demoSetSection'), true);
      assert.equal(await text(p, '#setDemoVer'), row.demoVer);
      assert.equal(await text(p, '#setDemoPath'), '/games/demo');
      await p.close();
    });
  }

  it('a game check answering after demo mode began is not applied to the demo', async () => {
    const p = await openPage(env, { ...base, check_update: { $pending: true }, check_demo: { version: '0.3', sha256: '', size: 0, notes: '', url: null, error: null } });
    await enter(p);
    await flush(p);
    await p.settle('check_update', { ok: OFFER });
    await flush(p);
    const got = await playState(p);
    assert.equal(got.mode, 'ready');
    assert.equal(await p.page.evaluate(() => pendingUpdate), null);
    await p.close();
  });
});
