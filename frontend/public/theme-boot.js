// @ts-check
// Sets the colour scheme, the palette and a few root markers before the first paint, so the page
// never flashes in the wrong theme. Each step is guarded on its own: a blocked storage or a
// missing feature only skips that step.
(function () {
  var root = document.documentElement;
  var palettes = [
    "blueberry", "butterfly-pea", "cherry", "cinnamon", "cotton-candy", "dragon-fruit",
    "earl-grey", "espresso", "honey", "licorice", "macaron", "matcha", "mint", "neon-cyberpunk",
    "oat-milk", "peach", "pina-paraiso", "plum", "tangerine", "taro", "wasabi", "yuzu",
    "trick-or-treat",
  ];

  /** @param {string} key @returns {string | null} */
  function readLocal(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (_) {
      return null;
    }
  }

  try {
    var theme = readLocal("theme") || "system";
    var palette = readLocal("palette");
    var prefersDark = false;
    try {
      prefersDark = window.matchMedia("(prefers-color-scheme: dark)").matches;
    } catch (_) {}
    var dark = theme === "dark" || (theme !== "light" && prefersDark);
    root.classList.toggle("dark", dark);
    root.classList.toggle("light", !dark);
    root.style.colorScheme = dark ? "dark" : "light";
    if (palette && palettes.indexOf(palette) !== -1) root.setAttribute("data-palette", palette);
  } catch (_) {}

  try {
    if (navigator.userAgent.indexOf("Macintosh") !== -1) root.classList.add("client-mac");
  } catch (_) {}

  try {
    var updateDevicePx = function () {
      var ratio = window.devicePixelRatio || 1;
      root.style.setProperty("--device-px", 1 / ratio + "px");
      // A zoom change moves the ratio; the query below fires once, so each run registers anew.
      var query = window.matchMedia("(resolution: " + ratio + "dppx)");
      var rerun = function () {
        try { updateDevicePx(); } catch (_) {}
      };
      if (typeof query.addEventListener === "function") {
        query.addEventListener("change", rerun, { once: true });
      } else if (typeof query.addListener === "function") {
        var legacy = function () {
          query.removeListener(legacy);
          rerun();
        };
        query.addListener(legacy);
      }
    };
    updateDevicePx();
  } catch (_) {}
})();
