// Runs in the launcher's page (test copy only): tells the test's loopback server each time a document
// of the page has loaded, so a test knows when a page that came back is there.
window.addEventListener('load', () => {
  fetch('@REPORT@?loaded=1', { mode: 'no-cors' }).catch(() => {});
});
