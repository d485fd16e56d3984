// Runs in the launcher's page (test copy only), in every document of a chain of reloads: each call's
// answer must be the one that call expects. Even rounds leave with their calls still in flight (a worker
// answers heartbeat, the main thread answers path joins), so their late answers meet the next document's
// calls of the same ids; odd rounds check theirs and report to the test's loopback server.
(function () {
  const bridge = window.__VARNHOLD__;
  if (!bridge) return;
  const ROUNDS = @ROUNDS@;
  const CALLS = 40;
  const round = Number(new URLSearchParams(location.search).get('round') || 0);
  const salt = Math.random().toString(36).slice(2);
  function call(i) {
    if (i % 2) {
      // No web service (a closed port): the answer is an error, never a value.
      return bridge.invoke('heartbeat').then(() => false, (e) => typeof e === 'string');
    }
    const expected = salt + '/' + i;
    return bridge.invoke('plugin:path|join', { paths: [salt, String(i)] }).then((v) => v === expected, () => false);
  }
  const calls = Array.from({ length: CALLS }, (_, i) => call(i));
  const next = () => location.replace('index.html?round=' + (round + 1));
  if (round % 2 === 0) {
    next();
    return;
  }
  Promise.all(calls).then((results) => {
    const wrong = results.filter((ok) => !ok).length;
    const done = round + 1 >= ROUNDS ? 1 : 0;
    fetch('@REPORT@?round=' + round + '&checked=' + CALLS + '&wrong=' + wrong + '&done=' + done, { mode: 'no-cors' })
      .catch(() => {})
      .then(() => { if (!done) next(); });
  });
})();
