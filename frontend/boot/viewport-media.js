// @ts-check
// Mirrors a fixed set of media queries onto boolean attributes of the root element, so that
// style sheets (and the reload snapshot's copy of the page) can use them before any module runs.
(function () {
  var root = document.documentElement;
  var minWidths = [
    "120rem", "160rem", "2560px", "360px", "383px", "400px", "40rem", "420px",
    "48rem", "560px", "64rem", "80rem", "840px", "96rem", "992px",
  ];
  /** @type {Array<[string, string]>} */
  var pairs = [
    ["data-mq-max-width-1023px", "(max-width:1023px)"],
    ["data-mq-max-width-639px", "(max-width:639px)"],
  ];
  for (var i = 0; i < minWidths.length; i++) {
    pairs.push(["data-mq-min-width-" + minWidths[i], "(min-width:" + minWidths[i] + ")"]);
  }
  if (typeof window.matchMedia !== "function") return;

  /** @type {Array<{ attr: string, list: MediaQueryList }>} */
  var watched = [];

  /** @param {string} attr @param {boolean} on */
  function apply(attr, on) {
    if (on) root.setAttribute(attr, "");
    else root.removeAttribute(attr);
  }

  for (var j = 0; j < pairs.length; j++) {
    try {
      var attr = pairs[j][0];
      var list = window.matchMedia(pairs[j][1]);
      apply(attr, list.matches);
      var entry = { attr: attr, list: list };
      watched.push(entry);
      var onChange = (function (e) {
        return function () { apply(e.attr, e.list.matches); };
      })(entry);
      if (typeof list.addEventListener === "function") list.addEventListener("change", onChange);
      else if (typeof list.addListener === "function") list.addListener(onChange);
    } catch (_) {
      // A query the engine cannot parse leaves its attribute alone.
    }
  }

  window.addEventListener("resize", function () {
    for (var k = 0; k < watched.length; k++) {
      try { apply(watched[k].attr, watched[k].list.matches); } catch (_) {}
    }
  });
})();
