/*
 * Search for the site opened from disk (file://).
 *
 * The theme's search runs in a Web Worker, and a page opened from disk may
 * not start one: the browser refuses `new Worker(url)` for a file: URL. On
 * such a page this script puts a stand-in for Worker in its place, which runs
 * the worker's script in a hidden frame of its own (an about:blank frame
 * shares the page's origin) and carries the messages both ways, each copied
 * as a worker's would be. Served over HTTP (mkdocs serve) the browser's
 * own Worker stays.
 *
 * The theme's offline plugin adds a script of its own from a CDN for this
 * unless one of the page's polyfills has "iframe-worker" in its name, which
 * is why this file is named so; tools/docs/offline-site.py fails the docs build
 * if that script ever comes back.
 */
(function () {
  "use strict";
  if (location.protocol !== "file:" || typeof window.Worker !== "function") {
    return;
  }

  function loadScript(frame, url) {
    return new Promise(function (resolve, reject) {
      var script = frame.document.createElement("script");
      script.src = url;
      script.onload = function () { resolve(); };
      script.onerror = function () { reject(new Error("could not load " + url)); };
      frame.document.head.appendChild(script);
    });
  }

  function FrameWorker(scriptUrl) {
    var url = new URL(scriptUrl, location.href).href;
    var target = new EventTarget();
    var self = this;
    var pending = [];
    var frame = document.createElement("iframe");
    var scope;
    var ready = false;
    var ended = false;

    this.onmessage = null;
    this.onerror = null;

    // Listeners and the on... properties, as on a Worker.
    function emit(event) {
      if (ended) return;
      target.dispatchEvent(event);
      var handler = self["on" + event.type];
      if (typeof handler === "function") handler.call(self, event);
    }
    this.addEventListener = target.addEventListener.bind(target);
    this.removeEventListener = target.removeEventListener.bind(target);
    this.dispatchEvent = target.dispatchEvent.bind(target);

    function deliver(data) {
      // A copy made in the frame's own realm, as a worker gets.
      var copy = scope.structuredClone(data);
      setTimeout(function () {
        if (!ended) scope.dispatchEvent(new scope.MessageEvent("message", { data: copy }));
      }, 0);
    }

    this.postMessage = function (data) {
      if (ended) return;
      if (ready) deliver(data); else pending.push(data);
    };

    this.terminate = function () {
      ended = true;
      pending = [];
      frame.remove();
    };

    frame.hidden = true;
    frame.tabIndex = -1;
    frame.setAttribute("aria-hidden", "true");
    (document.body || document.documentElement).appendChild(frame);
    scope = frame.contentWindow;

    // What the worker's script sends reaches the page as a copy.
    scope.postMessage = function (data) {
      var copy = structuredClone(data);
      setTimeout(function () { emit(new MessageEvent("message", { data: copy })); }, 0);
    };
    // A worker's importScripts loads in order; this one answers a promise
    // (the theme's worker waits for it).
    scope.importScripts = function () {
      var urls = Array.prototype.slice.call(arguments);
      return urls.reduce(function (done, next) {
        return done.then(function () { return loadScript(scope, new URL(next, url).href); });
      }, Promise.resolve());
    };
    scope.addEventListener("error", function (event) {
      emit(new ErrorEvent("error", {
        message: event.message, filename: event.filename,
        lineno: event.lineno, colno: event.colno, error: event.error
      }));
    });

    loadScript(scope, url).then(function () {
      ready = true;
      pending.splice(0).forEach(deliver);
    }, function (error) {
      emit(new ErrorEvent("error", { message: error.message, filename: url }));
    });
  }

  window.Worker = FrameWorker;
})();
