// @ts-check
// Some webviews expose crypto.getRandomValues but not crypto.randomUUID; the application needs
// the latter, so a version-4 UUID generator is installed before any module runs.
(function () {
  try {
    var c = /** @type {any} */ (window.crypto);
    if (!c || typeof c.randomUUID === "function") return;
    /** @returns {number} */
    var randomByte = function () {
      if (typeof c.getRandomValues === "function") return c.getRandomValues(new Uint8Array(1))[0];
      return Math.floor(Math.random() * 256);
    };
    c.randomUUID = function () {
      return "10000000-1000-4000-8000-100000000000".replace(/[018]/g, function (ch) {
        var digit = Number(ch);
        return (digit ^ (randomByte() & (15 >> Math.trunc(digit / 4)))).toString(16);
      });
    };
  } catch (_) {
    // Without a crypto object there is nothing to extend.
  }
})();
