// Small helpers shared by the play-flow and news tests.

// Lets every answer and event that the fake bridge has queued run; its tasks travel over a
// MessageChannel, which the fake clock does not hold back.
export async function flush(p, rounds = 12) {
  await p.page.evaluate(async (n) => {
    for (let i = 0; i < n; i++) {
      await new Promise((resolve) => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => resolve();
        ch.port2.postMessage(0);
      });
    }
  }, rounds);
}

export async function click(p, selector) {
  await p.page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) throw new Error('no element ' + sel);
    el.click();
  }, selector);
  await flush(p);
}

export const text = (p, selector) => p.page.evaluate((sel) => document.querySelector(sel).textContent, selector);
export const html = (p, selector) => p.page.evaluate((sel) => document.querySelector(sel).innerHTML, selector);
export const width = (p, id) => p.page.evaluate((i) => document.getElementById(i).style.width, id);
export const shown = (p, id) => p.page.evaluate((i) => getComputedStyle(document.getElementById(i)).display !== 'none', id);
export const hasClass = (p, selector, cls) =>
  p.page.evaluate(([sel, c]) => document.querySelector(sel).classList.contains(c), [selector, cls]);
export const tr = (p, key) => p.page.evaluate((k) => t(k), key);

// Opens the page on a scripted bridge and lets start-up run to its end.
export async function openPage(env, bridge, options = {}) {
  const p = await env.open({ bridge, ...options });
  await flush(p);
  return p;
}
