// Runs in the launcher's page (test copy only): opens the folder picker through the launcher's own
// command and minimises the window once a cancelled dialog has answered null.
window.addEventListener('load', async () => {
  const bridge = window.__VARNHOLD__;
  const answer = await bridge.invoke('pick_install_dir').then((v) => v, (e) => 'error: ' + e);
  if (answer === null) await bridge.window.getCurrent().minimize();
});
