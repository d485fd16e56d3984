// Runs in the launcher's page (test copy only): checks the command gate and early events through the
// real bridge, and minimises the window only when every answer was the expected one.
window.addEventListener('load', async () => {
  const bridge = window.__VARNHOLD__;
  const refusal = (cmd, args) => bridge.invoke(cmd, args).then(() => 'resolved', (e) => e);
  const refused = await refusal('plugin:window|set_size', { value: { Logical: { width: 400, height: 300 } } });
  const maximise = await refusal('plugin:window|maximize');
  const unknown = await refusal('Get_State');
  // A call whose JSON the shell cannot read (a lone surrogate) is still answered.
  const unreadable = await refusal('get_state', { text: '\ud800' });
  await bridge.invoke('plugin:event|emit', { event: 'probe-early', payload: { n: 1 } });
  // No time limit of its own: an event that never comes leaves the window as it is, and the test's wait
  // fails; a busy machine only makes it later.
  const early = await new Promise((resolve) => {
    bridge.listen('probe-early', (e) => resolve(e.payload && e.payload.n));
  });
  const name = await bridge.invoke('plugin:app|name');
  // Links away from the page's own origin, in place or in a new window, are not followed. They lead to
  // the test's loopback server (its address put in place of @AWAY@), which sees any request a followed
  // link makes.
  const link = document.createElement('a');
  link.href = '@AWAY@';
  document.body.appendChild(link);
  link.click();
  link.target = '_blank';
  link.click();
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const stayed = location.href.startsWith('varnhold://app/');
  if (refused === 'Command plugin:window|set_size not allowed by ACL' &&
      maximise === 'Command plugin:window|maximize not allowed by ACL' &&
      unknown === 'Command Get_State not found' &&
      unreadable === 'invalid call: its message is not JSON this shell can read' && early === 1 && name === 'Varnhold' && stayed) {
    await bridge.window.getCurrent().minimize();
  }
});
