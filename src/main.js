// Varnhold launcher page: the frame, the texts, the play flow and the news, in one script.
'use strict';

/* ==== frame: bridge, element lookup, views, overlays, clicks, links ==== */
/* ==== end frame ==== */

/* ==== texts and languages ==== */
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
