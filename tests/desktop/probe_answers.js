// Runs in the launcher's page (test copy only), in every document of a chain of reloads. Each document
// sends CALLS calls at once, alternating two web service commands the test's loopback service answers
// from the launcher's workers after a random short delay, each with its own command's name. Once a
// quarter have settled it leaves at once with the rest in flight, so their late answers meet the next
// document's calls of the same ids. Consecutive documents swap which command an id carries: an answer
// of the previous document that settles a call here names the other command and counts wrong. The
// counts travel in the address to the last document, which waits for all its answers and reports.
(function () {
  const bridge = window.__VARNHOLD__;
  if (!bridge) return;
  const ROUNDS = @ROUNDS@;
  const CALLS = @CALLS@;
  const query = new URLSearchParams(location.search);
  const round = Number(query.get('round') || 0);
  const last = round + 1 >= ROUNDS;
  const count = { checked: 0, wrong: 0, failed: 0 };
  for (const key of Object.keys(count)) count[key] = Number(query.get(key) || 0);
  let settled = 0;
  let left = false;
  function address(base) {
    return base + '?round=' + (last ? round : round + 1) + '&checked=' + count.checked + '&wrong=' + count.wrong +
      '&failed=' + count.failed;
  }
  function settle(ok, failure) {
    if (left) return;
    settled += 1;
    count.checked += 1;
    if (!ok) count.wrong += 1;
    if (failure) count.failed += 1;
    if (last ? settled < CALLS : settled * 4 < CALLS) return;
    left = true;
    if (last) fetch(address('@REPORT@') + '&done=1', { mode: 'no-cors' }).catch(() => {});
    else location.replace(address('index.html'));
  }
  for (let i = 0; i < CALLS; i += 1) {
    // The id this call gets is the one the bridge numbers next: i + 1 in every document.
    const cmd = (i + round) % 2 ? 'heartbeat' : 'get_feed';
    bridge.invoke(cmd).then((v) => settle(v !== null && typeof v === 'object' && v.from === cmd, false),
      () => settle(true, true));
  }
})();
