#!/usr/bin/python3
"""fake-update-server: a stand-in for the publisher's update server, for tests and benchmarks.

A real process on loopback that checks the signed query of every download (`_t` and `_s`),
serves the version summary, patch packages and full packages it builds from test keys,
records every request, and misbehaves on request, per path and attempt. See README.md.

It shares no code with the agent on purpose: it checks the agent's signatures and reads its
requests with an implementation of its own, so a mistake on either side shows up.
"""

import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import random
import select
import shutil
import signal
import socket
import socketserver
import ssl
import sys
import tempfile
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import packages  # noqa: E402
import tls_files  # noqa: E402

SUMMARY_PATH = "/download/quorbelin/quorbelin_version_summary_1.json"

# The Ed25519 secret of the first test vector of RFC 8032: the agent's development builds carry
# its public half, so packages signed with it verify there and nowhere else.
DEFAULT_ED25519_SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"

DEFAULTS = {
    "signing_key": None,
    "bundle_key_tag": None,
    "bundle_secret": None,
    "message_tag": None,
    "ed25519_seed": DEFAULT_ED25519_SEED,
    "platform": "darwin-x64",
    "freshness_s": 300,
    "prefix": "",
    "summary_path": SUMMARY_PATH,
    "unsigned_prefixes": ["/cdn/"],
    "files": {},
    "summary": {},
    "summary_raw": None,
    "faults": {},
}

TRANSPORT_FAULTS = ("status", "truncate", "ignore_range", "content_range", "no_length", "chunked",
                    "wrong_length", "drip", "stall", "html", "body", "pad_to", "redirect", "drop",
                    "delay", "serve", "hold")

HTML_PAGE = (b"<!doctype html>\n<html><head><title>Welcome</title></head><body><h1>Service "
             b"temporarily unavailable</h1><p>Please try again later.</p></body></html>\n")


class ConfigError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# Bodies
# ---------------------------------------------------------------------------------------------


class BytesBody:
    def __init__(self, data, content_type="application/octet-stream"):
        self.data = data
        self.size = len(data)
        self.content_type = content_type

    def iter_range(self, start, end, piece=1 << 20):
        for p in range(start, end, piece):
            yield self.data[p:min(p + piece, end)]


class ContentBody:
    def __init__(self, content):
        self.content = content
        self.size = content.size
        self.content_type = "application/octet-stream"

    def iter_range(self, start, end, piece=1 << 20):
        return self.content.iter_range(start, end, piece)


# ---------------------------------------------------------------------------------------------
# Shared state
# ---------------------------------------------------------------------------------------------


class State:
    def __init__(self, config, log_path, control_path):
        self.lock = threading.RLock()
        self.cfg = config
        self.attempts = {}
        self.cache = {}
        self.redirects = {}
        self.redirect_seq = 0
        self.urls = {}
        self.log_path = log_path
        self.log_lock = threading.Lock()
        self.seq = 0  # the number of the latest request (or TLS handshake) begun
        self.conn_seq = 0
        self.answering = 0  # requests begun and not yet logged (control requests aside)
        # Test switch: each log line is written this many milliseconds late at most (a random
        # wait of its own, off the answering thread), so that lines land out of the order their
        # requests began, as they may on a busy machine. Readers must cope by reading the log
        # in the order of its numbers.
        self.late_log_ms = float(os.environ.get("FAKE_UPDATE_SERVER_LATE_LOG_MS") or 0)
        self.control_path = control_path
        self.control_mtime = None
        self.released = set()  # names of holds that a control has released
        for k in ("signing_key", "bundle_key_tag", "bundle_secret", "message_tag"):
            if not isinstance(config.get(k), str):
                raise ConfigError("the value %s is missing (give the build values with --config)" % k)
        if len(config["signing_key"]) != 32:
            raise ConfigError("signing_key must be 32 characters")

    # -- configuration and control --

    def apply_control(self, ctl):
        """Applies a control object: faults replace the fault table (and restart the attempt
        counts), files merge by path (null removes one), other values replace."""
        if not isinstance(ctl, dict):
            raise ConfigError("the control must be a JSON object")
        with self.lock:
            for key, value in ctl.items():
                if key == "faults":
                    _check_faults(value)
                    self.cfg["faults"] = value
                    self.attempts = {}
                elif key == "files":
                    if not isinstance(value, dict):
                        raise ConfigError("files must be an object")
                    for path, spec in value.items():
                        if spec is None:
                            self.cfg["files"].pop(path, None)
                        else:
                            self.cfg["files"][path] = spec
                elif key == "reset_attempts":
                    if value:
                        self.attempts = {}
                elif key == "release":
                    names = value if isinstance(value, list) else [value]
                    if not all(isinstance(n, str) for n in names):
                        raise ConfigError("release takes a hold's name or a list of names")
                    self.released.update(names)
                elif key in ("summary", "summary_raw", "freshness_s", "signing_key", "prefix",
                             "unsigned_prefixes", "summary_path", "platform", "message_tag",
                             "ed25519_seed", "bundle_secret", "bundle_key_tag"):
                    self.cfg[key] = value
                else:
                    raise ConfigError("unknown control member " + key)

    def reload_control_file(self):
        if not self.control_path:
            return
        try:
            mtime = os.stat(self.control_path).st_mtime_ns
        except FileNotFoundError:
            return
        with self.lock:
            if mtime == self.control_mtime:
                return
            self.control_mtime = mtime
            try:
                with open(self.control_path, "rb") as f:
                    ctl = json.loads(f.read().decode("utf-8"))
                if not isinstance(ctl, dict):
                    raise ConfigError("the control must be a JSON object")
                # A control file states the whole fault table: a file without faults clears them.
                ctl.setdefault("faults", {})
                self.apply_control(ctl)
            except (ValueError, ConfigError) as e:
                sys.stderr.write("fake-update-server: control file ignored: %s\n" % e)

    # -- files and summary --

    def values(self):
        c = self.cfg
        return {k: c[k] for k in ("bundle_key_tag", "bundle_secret", "ed25519_seed", "message_tag",
                                  "platform")}

    def file_body(self, rel):
        """The body of a configured file, built once and cached by its description."""
        with self.lock:
            spec = self.cfg["files"].get(rel)
            if spec is None:
                return None
            key = json.dumps([rel, spec, self.values()], sort_keys=True)
            hit = self.cache.get(key)
            if hit is not None:
                return hit
        body = build_file(spec, self.values())
        with self.lock:
            self.cache[key] = body
        return body

    def file_info(self, rel, version_hint=None):
        """hash, size and (for full packages) signature of a configured file, with the file's
        description faults applied to what the summary announces."""
        with self.lock:
            spec = self.cfg["files"].get(rel)
        if spec is None:
            raise ConfigError("the summary refers to %s, which is not among the files" % rel)
        body = self.file_body(rel)
        if spec.get("kind") == "full" and "version" in spec:
            version_hint = None  # the file's own version decides
        key = json.dumps(["info", rel, spec, self.values(), version_hint], sort_keys=True)
        with self.lock:
            hit = self.cache.get(key)
            if hit is not None:
                return hit
            digest = body.__dict__.get("sha256")
        # Hashing a large package takes a while: once per body, whatever is signed over it.
        if digest is None:
            if isinstance(body, ContentBody):
                digest = body.content.sha256()
            else:
                digest = hashlib.sha256(body.data).hexdigest()
            body.sha256 = digest
        info = {"path": rel, "sha256": digest, "size": body.size}
        if spec.get("kind") == "full":
            version = spec.get("version", version_hint or "")
            platform = spec.get("platform", self.cfg["platform"])
            info["version"] = version
            info["sig"] = packages.full_signature(self.values(), platform, version, digest,
                                                  spec.get("sig_fault"))
        if spec.get("kind") in ("patch", "bundle"):
            # What the fake Runtime reports for this bundle once installed, so a test can tell
            # which version an instance runs on.
            plain = packages.build_container(spec, self.values())[1]
            info["plaintext_sha256"] = hashlib.sha256(plain).hexdigest()
        announced = digest
        hash_fault = spec.get("hash_fault")
        if hash_fault == "wrong":
            announced = hashlib.sha256(b"not the package").hexdigest()
        elif hash_fault == "upper":
            announced = digest.upper()
        elif hash_fault == "prefixed":
            announced = "sha256:" + digest
        elif hash_fault == "short":
            announced = digest[:63]
        elif hash_fault == "empty":
            announced = ""
        elif hash_fault is not None:
            raise ConfigError("unknown hash_fault " + str(hash_fault))
        info["hash"] = announced
        info["announced_size"] = int(spec.get("announced_size", body.size))
        info["public_key"] = packages.ed25519_public_hex(self.cfg["ed25519_seed"])
        with self.lock:
            self.cache[key] = info
        return info

    def summary_body(self):
        with self.lock:
            raw = self.cfg.get("summary_raw")
            template = json.loads(json.dumps(self.cfg.get("summary") or {}))
        if raw is not None:
            return BytesBody(self.substitute(raw).encode("utf-8"), "application/json")
        doc = self.fill_summary(template)
        return BytesBody(json.dumps(doc, ensure_ascii=False).encode("utf-8"), "application/json")

    def fill_summary(self, doc):
        doc = self.substitute(doc)
        for section_name in ("full", "patch"):
            section = doc.get(section_name) if isinstance(doc, dict) else None
            if not isinstance(section, dict) or not isinstance(section.get("files"), dict):
                continue
            version = section.get("version")
            version = version.strip() if isinstance(version, str) else ""
            for entry in section["files"].values():
                if not isinstance(entry, dict) or "from" not in entry:
                    continue
                info = self.file_info(entry.pop("from"), version)
                entry.setdefault("hash", info["hash"])
                if section_name == "full":
                    entry.setdefault("size", info["announced_size"])
                    entry.setdefault("sig", info["sig"])
        return doc

    def substitute(self, value):
        if isinstance(value, str):
            # Longer names first, so that $HTTPS is not read as $HTTP followed by an S.
            for name in sorted(self.urls, key=len, reverse=True):
                value = value.replace("$" + name, self.urls[name])
            return value
        if isinstance(value, list):
            return [self.substitute(v) for v in value]
        if isinstance(value, dict):
            return {k: self.substitute(v) for k, v in value.items()}
        return value

    # -- faults --

    def next_attempt(self, rel, family, listener):
        """Counts the request as the path's next attempt and picks the first fault that applies
        to it (its attempt numbers, and the address family and listener when the fault names
        them)."""
        with self.lock:
            n = self.attempts.get(rel, 0) + 1
            self.attempts[rel] = n
            faults = self.cfg["faults"].get(rel, []) + self.cfg["faults"].get("*", [])
        for f in faults:
            if f.get("family", family) != family or f.get("listener", listener) != listener:
                continue
            on = f.get("on", "all")
            if on == "all" or on == n or (isinstance(on, list) and n in on) or \
                    (isinstance(on, dict) and on.get("from", 1) <= n <= on.get("to", n)):
                return n, f
        return n, None

    # -- request log --

    def begin(self, answering):
        """Numbers a request, or a TLS handshake, as it begins: the log's `seq` is the order in
        which the server began what it records, whatever order the answers end in. A request
        counts as being answered from here until its log line is written."""
        with self.log_lock:
            self.seq += 1
            if answering:
                self.answering += 1
            return self.seq

    def log(self, entry, answered=False):
        """Appends an entry (numbered by begin) to the log; answered says the entry ends a
        request that begin counted as being answered."""
        if self.late_log_ms > 0:
            wait = random.uniform(0, self.late_log_ms / 1000.0)
            threading.Timer(wait, self.write_log, (entry, answered)).start()
        else:
            self.write_log(entry, answered)

    def write_log(self, entry, answered):
        with self.log_lock:
            if self.log_path:
                line = json.dumps(entry, ensure_ascii=False) + "\n"
                with open(self.log_path, "a", encoding="utf-8") as f:
                    f.write(line)
            if answered:
                self.answering -= 1

    def new_connection(self):
        with self.log_lock:
            self.conn_seq += 1
            return self.conn_seq


def _check_faults(table):
    if not isinstance(table, dict):
        raise ConfigError("faults must be an object of path to list")
    for path, items in table.items():
        if not isinstance(items, list):
            raise ConfigError("the faults of %s must be a list" % path)
        for f in items:
            if not isinstance(f, dict) or f.get("fault") not in TRANSPORT_FAULTS:
                raise ConfigError("unknown fault %r for %s" % (f, path))


def build_file(spec, values):
    kind = spec.get("kind", "bytes")
    if kind == "patch":
        data, _ = packages.build_patch(spec, values)
        return BytesBody(data, "application/zip" if spec.get("fault") != "html" else "text/html")
    if kind == "bundle":
        return BytesBody(packages.build_container(spec, values)[0])
    if kind == "full":
        return ContentBody(packages.Content(spec.get("seed", "full"), int(spec["size"])))
    if kind == "bytes":
        if "text" in spec:
            return BytesBody(spec["text"].encode("utf-8"), spec.get("content_type", "application/octet-stream"))
        if "hex" in spec:
            return BytesBody(bytes.fromhex(spec["hex"]))
        if "base64" in spec:
            return BytesBody(base64.b64decode(spec["base64"]))
        if "file" in spec:
            with open(spec["file"], "rb") as f:
                return BytesBody(f.read())
        return ContentBody(packages.Content(spec.get("seed", "bytes"), int(spec.get("size", 0))))
    raise ConfigError("unknown file kind " + str(kind))


# ---------------------------------------------------------------------------------------------
# Signed query
# ---------------------------------------------------------------------------------------------


def check_signature(state, path, query):
    """Returns "ok" or the reason the query is refused."""
    pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
    if not query:
        return "missing"
    if [k for k, _ in pairs] != ["_t", "_s"] or query.count("&") != 1:
        return "query is not exactly _t then _s"
    t, s = pairs[0][1], pairs[1][1]
    if not t.isdigit() or not t.isascii() or (len(t) > 1 and t[0] == "0"):
        return "malformed _t"
    if len(s) != 16 or any(c not in "0123456789abcdef" for c in s):
        return "malformed _s"
    with state.lock:
        key = state.cfg["signing_key"]
        window = float(state.cfg["freshness_s"])
    mac = hmac.new(key.encode("utf-8"), (path + ":" + t).encode("utf-8"), hashlib.sha256).digest()
    if not hmac.compare_digest(mac[:8].hex(), s):
        return "bad signature"
    if abs(time.time() - int(t)) > window:
        return "stale timestamp"
    return "ok"


# ---------------------------------------------------------------------------------------------
# HTTP
# ---------------------------------------------------------------------------------------------


class ClientGone(Exception):
    pass


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-update-server"
    timeout = 120

    def setup(self):
        super().setup()
        self.conn_id = self.server.state.new_connection()
        self.conn_requests = 0

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):  # the JSON log replaces the default log lines
        pass

    # -- entry points --

    def do_GET(self):
        self.handle_request(head=False)

    def do_HEAD(self):
        self.handle_request(head=True)

    def do_POST(self):
        self.handle_request(head=False)

    def handle_request(self, head):
        st = self.server.state
        parsed = urllib.parse.urlsplit(self.path)
        path, query = parsed.path, parsed.query
        # The request is numbered before anything else is done for it, so the log's order is
        # the order requests arrived in, not the order their answers ended in.
        logged = not path.startswith("/__control")
        seq = st.begin(answering=True) if logged else None
        self.conn_requests += 1
        self.entry = {
            "seq": seq,
            "time": round(time.time(), 3),
            "listener": self.server.label,
            "family": "ipv6" if self.server.address_family == socket.AF_INET6 else "ipv4",
            "client_port": self.client_address[1],
            "conn": self.conn_id,
            "conn_request": self.conn_requests,
            "method": self.command,
            "target": self.path,
            "path": path,
            "query": urllib.parse.parse_qsl(query, keep_blank_values=True),
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "range": self.headers.get("Range"),
        }
        self.status = None
        self.sent = 0
        self.aborted = False
        self.fault_name = None
        try:
            st.reload_control_file()
            self.route(path, query, head)
        except (BrokenPipeError, ConnectionResetError, ClientGone, ssl.SSLError, socket.timeout):
            self.aborted = True
            self.close_connection = True
        except Exception as e:  # a mistake in a test's configuration: say so instead of hanging
            self.entry["error"] = "%s: %s" % (type(e).__name__, e)
            sys.stderr.write("fake-update-server: %s %s: %s\n" % (self.command, path, self.entry["error"]))
            self.close_connection = True
            if self.status is None:
                try:
                    self.simple(500, ("server error: %s\n" % self.entry["error"]).encode(), "text/plain", head)
                except OSError:
                    pass
        finally:
            if logged:
                self.entry.update(status=self.status, body_bytes=self.sent, aborted=self.aborted,
                                  fault=self.fault_name)
                st.log(self.entry, answered=True)

    def route(self, path, query, head):
        st = self.server.state
        if path == "/__control":
            return self.control()
        if path == "/__info":
            return self.info(query)
        if path.startswith("/__redirect/"):
            return self.redirect_hop(path, head)
        with st.lock:
            prefix = st.cfg["prefix"].rstrip("/")
            unsigned = list(st.cfg["unsigned_prefixes"])
            summary_path = st.cfg["summary_path"]
        rel = path
        if prefix:
            if not path.startswith(prefix + "/"):
                self.entry["signature"] = "unchecked"
                return self.simple(404, b"not found\n", "text/plain", head)
            rel = path[len(prefix):]
        self.entry["rel"] = rel
        if any(rel.startswith(u) for u in unsigned):
            self.entry["signature"] = "unsigned"
        else:
            verdict = check_signature(st, path, query)
            self.entry["signature"] = verdict
            if verdict != "ok":
                return self.simple(403, ("signature refused: %s\n" % verdict).encode(), "text/plain", head)
        attempt, fault = st.next_attempt(rel, self.entry["family"], self.server.label)
        self.entry["attempt"] = attempt
        if self.command not in ("GET", "HEAD"):
            return self.simple(405, b"method not allowed\n", "text/plain", head)
        try:
            if rel == summary_path:
                body = st.summary_body()
            else:
                body = st.file_body(rel)
        except (ConfigError, ValueError, KeyError) as e:
            return self.simple(500, ("server configuration: %s\n" % e).encode(), "text/plain", head)
        if fault is not None:
            self.fault_name = fault["fault"]
            return self.apply_fault(fault, rel, body, head)
        if body is None:
            return self.simple(404, b"not found\n", "text/plain", head)
        return self.serve(body, head)

    # -- control endpoints --

    def control(self):
        st = self.server.state
        if self.command == "GET":
            with st.lock:
                out = {"attempts": st.attempts, "urls": st.urls, "released": sorted(st.released)}
            with st.log_lock:
                out["answering"] = st.answering
            return self.simple(200, json.dumps(out).encode(), "application/json", False)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            st.apply_control(json.loads(raw.decode("utf-8") or "{}"))
        except (ValueError, ConfigError) as e:
            return self.simple(400, ("control refused: %s\n" % e).encode(), "text/plain", False)
        return self.simple(200, b"{\"ok\":true}", "application/json", False)

    def info(self, query):
        st = self.server.state
        q = dict(urllib.parse.parse_qsl(query))
        rel = q.get("path", "")
        try:
            if rel == st.cfg["summary_path"]:
                body = st.summary_body()
                out = {"path": rel, "size": body.size, "sha256": hashlib.sha256(body.data).hexdigest(),
                       "text": body.data.decode("utf-8", "replace")}
            else:
                version = None
                summary = st.cfg.get("summary") or {}
                if isinstance(summary.get("full"), dict):
                    version = str(summary["full"].get("version", "")).strip()
                out = st.file_info(rel, q.get("version", version))
        except ConfigError as e:
            return self.simple(404, ("%s\n" % e).encode(), "text/plain", False)
        return self.simple(200, json.dumps(out).encode(), "application/json", False)

    # -- answers --

    def simple(self, status, data, content_type, head, headers=()):
        self.status = status
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if not head:
            self.write(data)

    def write(self, data):
        self.wfile.write(data)
        self.sent += len(data)

    def requested_range(self, size):
        """(start, end exclusive, partial) for the Range header, or None when it cannot be met."""
        value = self.headers.get("Range")
        if not value:
            return 0, size, False
        value = value.strip()
        if not value.startswith("bytes=") or "," in value:
            return 0, size, False
        first, _, last = value[6:].partition("-")
        try:
            if first == "":
                n = int(last)
                return max(0, size - n), size, True
            start = int(first)
            end = int(last) + 1 if last else size
        except ValueError:
            return 0, size, False
        if start >= size:
            return None
        return start, min(end, size), True

    def serve(self, body, head, limit=None, declared=None, mode="length", drip=None, stall=None,
              force_full=False, content_range=None, start_override=None):
        """Sends the body (or the asked range of it). limit stops after that many body bytes and
        closes; declared replaces Content-Length; mode is length, none or chunked."""
        rng = (0, body.size, False) if force_full else self.requested_range(body.size)
        if rng is None:
            return self.simple(416, b"", "text/plain", head,
                               [("Content-Range", "bytes */%d" % body.size)])
        start, end, partial = rng
        if start_override is not None:
            start, end, partial = start_override, body.size, True
        status = 206 if (partial or content_range is not None) else 200
        self.status = status
        self.send_response(status)
        self.send_header("Content-Type", body.content_type)
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", content_range if content_range is not None else
                             "bytes %d-%d/%d" % (start, max(start, end - 1), body.size))
        if mode == "length":
            self.send_header("Content-Length", str(end - start if declared is None else declared))
        elif mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if head:
            return
        piece = drip[0] if drip else 1 << 20
        for part in body.iter_range(start, end, piece):
            if limit is not None and self.sent + len(part) >= limit:
                part = part[:limit - self.sent]
                if part:
                    self.send_part(part, mode)
                self.close_connection = True
                if stall is not None:
                    self.wait_or_client_gone(stall)
                self.connection.close()
                raise ClientGone()
            self.send_part(part, mode)
            if drip:
                self.wait_or_client_gone(drip[1])
        if mode == "chunked":
            self.wfile.write(b"0\r\n\r\n")
        # A body without a length, or shorter than the length declared, ends only when the
        # connection closes.
        if mode == "none" or (declared is not None and declared != self.sent):
            self.close_connection = True

    def send_part(self, part, mode):
        if mode == "chunked":
            self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
            self.sent += len(part)
        else:
            self.write(part)

    def wait_or_client_gone(self, seconds):
        """Sleeps, ending early (ClientGone) when the client closes its side."""
        deadline = time.monotonic() + seconds
        sock = self.connection
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            readable, _, _ = select.select([sock], [], [], min(left, 0.1))
            if readable:
                try:
                    if not sock.recv(1):
                        raise ClientGone()
                except (OSError, ssl.SSLError, ValueError):
                    raise ClientGone()

    def wait_for_release(self, name):
        """Holds the answer until a control releases this hold's name (ClientGone when the
        client closes its side first)."""
        st = self.server.state
        while True:
            with st.lock:
                if name in st.released:
                    return
            self.wait_or_client_gone(0.05)

    # -- faults --

    def apply_fault(self, f, rel, body, head):
        name = f["fault"]
        # How the replaced bodies of body, pad_to and serve are framed: with their length, none
        # (the connection's end ends them) or chunked.
        mode = {"length": "length", "none": "none", "chunked": "chunked"}[f.get("length_mode", "length")]
        if name == "status":
            status = int(f.get("status", 503))
            headers = [(k, v) for k, v in f.get("headers", {}).items()]
            if status == 416 and body is not None:
                headers.append(("Content-Range", "bytes */%d" % body.size))
            return self.simple(status, f.get("body", "").encode(), "text/plain", head, headers)
        if name == "drop":
            self.close_connection = True
            self.status = 0
            self.connection.shutdown(socket.SHUT_RDWR)
            raise ClientGone()
        if name == "delay":
            self.wait_or_client_gone(float(f.get("ms", 1000)) / 1000.0)
            f = None
        if name == "hold":
            self.wait_for_release(str(f.get("name", "")))
            if body is None:
                return self.simple(404, b"not found\n", "text/plain", head)
            return self.serve(body, head)
        if name == "html":
            return self.simple(int(f.get("status", 200)), HTML_PAGE, "text/html; charset=utf-8", head)
        if name == "body":
            if "text" in f:
                data = f["text"].encode("utf-8")
            elif "hex" in f:
                data = bytes.fromhex(f["hex"])
            else:
                data = base64.b64decode(f.get("base64", ""))
            status = int(f.get("status", 200))
            if status != 200:
                return self.simple(status, data, f.get("content_type", "application/octet-stream"), head)
            return self.serve(BytesBody(data, f.get("content_type", "application/octet-stream")), head,
                              mode=mode)
        if name == "redirect":
            return self.start_redirect(f, rel, head)
        if name == "serve":
            other = self.server.state.file_body(f["file"])
            if other is None:
                return self.simple(404, b"not found\n", "text/plain", head)
            return self.serve(other, head, mode=mode)
        if body is None:
            return self.simple(404, b"not found\n", "text/plain", head)
        if name == "pad_to":
            size = int(f["size"])
            data = body.data if isinstance(body, BytesBody) else b""
            return self.serve(BytesBody(data + b" " * max(0, size - len(data)), body.content_type), head,
                              mode=mode)
        if name == "truncate":
            return self.serve(body, head, limit=int(f.get("after", 0)))
        if name == "ignore_range":
            return self.serve(body, head, force_full=True)
        if name == "content_range":
            if "value" in f:
                return self.serve(body, head, content_range=f["value"])
            start = int(f.get("start", 0))
            return self.serve(body, head, start_override=start)
        if name == "no_length":
            return self.serve(body, head, mode="none")
        if name == "chunked":
            return self.serve(body, head, mode="chunked")
        if name == "wrong_length":
            send = f.get("send")
            return self.serve(body, head, declared=int(f["length"]),
                              limit=int(send) if send is not None else None)
        if name == "drip":
            return self.serve(body, head, drip=(int(f.get("chunk", 1024)),
                                                float(f.get("interval_ms", 100)) / 1000.0))
        if name == "stall":
            if f.get("before_headers"):
                self.status = 0
                self.wait_or_client_gone(float(f.get("seconds", 3600)))
                self.close_connection = True
                raise ClientGone()
            return self.serve(body, head, limit=int(f.get("after", 0)),
                              stall=float(f.get("seconds", 3600)))
        if name == "delay":
            return self.serve(body, head)
        raise ConfigError("unhandled fault " + name)

    def start_redirect(self, f, rel, head):
        st = self.server.state
        hops = int(f.get("hops", 1))
        with st.lock:
            st.redirect_seq += 1
            rid = str(st.redirect_seq)
            st.redirects[rid] = {"rel": rel, "fault": f}
        return self.send_redirect(rid, hops, f, head)

    def send_redirect(self, rid, remaining, f, head):
        st = self.server.state
        scheme = f.get("scheme", "same")
        if scheme == "same":
            scheme = "https" if self.server.label.startswith("https") else "http"
        # Every hop but the last stays on this listener's scheme; the last one goes where asked.
        if remaining > 1:
            scheme = "https" if self.server.label.startswith("https") else "http"
        host = f.get("host") or self.headers.get("Host", "127.0.0.1").rsplit(":", 1)[0]
        with st.lock:
            port = st.urls.get(scheme.upper() + "_PORT")
        target = "/__redirect/%s/%d" % (rid, remaining - 1)
        location = target if f.get("relative") else "%s://%s:%s%s" % (scheme, host, port, target)
        self.entry["redirect_to"] = location
        return self.simple(int(f.get("status", 302)), b"", "text/plain", head, [("Location", location)])

    def redirect_hop(self, path, head):
        st = self.server.state
        parts = path.split("/")
        self.entry["signature"] = "redirect"
        with st.lock:
            r = st.redirects.get(parts[2]) if len(parts) == 4 else None
        if r is None or not parts[3].isdigit():
            return self.simple(404, b"not found\n", "text/plain", head)
        remaining = int(parts[3])
        self.fault_name = "redirect"
        if remaining > 0:
            return self.send_redirect(parts[2], remaining, r["fault"], head)
        # The end of the chain serves the file itself, as a mirror would.
        rel = r["rel"]
        self.entry["rel"] = rel
        body = st.summary_body() if rel == st.cfg["summary_path"] else st.file_body(rel)
        if body is None:
            return self.simple(404, b"not found\n", "text/plain", head)
        return self.serve(body, head)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, family, label, state, tls=None):
        self.address_family = family
        self.label = label
        self.state = state
        self.tls = tls
        super().__init__(address, Handler, bind_and_activate=False)
        if family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        self.server_bind()
        self.server_activate()

    def server_bind(self):
        # HTTPServer.server_bind looks the host name up, which is slow and pointless here.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = "localhost", self.server_address[1]

    def finish_request(self, request, client_address):
        if self.tls is None:
            return super().finish_request(request, client_address)
        # The handshake runs on the connection's own thread, so a slow or refusing client never
        # holds up the others. It is numbered as it begins, like a request; one that succeeds
        # leaves no entry, so its number is skipped in the log.
        request.settimeout(30)
        seq = self.state.begin(answering=False)
        began = round(time.time(), 3)
        try:
            conn = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.state.log({"seq": seq, "time": began, "listener": self.label,
                            "event": "tls_error", "error": str(e)})
            return
        try:
            conn.settimeout(None)
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            try:
                conn.close()
            except OSError:
                pass


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def start_listeners(state, hosts, ports, tls):
    """Binds each listener on 127.0.0.1 and, where the machine has it, on ::1 with the same
    port. Returns the servers, the port of each listener and whether ::1 is served."""
    import errno
    servers = []
    ipv6 = "::1" in hosts
    kinds = [("http", None), ("https", tls["server"]), ("https_wrong_host", tls["wrong_host"]),
             ("https_untrusted", tls["untrusted"])]
    found = {}
    for label, pair in kinds:
        ctx = tls_context(*pair) if pair else None
        wanted = ports.get(label, 0)
        for _ in range(50):
            bound = []
            port = wanted
            try:
                if "127.0.0.1" in hosts:
                    bound.append(Server(("127.0.0.1", port), socket.AF_INET, label, state, ctx))
                    port = bound[-1].server_address[1]
                if ipv6:
                    try:
                        bound.append(Server(("::1", port), socket.AF_INET6, label, state, ctx))
                        port = bound[-1].server_address[1]
                    except OSError as e:
                        if e.errno == errno.EADDRINUSE or "127.0.0.1" not in hosts:
                            raise
                        ipv6 = False  # no ::1 on this machine: IPv4 only from here on
            except OSError as e:
                for s in bound:
                    s.server_close()
                # A port free on 127.0.0.1 but taken on ::1: try another one.
                if wanted == 0 and e.errno == errno.EADDRINUSE:
                    continue
                raise
            break
        else:
            raise OSError("no port free on both 127.0.0.1 and ::1")
        servers += bound
        found[label] = port
    return servers, found, ipv6


def load_config(paths):
    cfg = json.loads(json.dumps(DEFAULTS))
    for p in paths:
        with open(p, "rb") as f:
            part = json.loads(f.read().decode("utf-8"))
        if not isinstance(part, dict):
            raise ConfigError(p + ": not a JSON object")
        for k, v in part.items():
            if k.endswith("_hex") and k[:-4] in ("signing_key", "bundle_secret", "bundle_key_tag",
                                                 "message_tag"):
                # The build passes its values hex-encoded, byte for byte; the agent reads each
                # stored byte as the character of that code point, and so does this server.
                k, v = k[:-4], bytes.fromhex(v).decode("latin-1")
            if k not in DEFAULTS and k not in ("public_key",):
                raise ConfigError("%s: unknown member %s" % (p, k))
            if k == "files":
                cfg["files"].update(v)
            else:
                cfg[k] = v
    _check_faults(cfg["faults"])
    return cfg


def cmd_serve(args):
    cfg = load_config(args.config)
    public = packages.ed25519_public_hex(cfg["ed25519_seed"])
    if cfg.get("public_key") and cfg["public_key"].lower() != public:
        sys.stderr.write("fake-update-server: warning: the build's public key is %s, this server signs "
                         "with %s: its full packages will not verify\n" % (cfg["public_key"], public))
    work = args.dir or tempfile.mkdtemp(prefix="fake-update-server-")
    os.makedirs(work, exist_ok=True)
    log_path = args.log or os.path.join(work, "requests.jsonl")
    open(log_path, "a").close()
    state = State(cfg, log_path, args.control)
    state.reload_control_file()
    tls = tls_files.make_tls_files(os.path.join(work, "tls"))
    hosts = {"both": ["127.0.0.1", "::1"], "ipv4": ["127.0.0.1"], "ipv6": ["::1"]}[args.hosts]
    servers, ports, ipv6 = start_listeners(state, hosts, {"http": args.port, "https": args.https_port}, tls)
    host = "127.0.0.1" if "127.0.0.1" in hosts else "[::1]"
    state.urls = {
        "HTTPS_WRONG_HOST_PORT": str(ports["https_wrong_host"]),
        "HTTPS_UNTRUSTED_PORT": str(ports["https_untrusted"]),
        "HTTP_PORT": str(ports["http"]),
        "HTTPS_PORT": str(ports["https"]),
        "HTTP": "http://%s:%d" % (host, ports["http"]),
        "HTTPS": "https://%s:%d" % (host, ports["https"]),
    }
    for s in servers:
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    ready = {
        "http": ports["http"], "https": ports["https"],
        "https_wrong_host": ports["https_wrong_host"], "https_untrusted": ports["https_untrusted"],
        "ipv6": ipv6, "ca": tls["ca"], "log": log_path, "dir": work, "pid": os.getpid(),
        "public_key": packages.ed25519_public_hex(cfg["ed25519_seed"]),
        "http_base": state.urls["HTTP"], "https_base": state.urls["HTTPS"],
    }
    line = json.dumps(ready)
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(line + "\n")
        os.replace(tmp, args.ready_file)
    sys.stdout.write(line + "\n")
    sys.stdout.flush()

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    if args.exit_with_stdin:
        def watch():
            while sys.stdin.buffer.read(65536):
                pass
            done.set()
        threading.Thread(target=watch, daemon=True).start()
    while not done.wait(0.5):
        pass
    for s in servers:
        s.shutdown()
        s.server_close()
    if not args.dir:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def cmd_build(args):
    """Writes one configured file (or the summary) to a path, for tests that need it on disk."""
    cfg = load_config(args.config)
    state = State(cfg, None, None)
    rel = args.path
    body = state.summary_body() if rel == cfg["summary_path"] else state.file_body(rel)
    if body is None:
        sys.stderr.write("fake-update-server: no file %s in the configuration\n" % rel)
        return 2
    with open(args.out, "wb") as f:
        for part in body.iter_range(0, body.size):
            f.write(part)
    info = state.file_info(rel, args.version) if rel != cfg["summary_path"] else {"size": body.size}
    sys.stdout.write(json.dumps(info) + "\n")
    return 0


def cmd_sign(args):
    """Prints the hash and signature of a file on disk as the server would announce them."""
    cfg = load_config(args.config)
    h = hashlib.sha256()
    with open(args.file, "rb") as f:
        for part in iter(lambda: f.read(1 << 20), b""):
            h.update(part)
    digest = h.hexdigest()
    values = {k: cfg[k] for k in ("bundle_key_tag", "bundle_secret", "ed25519_seed", "message_tag", "platform")}
    sig = packages.full_signature(values, args.platform or cfg["platform"], args.version, digest, args.fault)
    sys.stdout.write(json.dumps({"sha256": digest, "sig": sig,
                                 "public_key": packages.ed25519_public_hex(cfg["ed25519_seed"])}) + "\n")
    return 0


def main(argv=None):
    p = argparse.ArgumentParser(prog="fake-update-server", description=__doc__.split("\n")[0])
    sub = p.add_subparsers(dest="cmd")
    s = sub.add_parser("serve", help="run the server (the default)")
    s.add_argument("--config", action="append", default=[], help="JSON configuration; repeatable, later ones win")
    s.add_argument("--control", help="control file, read again whenever it changes")
    s.add_argument("--dir", help="work folder for certificates and the log (default: a new temporary folder)")
    s.add_argument("--log", help="request log, JSON lines (default: DIR/requests.jsonl)")
    s.add_argument("--port", type=int, default=0, help="HTTP port (0: any free one)")
    s.add_argument("--https-port", type=int, default=0, help="HTTPS port (0: any free one)")
    s.add_argument("--hosts", choices=["both", "ipv4", "ipv6"], default="both")
    s.add_argument("--ready-file", help="also write the ready line to this file")
    s.add_argument("--exit-with-stdin", action="store_true", help="end when standard input closes")
    b = sub.add_parser("build", help="write one configured file to disk")
    b.add_argument("--config", action="append", default=[])
    b.add_argument("--path", required=True, help="the file's path as configured, e.g. /download/p/x.wpatch")
    b.add_argument("--out", required=True)
    b.add_argument("--version", help="version signed for a full package (default: its own)")
    g = sub.add_parser("sign", help="hash and sign a file on disk as a full package")
    g.add_argument("--config", action="append", default=[])
    g.add_argument("--file", required=True)
    g.add_argument("--version", required=True)
    g.add_argument("--platform")
    g.add_argument("--fault", choices=packages.SIGNATURE_FAULTS)
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0].startswith("-"):
        argv = ["serve"] + argv
    args = p.parse_args(argv)
    try:
        return {"serve": cmd_serve, "build": cmd_build, "sign": cmd_sign}[args.cmd](args)
    except (ConfigError, OSError, ValueError, KeyError) as e:
        sys.stderr.write("fake-update-server: %s\n" % e)
        return 2


if __name__ == "__main__":
    sys.exit(main())
