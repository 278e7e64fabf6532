"""The studio API server: announces its port, serves the desktop contract, logs each request."""

import hmac
import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from vozev import faults, home, lease, tool
from vozev.tool import VERSION
from vozev.tool import reported_version


def emit(data, stream=None):
    """Writes raw bytes to a standard stream at once (the shell reads them as they come)."""
    out = (stream or sys.stdout).buffer
    try:
        out.write(data)
        out.flush()
    except (BrokenPipeError, ValueError, OSError):
        pass


def say(text):
    emit((text + "\n").encode("utf-8"))


class Studio:
    def __init__(self):
        self.owner_token = os.environ.get("VOZEV_STUDIO_DESKTOP_OWNER_TOKEN", "")
        self.owner_kind = os.environ.get("VOZEV_STUDIO_DESKTOP_OWNER_KIND")
        self.access_tokens = set()
        self.lock = threading.Lock()
        self.server = None

    def health(self, mode=None):
        if mode is None:
            mode = tool.control_mode()
        owner = None
        if self.owner_kind:
            digest = home.sha256_hex("someone-else" if faults.on("wrong_owner") else self.owner_token)
            owner = {"kind": self.owner_kind, "token_sha256": digest}
        return {
            "status": "healthy",
            "service": "Vozev UI Backend",
            "version": reported_version(faults.text("version", VERSION)),
            "desktop_protocol_version": int(faults.number("protocol", 1)),
            "desktop_manageability_version": 2,
            "supports_desktop_auth": True,
            "supports_desktop_backend_ownership": True,
            "native_path_leases_supported": bool(os.environ.get("VOZEV_STUDIO_NATIVE_PATH_LEASE_SECRET")),
            "studio_root_id": home.install_id(),
            "desktop_owner": owner,
            "runtime_gate_acquired": os.environ.get("_VOZEV_STUDIO_RUNTIME_GATE_ACQUIRE") == "1",
            "torch_warm_in_progress": mode == "warming",
            "inference_active": mode == "generating",
        }

    def secret_matches(self, offered):
        if faults.on("accept_any_secret"):
            return True
        if faults.on("reject_all_secrets"):
            return False
        expected = home.read_secret()
        if expected is None or not isinstance(offered, str):
            return False
        return hmac.compare_digest(expected.encode("utf-8"), offered.encode("utf-8"))

    def issue_token(self):
        token = secrets.token_urlsafe(24)
        with self.lock:
            self.access_tokens.add(token)
        return token

    def token_known(self, token):
        with self.lock:
            return any(hmac.compare_digest(token, known) for known in self.access_tokens)

    def stop_soon(self):
        threading.Thread(target=self.server.shutdown, daemon=True).start()


STUDIO = Studio()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # the request record below replaces the default log
        pass

    def _answer(self, status, document=None, mode=None):
        body = b"" if document is None else json.dumps(document).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True
        record = {"event": "request_completed", "method": self.command, "path": self.path, "status_code": status}
        if faults.on("control"):
            # The mode the answer was made in: read again here, it could already be the next one.
            record["mode"] = tool.control_mode() if mode is None else mode
        say(json.dumps(record))

    def _body_json(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            return json.loads(raw.decode("utf-8")) if raw else None
        except (UnicodeDecodeError, json.JSONDecodeError):
            return None

    def _signed_in(self):
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Bearer ") and STUDIO.token_known(auth[len("Bearer "):]):
            return True
        secret = self.headers.get("X-Desktop-Secret")
        return secret is not None and STUDIO.secret_matches(secret)

    def do_GET(self):
        time.sleep(faults.number("stall"))
        tool.hold_while_stalled()
        if self.path in ("/api/liveness", "/api/health"):
            if faults.on("health_500"):
                return self._answer(500, {"detail": "broken"})
            if self.path == "/api/liveness" and faults.on("liveness_404"):
                return self._answer(404, {"detail": "Not Found"})
            mode = tool.control_mode()
            return self._answer(200, STUDIO.health(mode), mode)
        return self._answer(404, {"detail": "Not Found"})

    def do_POST(self):
        time.sleep(faults.number("stall"))
        tool.hold_while_stalled()
        if self.path == "/api/auth/desktop-login" and faults.on("login_404"):
            return self._answer(404, {"detail": "Not Found"})
        if self.path == "/api/auth/desktop-login":
            body = self._body_json()
            offered = body.get("secret") if isinstance(body, dict) else None
            if not STUDIO.secret_matches(offered):
                return self._answer(401, {"detail": "Invalid desktop secret"})
            if faults.on("multi_login"):
                return self._answer(200, {"login_required": True, "login_mode": "multi"})
            return self._answer(200, {"access_token": STUDIO.issue_token(),
                                      "refresh_token": secrets.token_urlsafe(24)})
        if self.path == "/api/shutdown":
            auth = self.headers.get("Authorization", "")
            if not (auth.startswith("Bearer ") and STUDIO.token_known(auth[len("Bearer "):])):
                return self._answer(401, {"detail": "Not authenticated"})
            self._answer(200, {"status": "shutting_down"})
            return STUDIO.stop_soon()
        if self.path == "/api/desktop/shutdown":
            secret = self.headers.get("X-Desktop-Secret")
            if secret is None or not STUDIO.secret_matches(secret):
                return self._answer(401, {"detail": "Not authenticated"})
            self._answer(200, {"status": "shutting_down"})
            return STUDIO.stop_soon()
        if self.path == "/api/desktop/native-path-lease":
            return self._check_lease()
        return self._answer(404, {"detail": "Not Found"})

    def _check_lease(self):
        """Accepts a lease the desktop shell that spawned this backend signed; answers what it grants."""
        secret = lease.secret_from_environment()
        if secret is None:
            return self._answer(503, {"detail": "Native path leases are not enabled"})
        body = self._body_json()
        offered = body.get("nativePathLease") if isinstance(body, dict) else None
        try:
            granted = dict(lease.verify(offered, secret))
        except lease.LeaseError as error:
            return self._answer(403, {"detail": "Invalid native path lease: %s" % error})
        return self._answer(200, granted)


def _start_grandchild(own_session):
    child = subprocess.Popen(
        [sys.executable, "-c",
         "import signal, time\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\ntime.sleep(600)\n"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=own_session)
    say("GRANDCHILD_PID=%d" % child.pid)


def _early_output(silent):
    if silent:
        return
    # The interpreter names the environment this backend runs from, which the shell's start
    # of a freshly installed or updated studio must be.
    say("Starting the studio API (stand-in) pid=%d python=%s" % (os.getpid(), sys.executable))
    for i in range(int(faults.number("lines"))):
        say("line %d" % (i + 1))
    if faults.on("cr_redraw"):
        emit(b"10%\r50%\r100%\n")
    if faults.on("invalid_utf8"):
        emit(b"bad \xff\xfe bytes\n")
    if faults.on("huge_line"):
        emit(b"x" * int(faults.number("huge_line")) + b"\n")
    if faults.on("stderr_line"):
        emit(b"a warning on stderr\n", sys.stderr)
    if faults.on("leak_secrets"):
        # A careless backend printing the secrets it was handed, in the shapes logs carry them in.
        lease = os.environ.get("VOZEV_STUDIO_NATIVE_PATH_LEASE_SECRET", "")
        secret = home.read_secret() or ""
        # Bare, inside a word, and a private key printed line by line (a file the test names).
        say(secret)
        say("lease=%s;x%sy" % (lease, lease))
        key_file = faults.text("leak_key")
        if key_file:
            with open(key_file, encoding="utf-8") as key:
                for line in key.read().splitlines():
                    say(line)
        say("environment VOZEV_STUDIO_NATIVE_PATH_LEASE_SECRET=%s (leaked on purpose)" % lease)
        say('desktop login request {"secret": "%s"}' % secret)
        say("GET /api/models Authorization: Bearer %s" % secret)
        emit(("starting worker --secret %s\n" % lease).encode("utf-8"), sys.stderr)


def _announce(port, silent):
    if silent or faults.on("no_port"):
        return
    delay = faults.number("late_port")
    if delay:
        time.sleep(delay)
    trigger = faults.text("announce_when")
    if trigger:
        while not os.path.exists(trigger):
            time.sleep(0.02)
    shown = int(faults.number("foreign_port", port))
    say("INFO: Uvicorn-like server ready TAURI_PORT=%d (http://127.0.0.1:%d)" % (shown, shown))
    if faults.on("double_port"):
        say("TAURI_PORT=%d" % shown)


def serve(host, port):
    if faults.on("ignore_sigint"):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    silent = faults.on("silent")
    _early_output(silent)
    if faults.on("grandchild") or faults.on("grandchild_setsid"):
        _start_grandchild(faults.on("grandchild_setsid"))
    ThreadingHTTPServer.allow_reuse_address = True
    ThreadingHTTPServer.daemon_threads = True
    try:
        server = ThreadingHTTPServer((host, port), Handler)
    except OSError as error:
        emit(("Could not bind %s:%d: %s\n" % (host, port, error)).encode("utf-8"), sys.stderr)
        return 2
    STUDIO.server = server
    bound = server.server_address[1]
    threading.Thread(target=_announce, args=(bound, silent), daemon=True).start()
    if faults.on("exit_after"):
        def crash():
            time.sleep(faults.number("exit_after"))
            os._exit(int(faults.number("exit_code", 1)))
        threading.Thread(target=crash, daemon=True).start()
    if faults.on("close_stdout"):
        def close_out():
            time.sleep(0.2)
            os.close(1)
        threading.Thread(target=close_out, daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.05)
    except KeyboardInterrupt:
        say("Interrupted; shutting down")
    finally:
        server.server_close()
    return 0
