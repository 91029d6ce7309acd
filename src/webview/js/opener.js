// Opens link clicks that would leave the page (target "_blank", or Ctrl/Shift held) in the user's
// browser through the URL opener, which only admits the product's own sites.
(function () {
  "use strict";
  const SCHEMES = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((el) => el instanceof HTMLAnchorElement && el.href);
    if (!link) return;
    const base = document.querySelector("base[target]");
    const target = link.target || (base ? base.target : "");
    if (target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href, window.location.href);
    } catch {
      return;
    }
    if (!SCHEMES.includes(url.protocol)) return;
    event.preventDefault();
    window.__QV_IPC__.invoke("plugin:opener|open_url", { url: url.href }).catch(() => {});
  });
})();
