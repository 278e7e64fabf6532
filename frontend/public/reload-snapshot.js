// @ts-check
// Keeps a reload from flashing an empty window: just before the page reloads, a scrubbed copy of
// what it showed goes to session storage; right after the reload, before any module runs, that
// copy is shown as an inert overlay until the application says its shell is drawn (or 5 s pass).
// The copy is a nicety: every failure ends in the real page without the overlay.
(function () {
  var KEY = "vozev.reload-snapshot.v1";
  var MAX_HTML = 3 * 1024 * 1024;
  var MAX_INLINE_STYLES = 2 * 1024 * 1024;
  var MAX_AGE_MS = 10 * 1000;
  var STYLE_WAIT_MS = 500;
  var MAX_CAPTURE_PIXELS = 1500 * 1000;
  var APPEARANCE_KEY = "vozev_appearance_customization";
  var MAX_FONTS = 3;
  var MAX_FONT_URL = 2200000;
  var MAX_FONT_TOTAL = 4400000;
  var MAX_APPEARANCE_TEXT = MAX_FONT_TOTAL + 100000;
  var FONT_WAIT_MS = 250;
  var FAIL_OPEN_MS = 5000;
  var ACCOUNT_KEY = "vozev.browser-account.v1";
  var CAPTURE_TYPE = "image/webp";
  var CAPTURE_QUALITY = 0.82;

  var FONT_DATA_URL =
    /^data:(?:font\/(?:woff|woff2|ttf|otf|sfnt)|application\/(?:octet-stream|x-font-\w+|font-\w+));base64,[A-Za-z0-9+/=]+$/;
  var SENSITIVE_QUERY =
    /[?&](?:access_token|api-key|api_key|apikey|auth|authorization|code|credential|key|secret|sig|signature|token|x-amz-credential|x-amz-signature|x-goog-signature)=/i;
  var APPEARANCE_ATTRIBUTES = [
    "data-chat-font", "data-code-font-size", "data-contrast-adjust", "data-palette",
    "data-ui-font", "data-ui-font-size",
  ];
  var APPEARANCE_VARIABLES = [
    "--background", "--chart-1", "--contrast-control-mix", "--contrast-edge-gain",
    "--contrast-fill-mix", "--contrast-ink-mix", "--contrast-ink-target", "--contrast-line-mix",
    "--contrast-panel-ink-target", "--contrast-panel-target", "--contrast-seam-gain",
    "--contrast-state-mix", "--contrast-surface-mix", "--contrast-target", "--contrast-text-mix",
    "--contrast-wash-gain", "--control-accent", "--control-accent-foreground",
    "--custom-chat-font", "--custom-code-font", "--custom-code-font-size",
    "--custom-heading-font", "--font-heading", "--font-mono", "--font-sans", "--foreground",
    "--foreground-base", "--primary", "--primary-foreground", "--ui-font-size-scale",
    "--ui-interface-scale",
  ];
  var URL_ATTRIBUTES = ["src", "srcset", "poster", "href", "xlink:href", "action", "formaction"];
  var DROPPED_ELEMENTS = "iframe,object,embed,script,style,link,base";
  var OVERFLOWS = ["auto", "scroll", "overlay", "hidden"];

  var root = document.documentElement;
  var w = /** @type {any} */ (window);

  /** @param {string} key */
  function readLocal(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (_) {
      return null;
    }
  }

  function removeStored() {
    try {
      window.sessionStorage.removeItem(KEY);
    } catch (_) {}
  }

  function currentPath() {
    return window.location.pathname + window.location.search;
  }

  var accountAtLoad = readLocal(ACCOUNT_KEY);

  // ---- restore ----

  /** @type {any} */
  var retained = null;
  /** @type {HTMLElement | null} */
  var overlay = null;
  /** @type {MutationObserver | null} */
  var observer = null;
  /** @type {number | undefined} */
  var removalTimer;

  function removeOverlay() {
    if (observer) observer.disconnect();
    observer = null;
    if (removalTimer !== undefined) clearTimeout(removalTimer);
    removalTimer = undefined;
    retained = null;
    if (overlay && overlay.parentNode) overlay.parentNode.removeChild(overlay);
    overlay = null;
  }

  function navigationType() {
    try {
      var entries = performance.getEntriesByType("navigation");
      if (entries.length) return /** @type {PerformanceNavigationTiming} */ (entries[0]).type;
    } catch (_) {}
    return "";
  }

  /** @param {unknown} v @returns {v is any[]} */
  function isList(v) {
    return Array.isArray(v);
  }

  /** Adds the user's imported fonts so the copy shows in them; returns their loads. */
  function registerFonts() {
    /** @type {Promise<unknown>[]} */
    var loads = [];
    try {
      if (typeof w.FontFace !== "function" || !document.fonts || typeof document.fonts.add !== "function") {
        return loads;
      }
      var raw = readLocal(APPEARANCE_KEY);
      if (!raw || raw.length > MAX_APPEARANCE_TEXT) return loads;
      var parsed = JSON.parse(raw);
      var custom = parsed && parsed.state && parsed.state.customization;
      if (!custom || !isList(custom.importedFonts)) return loads;
      /** @type {string[]} */
      var selected = [];
      ["uiFont", "headingFont", "chatFont", "codeFont"].forEach(function (k) {
        if (typeof custom[k] === "string") selected.push(custom[k]);
      });
      /** @type {string[]} */
      var taken = [];
      var total = 0;
      var fonts = custom.importedFonts.slice(0, MAX_FONTS);
      for (var i = 0; i < fonts.length; i++) {
        var font = fonts[i];
        if (!font || typeof font.name !== "string" || typeof font.dataUrl !== "string") continue;
        var name = font.name;
        if (!name || name.length > 100 || selected.indexOf(name) === -1 || taken.indexOf(name) !== -1) continue;
        if (/[;{}()<>"'\\/,`\u0000-\u001f\u007f]/.test(name)) continue;
        var url = font.dataUrl;
        if (url.length > MAX_FONT_URL || total + url.length > MAX_FONT_TOTAL) continue;
        if (!FONT_DATA_URL.test(url)) continue;
        total += url.length;
        taken.push(name);
        try {
          var face = new w.FontFace(name, "url(" + url + ")");
          document.fonts.add(face);
          loads.push(face.load());
        } catch (_) {}
      }
    } catch (_) {}
    return loads;
  }

  /** @param {any} snap */
  function applyAppearance(snap) {
    var appearance = snap.appearance || {};
    var vars = appearance.variables || {};
    var attrs = appearance.attributes || {};
    Object.keys(vars).forEach(function (name) {
      if (APPEARANCE_VARIABLES.indexOf(name) !== -1 && typeof vars[name] === "string") {
        root.style.setProperty(name, vars[name]);
      }
    });
    Object.keys(attrs).forEach(function (name) {
      if (APPEARANCE_ATTRIBUTES.indexOf(name) !== -1 && typeof attrs[name] === "string") {
        root.setAttribute(name, attrs[name]);
      }
    });
  }

  /** @param {ParentNode} scope */
  function applyScroll(scope) {
    var marked = scope.querySelectorAll("[data-reload-scroll-top],[data-reload-scroll-left]");
    for (var i = 0; i < marked.length; i++) {
      var el = marked[i];
      var top = Number(el.getAttribute("data-reload-scroll-top"));
      var left = Number(el.getAttribute("data-reload-scroll-left"));
      if (el.hasAttribute("data-reload-scroll-top") && isFinite(top)) el.scrollTop = top;
      if (el.hasAttribute("data-reload-scroll-left") && isFinite(left)) el.scrollLeft = left;
    }
  }

  function restore() {
    var raw = null;
    try {
      raw = window.sessionStorage.getItem(KEY);
      window.sessionStorage.removeItem(KEY);
    } catch (_) {}
    var snap = null;
    try {
      snap = raw ? JSON.parse(raw) : null;
    } catch (_) {
      snap = null;
    }
    if (navigationType() !== "reload" || !snap || typeof snap !== "object") return;
    var age = Date.now() - snap.createdAt;
    if (typeof snap.createdAt !== "number" || !(age <= MAX_AGE_MS)) return;
    if (snap.path !== currentPath()) return;
    if (typeof snap.html !== "string" || snap.html === "") return;
    var styles = isList(snap.styles) ? snap.styles : [];
    var inlineStyles = isList(snap.inlineStyles) ? snap.inlineStyles : [];
    if (styles.length === 0 && inlineStyles.length === 0) return;

    try {
      var fontLoads = registerFonts();
      applyAppearance(snap);
      retained = snap;

      var host = document.createElement("div");
      host.className = "reload-snapshot";
      host.setAttribute(
        "style",
        "position:fixed;inset:0;z-index:2147483647;pointer-events:none;background:var(--background);",
      );
      host.setAttribute("aria-hidden", "true");
      /** @type {any} */ (host).inert = true;
      host.setAttribute("inert", "");
      var shadow = host.attachShadow({ mode: "closed" });
      overlay = host;

      var pending = 0;
      var scrolled = false;
      var applyOnce = function () {
        if (scrolled || !overlay) return;
        scrolled = true;
        applyScroll(shadow);
      };
      styles.forEach(function (/** @type {unknown} */ href) {
        if (typeof href !== "string" || href === "") return;
        var link = document.createElement("link");
        link.rel = "stylesheet";
        link.href = href;
        pending++;
        link.addEventListener("load", function () {
          pending--;
          if (pending === 0) applyOnce();
        });
        // A rebuilt bundle names its style sheets differently: better no copy than an unstyled one.
        link.addEventListener("error", removeOverlay);
        shadow.appendChild(link);
      });
      inlineStyles.forEach(function (/** @type {unknown} */ text) {
        if (typeof text !== "string" || text === "") return;
        var style = document.createElement("style");
        style.textContent = text;
        shadow.appendChild(style);
      });

      var copyRoot = document.createElement("html");
      if (fontLoads.length) copyRoot.style.visibility = "hidden";
      copyRoot.className = "reload-snapshot-shell " + (typeof snap.rootClass === "string" ? snap.rootClass : "");
      var attrs = (snap.appearance && snap.appearance.attributes) || {};
      APPEARANCE_ATTRIBUTES.forEach(function (name) {
        if (typeof attrs[name] === "string") copyRoot.setAttribute(name, attrs[name]);
      });
      for (var i = 0; i < root.attributes.length; i++) {
        var a = root.attributes[i];
        if (a.name.indexOf("data-mq-") === 0) copyRoot.setAttribute(a.name, a.value);
      }
      observer = new MutationObserver(function (records) {
        records.forEach(function (r) {
          var name = r.attributeName;
          if (!name || name.indexOf("data-mq-") !== 0) return;
          if (root.hasAttribute(name)) copyRoot.setAttribute(name, root.getAttribute(name) || "");
          else copyRoot.removeAttribute(name);
        });
      });
      observer.observe(root, { attributes: true });
      var tokens = snap.tokens && typeof snap.tokens === "object" ? snap.tokens : {};
      Object.keys(tokens).forEach(function (name) {
        if (name.indexOf("--") === 0 && typeof tokens[name] === "string") {
          copyRoot.style.setProperty(name, tokens[name]);
        }
      });

      var body = document.createElement("body");
      body.innerHTML = snap.html;
      copyRoot.appendChild(body);
      shadow.appendChild(copyRoot);
      root.appendChild(host);

      removalTimer = window.setTimeout(removeOverlay, FAIL_OPEN_MS);

      if (fontLoads.length) {
        var reveal = function () {
          copyRoot.style.visibility = "";
        };
        Promise.allSettled(fontLoads).then(reveal);
        setTimeout(reveal, FONT_WAIT_MS);
      }

      applyScroll(shadow);
      requestAnimationFrame(function () {
        if (overlay) applyScroll(shadow);
      });
      if (pending > 0) {
        setTimeout(function () {
          if (pending > 0) applyOnce();
        }, STYLE_WAIT_MS);
      }
    } catch (_) {
      removeOverlay();
    }
  }

  window.addEventListener("vozev:app-shell-ready", function () {
    if (!overlay) return;
    requestAnimationFrame(function () {
      requestAnimationFrame(removeOverlay);
    });
  });

  try {
    restore();
  } catch (_) {
    removeOverlay();
  }

  // ---- store ----

  /** @param {string} value */
  function unsafeUrl(value) {
    return (
      value.indexOf("blob:") !== -1 ||
      /^\s*javascript:/i.test(value) ||
      SENSITIVE_QUERY.test(value)
    );
  }

  /** @param {Element} el */
  function isSensitiveField(el) {
    if (el.hasAttribute("data-reload-snapshot-sensitive")) return true;
    var type = (el.getAttribute("type") || "").toLowerCase();
    if (el.tagName === "INPUT" && (type === "password" || type === "file")) return true;
    var hint = (el.getAttribute("autocomplete") || "").toLowerCase();
    return (
      hint.indexOf("password") !== -1 || hint.indexOf("one-time-code") !== -1 || hint.indexOf("cc-csc") !== -1
    );
  }

  /** @param {Element} el @param {Element} copy */
  function mirrorField(el, copy) {
    if (isSensitiveField(el)) {
      ["value", "title", "aria-label", "alt", "placeholder"].forEach(function (n) {
        copy.removeAttribute(n);
      });
      if (el.tagName !== "INPUT") copy.textContent = "";
      return;
    }
    if (el.tagName === "TEXTAREA") {
      copy.textContent = /** @type {HTMLTextAreaElement} */ (el).value;
    } else if (el.tagName === "INPUT") {
      var input = /** @type {HTMLInputElement} */ (el);
      copy.setAttribute("value", input.value);
      if (input.checked) copy.setAttribute("checked", "");
      else copy.removeAttribute("checked");
    } else if (el.tagName === "OPTION") {
      if (/** @type {HTMLOptionElement} */ (el).selected) copy.setAttribute("selected", "");
      else copy.removeAttribute("selected");
    }
  }

  /**
   * Draws a picture, video or canvas at most at its shown resolution and within the pixel cap.
   * @param {CanvasImageSource} source @param {number} naturalW @param {number} naturalH
   * @param {DOMRect} rect @returns {string | null}
   */
  function capture(source, naturalW, naturalH, rect) {
    if (
      rect.bottom <= 0 || rect.right <= 0 || rect.top >= window.innerHeight || rect.left >= window.innerWidth
    ) {
      return null;
    }
    if (!naturalW || !naturalH) return null;
    var ratio = window.devicePixelRatio || 1;
    var scale = Math.min(1, (rect.width * ratio) / naturalW, (rect.height * ratio) / naturalH);
    var width = Math.max(1, Math.round(naturalW * scale));
    var height = Math.max(1, Math.round(naturalH * scale));
    if (width * height > MAX_CAPTURE_PIXELS) {
      var shrink = Math.sqrt(MAX_CAPTURE_PIXELS / (width * height));
      width = Math.max(1, Math.round(width * shrink));
      height = Math.max(1, Math.round(height * shrink));
    }
    try {
      var canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      var g = canvas.getContext("2d");
      if (!g) return null;
      g.drawImage(source, 0, 0, width, height);
      var data = canvas.toDataURL(CAPTURE_TYPE, CAPTURE_QUALITY);
      return data && data !== "data:," ? data : null;
    } catch (_) {
      return null;
    }
  }

  /** @param {Element} el @param {Element} copy */
  function mirrorMedia(el, copy) {
    var current = el.tagName === "IMG" || el.tagName === "VIDEO"
      ? /** @type {HTMLImageElement} */ (el).currentSrc || el.getAttribute("src") || ""
      : el.getAttribute("src") || "";
    if (current.indexOf("blob:") !== 0 && !SENSITIVE_QUERY.test(current)) return;
    if (el.tagName === "IMG") {
      var img = /** @type {HTMLImageElement} */ (el);
      var shot = capture(img, img.naturalWidth, img.naturalHeight, img.getBoundingClientRect());
      if (shot) {
        copy.setAttribute("src", shot);
        copy.removeAttribute("srcset");
      } else copy.removeAttribute("src");
    } else if (el.tagName === "VIDEO") {
      var video = /** @type {HTMLVideoElement} */ (el);
      var frame = capture(video, video.videoWidth, video.videoHeight, video.getBoundingClientRect());
      if (frame) copy.setAttribute("poster", frame);
      copy.removeAttribute("src");
    } else {
      copy.removeAttribute("src");
    }
  }

  /** @param {Element} el @param {Element} copy */
  function mirrorCanvas(el, copy) {
    var canvas = /** @type {HTMLCanvasElement} */ (el);
    var shot = capture(canvas, canvas.width, canvas.height, canvas.getBoundingClientRect());
    if (!shot) return;
    var style = copy.getAttribute("style") || "";
    if (style && !/;\s*$/.test(style)) style += ";";
    copy.setAttribute(
      "style",
      style + "background-image:url(" + shot + ");background-size:100% 100%;background-repeat:no-repeat;",
    );
  }

  /** @param {Element} el @param {Element} body */
  function scrollContainer(el, body) {
    for (var p = el.parentElement; p && p !== body; p = p.parentElement) {
      var cs = getComputedStyle(p);
      var tall = OVERFLOWS.indexOf(cs.overflowY) !== -1 && p.scrollHeight > p.clientHeight;
      var wide = OVERFLOWS.indexOf(cs.overflowX) !== -1 && p.scrollWidth > p.clientWidth;
      if (tall || wide) return p;
    }
    return null;
  }

  /** @param {Element | null} container */
  function visibleArea(container) {
    var view = { top: 0, left: 0, bottom: window.innerHeight, right: window.innerWidth };
    if (!container) return view;
    var r = container.getBoundingClientRect();
    return {
      top: Math.max(r.top, 0),
      left: Math.max(r.left, 0),
      bottom: Math.min(r.bottom, view.bottom),
      right: Math.min(r.right, view.right),
    };
  }

  /** @param {{top:number,left:number,bottom:number,right:number}} r @param {{top:number,left:number,bottom:number,right:number}} area */
  function outside(r, area) {
    return r.bottom < area.top || r.top > area.bottom || r.right < area.left || r.left > area.right;
  }

  /** @param {Element} el */
  function laidOut(el) {
    if (getComputedStyle(el).display === "contents") return false;
    if ((el.tagName === "OPTION" || el.tagName === "OPTGROUP") && el.closest("select")) return false;
    return true;
  }

  /**
   * Replaces a copy by an empty block of the element's size along its container's scroll axis,
   * so restored scroll offsets land where they were.
   * @param {Element} el @param {Element} copy @param {Element} container
   */
  function makeSpacer(el, copy, container) {
    var r = el.getBoundingClientRect();
    var vertical = container.scrollHeight > container.clientHeight;
    var axis = vertical ? "vertical" : "horizontal";
    var start = vertical ? r.top : r.left;
    var end = vertical ? r.bottom : r.right;
    var cross = vertical ? r.width : r.height;
    var next = copy.nextElementSibling;
    if (next && next.hasAttribute("data-reload-spacer") && next.getAttribute("data-reload-spacer-axis") === axis) {
      start = Math.min(start, Number(next.getAttribute("data-reload-spacer-start")));
      end = Math.max(end, Number(next.getAttribute("data-reload-spacer-end")));
      cross = Math.max(cross, Number(next.getAttribute("data-reload-spacer-cross")));
      next.remove();
    }
    while (copy.firstChild) copy.removeChild(copy.firstChild);
    while (copy.attributes.length) copy.removeAttribute(copy.attributes[0].name);
    var size = Math.max(0, end - start);
    var crossSize = Math.max(0, cross);
    copy.setAttribute("aria-hidden", "true");
    copy.setAttribute("data-reload-spacer", "");
    copy.setAttribute("data-reload-spacer-axis", axis);
    copy.setAttribute("data-reload-spacer-start", String(start));
    copy.setAttribute("data-reload-spacer-end", String(end));
    copy.setAttribute("data-reload-spacer-cross", String(crossSize));
    var box = "display:block;box-sizing:border-box;flex:none;margin:0;padding:0;border:0;overflow:hidden;";
    copy.setAttribute(
      "style",
      box +
        (vertical
          ? "height:" + size + "px;min-height:" + size + "px;width:" + crossSize + "px;max-width:100%;"
          : "width:" + size + "px;min-width:" + size + "px;height:" + crossSize + "px;max-height:100%;"),
    );
  }

  /** @param {Element} el @param {Element | null} container @param {Element} body */
  function parentInsideContainer(el, container, body) {
    if (!container) return true;
    var area = visibleArea(container);
    for (var p = el.parentElement; p && p !== container && p !== body; p = p.parentElement) {
      if (laidOut(p)) return !outside(p.getBoundingClientRect(), area);
    }
    return true;
  }

  /** @returns {string | null} the scrubbed markup of the page body */
  function scrubbedBody() {
    var body = document.body;
    var clone = /** @type {HTMLElement} */ (body.cloneNode(true));
    var originals = body.getElementsByTagName("*");
    var copies = clone.getElementsByTagName("*");
    var pairs = [];
    for (var i = 0; i < originals.length && i < copies.length; i++) pairs.push([originals[i], copies[i]]);

    for (var j = pairs.length - 1; j >= 0; j--) {
      var el = pairs[j][0];
      var copy = pairs[j][1];
      if (!copy.isConnected && !clone.contains(copy)) continue;
      if (el.closest("svg")) continue;
      if (el.tagName === "STYLE" && el.hasAttribute("data-reload-snapshot-style")) continue;
      var cs = getComputedStyle(el);
      var isLaidOut = laidOut(el);
      var container = scrollContainer(el, body);
      var hidden = cs.display === "none" || cs.visibility === "hidden";
      var away = false;
      if (isLaidOut && !hidden) away = outside(el.getBoundingClientRect(), visibleArea(container));
      if (hidden || away) {
        var displayed = cs.display !== "none" && cs.visibility !== "hidden";
        if (container && displayed && parentInsideContainer(el, container, body)) {
          makeSpacer(el, copy, container);
        } else {
          copy.remove();
        }
        continue;
      }
      mirrorField(el, copy);
      if (el.scrollTop) copy.setAttribute("data-reload-scroll-top", String(el.scrollTop));
      if (el.scrollLeft) copy.setAttribute("data-reload-scroll-left", String(el.scrollLeft));
      if (el.tagName === "IMG" || el.tagName === "VIDEO" || el.tagName === "AUDIO" || el.tagName === "SOURCE") {
        mirrorMedia(el, copy);
      }
      if (el.tagName === "CANVAS") mirrorCanvas(el, copy);
    }

    var dropped = clone.querySelectorAll(DROPPED_ELEMENTS);
    for (var k = 0; k < dropped.length; k++) {
      var d = dropped[k];
      if (d.tagName === "STYLE" && d.hasAttribute("data-reload-snapshot-style")) continue;
      d.remove();
    }
    var all = clone.getElementsByTagName("*");
    for (var m = 0; m < all.length; m++) {
      var node = all[m];
      node.removeAttribute("autofocus");
      node.removeAttribute("srcdoc");
      URL_ATTRIBUTES.forEach(function (name) {
        var v = node.getAttribute(name);
        if (v !== null && unsafeUrl(v)) node.removeAttribute(name);
      });
      for (var n = node.attributes.length - 1; n >= 0; n--) {
        var attr = node.attributes[n].name;
        if (attr.slice(0, 2).toLowerCase() === "on") node.removeAttribute(attr);
      }
      if (node.hasAttribute("data-reload-spacer")) {
        node.removeAttribute("data-reload-spacer-axis");
        node.removeAttribute("data-reload-spacer-start");
        node.removeAttribute("data-reload-spacer-end");
        node.removeAttribute("data-reload-spacer-cross");
      }
    }

    var html = clone.innerHTML;
    if (html.length > MAX_HTML) {
      var changed = false;
      var media = clone.querySelectorAll("[src],[poster],[style]");
      for (var q = 0; q < media.length; q++) {
        var item = media[q];
        ["src", "poster"].forEach(function (name) {
          var v = item.getAttribute(name);
          if (v && v.indexOf("data:") === 0) {
            item.removeAttribute(name);
            changed = true;
          }
        });
        var style = item.getAttribute("style");
        if (style && /background-image:\s*url\(\s*["']?data:/i.test(style)) {
          item.setAttribute(
            "style",
            style.replace(/background-image:\s*url\([^)]*\);?/gi, ""),
          );
          changed = true;
        }
      }
      if (changed) html = clone.innerHTML;
    }
    return html && html.length <= MAX_HTML ? html : null;
  }

  function appearanceOf() {
    /** @type {Record<string, string>} */
    var variables = {};
    /** @type {Record<string, string>} */
    var attributes = {};
    APPEARANCE_VARIABLES.forEach(function (name) {
      var v = root.style.getPropertyValue(name);
      if (v) variables[name] = v;
    });
    APPEARANCE_ATTRIBUTES.forEach(function (name) {
      var v = root.getAttribute(name);
      if (v !== null) attributes[name] = v;
    });
    return { variables: variables, attributes: attributes };
  }

  function tokensOf() {
    /** @type {Record<string, string>} */
    var tokens = {};
    var cs = getComputedStyle(root);
    for (var i = 0; i < cs.length; i++) {
      var name = cs[i];
      if (name.indexOf("--") === 0) tokens[name] = cs.getPropertyValue(name);
    }
    return tokens;
  }

  function inlineStylesOf() {
    /** @type {string[]} */
    var texts = [];
    var total = 0;
    var nodes = document.querySelectorAll("style[data-vite-dev-id]");
    for (var i = 0; i < nodes.length; i++) {
      var text = nodes[i].textContent || "";
      if (!text || total + text.length > MAX_INLINE_STYLES) continue;
      total += text.length;
      texts.push(text);
    }
    return texts;
  }

  function store() {
    try {
      if (readLocal(ACCOUNT_KEY) !== accountAtLoad || root.hasAttribute("data-reload-snapshot-private")) {
        removeStored();
        return;
      }
      if (overlay && retained) {
        // Reloaded again before the application was ready: show the same copy once more.
        retained.createdAt = Date.now();
        retained.path = currentPath();
        window.sessionStorage.setItem(KEY, JSON.stringify(retained));
        return;
      }
      var appRoot = document.getElementById("root");
      if (!appRoot || !appRoot.firstElementChild) return;
      var html = scrubbedBody();
      if (!html) {
        removeStored();
        return;
      }
      var links = document.querySelectorAll('link[rel~="stylesheet"][href]');
      /** @type {string[]} */
      var styles = [];
      for (var i = 0; i < links.length; i++) styles.push(/** @type {HTMLLinkElement} */ (links[i]).href);
      var snapshot = {
        createdAt: Date.now(),
        path: currentPath(),
        html: html,
        appearance: appearanceOf(),
        tokens: tokensOf(),
        styles: styles,
        inlineStyles: inlineStylesOf(),
        rootClass: root.className,
      };
      window.sessionStorage.setItem(KEY, JSON.stringify(snapshot));
    } catch (_) {
      removeStored();
    }
  }

  window.addEventListener("pageswap", function (e) {
    var activation = /** @type {any} */ (e).activation;
    if (activation && activation.navigationType === "reload") store();
  });
  if (!("onpageswap" in w)) {
    window.addEventListener("pagehide", function (/** @type {PageTransitionEvent} */ e) {
      if (!e.persisted) store();
    });
  }
})();
