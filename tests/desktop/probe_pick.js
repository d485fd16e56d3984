// Runs in the launcher's page (test copy only): opens the folder picker through the launcher's own
// command; minimises the window once a cancelled dialog has answered null, and closes it on any
// other answer, so that the test sees a wrong one at once.
window.addEventListener('load', async () => {
  const bridge = window.__VARNHOLD__;
  const answer = await bridge.invoke('pick_install_dir').then((v) => v, (e) => 'error: ' + e);
  const current = bridge.window.getCurrent();
  await (answer === null ? current.minimize() : current.close());
});
