if (window.crypto && !window.crypto.randomUUID) { window.crypto.randomUUID = function () { return "fixture"; }; }
