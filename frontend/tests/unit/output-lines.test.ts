import { describe, expect, it } from "vitest";
import { isShellHealthPoll, isShellSignInProof, lastErrorLine, setupLineText } from "../../src/app/output-lines";

describe("set-up output as a person reads it", () => {
  it.each([
    ["[TAURI:STEP] Creating the Python environment", "Creating the Python environment"],
    ["[TAURI:PROGRESS] Creating /home/a/.brix-bot/studio/vozev_studio", "Creating /home/a/.brix-bot/studio/vozev_studio"],
    ["[TAURI:ERROR] The studio package could not be installed.", "The studio package could not be installed."],
    ["[TAURI:NEED_SUDO]  python3-venv   libgomp1", "System packages needed: python3-venv, libgomp1"],
    ["[TAURI:DL] studio-package copying the studio package", "copying the studio package"],
    ["[TAURI:DIAG] python=/usr/bin/python3 3.11.2", null],
    ["[TAURI:DL_DONE] studio-package", null],
    ["[TAURI:ERROR_OUTPUT] Package install failed", null],
    ["[TAURI:ERROR_CLEAR] retry-1", null],
    ["[TAURI:SOMETHING_NEW] for the shell", null],
    ["[TAURI:STEP]   ", null],
    ["pip: error: could not unpack", "pip: error: could not unpack"],
    ["", ""],
    ["[TAURI without a closing bracket", "[TAURI without a closing bracket"],
  ])("%j", (line, shown) => {
    expect(setupLineText(line)).toBe(shown);
  });
});

describe("the shell's own health polls", () => {
  it.each([
    ['{"event": "request_completed", "method": "GET", "path": "/api/liveness", "status_code": 200}', true],
    ['{"event": "request_completed", "method": "GET", "path": "/api/liveness?x=1", "status_code": 503}', true],
    ['INFO:     127.0.0.1:51234 - "GET /api/liveness HTTP/1.1" 200 OK', true],
    ['{"event": "request_completed", "method": "GET", "path": "/api/health", "status_code": 200}', false],
    ['{"event": "request_completed", "method": "POST", "path": "/api/liveness", "status_code": 405}', false],
    ['{"event": "request_completed", "method": "GET", "path": "/api/liveness-report"}', false],
    ['INFO:     127.0.0.1:51234 - "GET /api/models HTTP/1.1" 200 OK', false],
    ["TAURI_PORT=8888", false],
    ["{not json /api/liveness", false],
  ])("%s", (line, poll) => {
    expect(isShellHealthPoll(line)).toBe(poll);
  });
});

describe("the shell's proof that the backend refuses a wrong secret", () => {
  it.each([
    ['{"event": "request_completed", "method": "POST", "path": "/api/auth/desktop-login", "status_code": 401}', true],
    ['INFO:     127.0.0.1:40112 - "POST /api/auth/desktop-login HTTP/1.1" 401 Unauthorized', true],
    // The sign-in itself, and refusals of other requests, are shown.
    ['{"event": "request_completed", "method": "POST", "path": "/api/auth/desktop-login", "status_code": 200}', false],
    ['{"event": "request_completed", "method": "POST", "path": "/api/auth/login", "status_code": 401}', false],
    ['INFO:     127.0.0.1:40112 - "GET /api/auth/desktop-login HTTP/1.1" 405', false],
    ['ERROR desktop-login: "status_code": 401 while reading the secret file', false],
  ])("%s", (line, proof) => {
    expect(isShellSignInProof(line)).toBe(proof);
  });
});

describe("the backend's last error line", () => {
  it.each([
    [["Starting the studio API", "Could not bind 127.0.0.1:8888: [Errno 98] Address already in use"],
      "Could not bind 127.0.0.1:8888: [Errno 98] Address already in use"],
    [["Traceback (most recent call last):", '  File "server.py", line 3, in <module>', "OSError: [Errno 28] No space left on device", ""],
      "OSError: [Errno 28] No space left on device"],
    // Records of answered requests say nothing about why the process ended.
    [["RuntimeError: model not loaded", '{"event": "request_completed", "method": "GET", "path": "/api/x", "status_code": 500}'],
      "RuntimeError: model not loaded"],
    [["Starting the studio API", "TAURI_PORT=8888"], null],
    [[], null],
  ])("%j", (lines, found) => {
    expect(lastErrorLine(lines)).toBe(found);
  });
});
