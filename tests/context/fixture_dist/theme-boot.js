(function () {
  try {
    var theme = localStorage.getItem("theme") || "system";
    document.documentElement.dataset.fixtureTheme = theme;
  } catch (e) {}
})();
