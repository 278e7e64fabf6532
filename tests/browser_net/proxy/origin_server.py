#!/usr/bin/env python3
"""A web origin for the browser test: plain HTTP, HTTPS with a certificate made by the test, and
a WebSocket echo, all from the standard library.

usage: origin_server.py ADDRESS HTTP_PORT HTTPS_PORT CERT KEY
"""
import base64
import hashlib
import http.server
import socketserver
import ssl
import struct
import sys
import threading

ADDRESS, HTTP_PORT, HTTPS_PORT, CERT, KEY = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

# Headless Chromium dumps the page once its virtual time runs out, and virtual time runs on while
# only a WebSocket is busy; a fetch it waits for stops the clock. So the page holds "/hold" open
# until the server has had the page's "ack", sent once the echo arrived.
WS_PAGE = """<!doctype html><p id="r">waiting</p><script>
fetch("/hold");
const ws = new WebSocket("ws://%s:%d/echo");
ws.onopen = () => ws.send("ping");
ws.onmessage = (event) => {
  document.getElementById("r").textContent = "ws:" + event.data;
  ws.send("ack");
};
ws.onerror = () => { document.getElementById("r").textContent = "ws-error"; };
</script>""" % (ADDRESS, HTTP_PORT)
acknowledged = threading.Event()
HOLD_SECONDS = 60


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_page(self, body):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/echo" and self.headers.get("Upgrade", "").lower() == "websocket":
            return self.echo()
        if self.path == "/ws.html":
            return self.send_page(WS_PAGE)
        if self.path == "/hold":
            acknowledged.wait(HOLD_SECONDS)
            return self.send_page("released")
        scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
        return self.send_page('<p id="r">%s-ok</p>' % scheme)

    def echo(self):
        key = self.headers["Sec-WebSocket-Key"]
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        payload = self.read_frame()
        self.wfile.write(bytes([0x81, len(payload)]) + payload)
        self.wfile.flush()
        if self.read_frame() == b"ack":
            acknowledged.set()
        self.close_connection = True

    def read_frame(self):
        """One masked client frame's payload (short frames only, as the page sends)."""
        head = self.rfile.read(2)
        if len(head) < 2:
            return b""
        length = head[1] & 0x7F
        if length == 126:
            length = struct.unpack("!H", self.rfile.read(2))[0]
        mask = self.rfile.read(4)
        return bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(length)))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


plain = Server((ADDRESS, HTTP_PORT), Handler)
secure = Server((ADDRESS, HTTPS_PORT), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
secure.socket = context.wrap_socket(secure.socket, server_side=True)
threading.Thread(target=secure.serve_forever, daemon=True).start()
print("ready", flush=True)
plain.serve_forever()
