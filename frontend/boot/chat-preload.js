// @ts-check
// When the first screen is going to be the main application screen, starts fetching its modules
// while the entry module is still loading. The build replaces the list below with the hashed
// files of that screen.
(function () {
  try {
    /** @type {string[]} */
    var modules = /* chat-modules */ [];
    var path = window.location.pathname;
    /** @param {string} key */
    var read = function (key) {
      try {
        return window.localStorage.getItem(key);
      } catch (_) {
        return null;
      }
    };
    var w = /** @type {any} */ (window);
    var inShell = !!w.__BRIX_HOST__ || window.location.protocol === "brix:";
    var singleUserDesktop = inShell && read("vozev.auth-login-mode.v1") !== "multi";
    var chatFirst =
      path === "/chat" ||
      (path === "/" &&
        read("vozev_auth_token") !== null &&
        (singleUserDesktop || read("vozev_auth_must_change_password") === null));
    if (!chatFirst) return;
    for (var i = 0; i < modules.length; i++) {
      var link = document.createElement("link");
      link.rel = "modulepreload";
      link.crossOrigin = "";
      link.href = modules[i];
      document.head.appendChild(link);
    }
  } catch (_) {
    // A preload is only a head start; the application loads the same modules anyway.
  }
})();
