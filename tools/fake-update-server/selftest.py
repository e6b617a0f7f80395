#!/usr/bin/python3
"""Self-test of the fake update server: starts it on loopback and checks it with tools that are
not its own (curl, libzip through ctypes, the cryptography package's AES-GCM and Ed25519), so
that the tests built on it stand on something proven.

Usage: selftest.py --values build-values.json
"""

import argparse
import contextlib
import ctypes
import hashlib
import hmac
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "fake_update_server.py")
SUMMARY = "/download/quorbelin/quorbelin_version_summary_1.json"
PATCH = "/download/quorbelin/p-1.0.1.wpatch"
# How long a step may take before the test calls it hung; it bounds only a failure, so it is
# generous enough for a machine busy with other builds and tests.
PATIENCE = 60
FULL = "/download/quorbelin/Quorbelin-2.0.1-darwin-x64.dmg"
L = 2**252 + 27742317777372353535851937790883648493

VALUES = {}


def text_of(hex_text):
    return bytes.fromhex(hex_text).decode("latin-1")


def sign(path, t=None, key=None):
    t = str(int(time.time()) if t is None else t)
    key = (key or text_of(VALUES["signing_key_hex"])).encode("utf-8")
    s = hmac.new(key, (path + ":" + t).encode(), hashlib.sha256).digest()[:8].hex()
    return "%s?_t=%s&_s=%s" % (path, t, s)


def curl(url, *args):
    """Runs curl; returns (exit code, headers text, body bytes)."""
    with tempfile.TemporaryDirectory() as d:
        hdr, body = os.path.join(d, "h"), os.path.join(d, "b")
        p = subprocess.run(["curl", "-sS", "-g", "--noproxy", "*", "-D", hdr, "-o", body] + list(args) + [url],
                           capture_output=True, timeout=PATIENCE)
        headers, data = "", b""
        if os.path.exists(hdr):
            with open(hdr, encoding="latin-1") as f:
                headers = f.read()
        if os.path.exists(body):
            with open(body, "rb") as f:
                data = f.read()
    return p.returncode, headers, data


def status_of(headers):
    lines = [l for l in headers.splitlines() if l.startswith("HTTP/")]
    return int(lines[-1].split()[1]) if lines else 0


def header(headers, name):
    value = None
    for line in headers.splitlines():
        k, _, v = line.partition(":")
        if k.strip().lower() == name.lower():
            value = v.strip()
    return value


# ---- an independent reader of the patch packages ----

_lz = ctypes.CDLL("libzip.so.4")
_lz.zip_source_buffer_create.restype = ctypes.c_void_p
_lz.zip_source_buffer_create.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int, ctypes.c_void_p]
_lz.zip_open_from_source.restype = ctypes.c_void_p
_lz.zip_open_from_source.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
_lz.zip_fopen_encrypted.restype = ctypes.c_void_p
_lz.zip_fopen_encrypted.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_char_p]
_lz.zip_fread.restype = ctypes.c_int64
_lz.zip_fread.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint64]
_lz.zip_get_num_entries.restype = ctypes.c_int64
_lz.zip_get_num_entries.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
_lz.zip_get_error.restype = ctypes.c_void_p
_lz.zip_get_error.argtypes = [ctypes.c_void_p]
_lz.zip_file_get_error.restype = ctypes.c_void_p
_lz.zip_file_get_error.argtypes = [ctypes.c_void_p]
_lz.zip_error_strerror.restype = ctypes.c_char_p
_lz.zip_error_strerror.argtypes = [ctypes.c_void_p]
_lz.zip_fclose.argtypes = [ctypes.c_void_p]
_lz.zip_discard.argtypes = [ctypes.c_void_p]


def libzip_read(data, password):
    """(entries, bundle bytes) or an error text, as libzip reads the package."""
    buf = ctypes.create_string_buffer(data, len(data))
    err = (ctypes.c_int * 8)()
    src = _lz.zip_source_buffer_create(buf, len(data), 0, err)
    za = _lz.zip_open_from_source(src, 16, err)
    if not za:
        return "not a zip"
    try:
        n = _lz.zip_get_num_entries(za, 0)
        f = _lz.zip_fopen_encrypted(za, b"f.bundle", 0, password)
        if not f:
            return _lz.zip_error_strerror(_lz.zip_get_error(za)).decode()
        out, chunk = b"", ctypes.create_string_buffer(1 << 16)
        while True:
            got = _lz.zip_fread(f, chunk, 1 << 16)
            if got < 0:
                e = _lz.zip_error_strerror(_lz.zip_file_get_error(f)).decode()
                _lz.zip_fclose(f)
                return e
            if got == 0:
                break
            out += chunk.raw[:got]
        _lz.zip_fclose(f)
        return n, out
    finally:
        _lz.zip_discard(za)


def open_bundle(container):
    key = hashlib.sha256(text_of(VALUES["bundle_key_tag_hex"]).encode("utf-8") +
                         text_of(VALUES["bundle_secret_hex"]).encode("utf-8")).digest()
    assert container[:4] == b"KAVB" and container[4] == 1, container[:5]
    return AESGCM(key).decrypt(container[5:17], container[17:], None)


def local_header(data):
    """flags, method, crc, and the AES extra field (vendor version, strength, method) if any."""
    sig, _, flags, method, _, _, crc, _, _, nlen, xlen = struct.unpack("<IHHHHHIIIHH", data[:30])
    assert sig == 0x04034B50
    extra = data[30 + nlen:30 + nlen + xlen]
    aes = None
    if len(extra) >= 11 and struct.unpack("<H", extra[:2])[0] == 0x9901:
        _, _, vv, vendor, strength, real = struct.unpack("<HHH2sBH", extra[:11])
        aes = (vv, vendor, strength, real)
    return flags, method, crc, aes


class Server:
    def __init__(self, config):
        self.dir = tempfile.mkdtemp(prefix="fus-selftest-")
        cfg_path = os.path.join(self.dir, "config.json")
        with open(cfg_path, "w") as f:
            json.dump(config, f)
        self.control_file = os.path.join(self.dir, "control.json")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", SERVER, "--config", VALUES["path"], "--config", cfg_path,
             "--dir", os.path.join(self.dir, "work"), "--exit-with-stdin",
             "--control", self.control_file],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.ready = json.loads(self.proc.stdout.readline())
        self.http = "http://127.0.0.1:%d" % self.ready["http"]
        self.https = "https://127.0.0.1:%d" % self.ready["https"]

    def control(self, obj):
        req = urllib.request.Request(self.http + "/__control", data=json.dumps(obj).encode(), method="POST")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=PATIENCE) as r:
            assert r.status == 200

    def state(self):
        """GET /__control, as an object."""
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.http + "/__control", timeout=PATIENCE) as r:
            return json.loads(r.read())

    def log(self):
        """The request log in the order the server began the requests: lines are appended when
        answers end, so the file's own order is not the order of arrival, the numbers are."""
        with open(self.ready["log"], encoding="utf-8") as f:
            return sorted((json.loads(l) for l in f if l.strip()), key=lambda e: e["seq"])

    def answering_becomes(self, n):
        """Waits until the server is answering n requests (begun, not yet logged); the count."""
        deadline = time.monotonic() + PATIENCE
        while self.state()["answering"] != n and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.state()["answering"]

    def mark(self):
        """A mark in the log: the number of the latest request begun so far, once all of them
        are logged. Requests begun later have greater numbers."""
        self.answering_becomes(0)
        return max((e["seq"] for e in self.log()), default=0)

    def after(self, mark):
        """The entries logged so far of the requests begun after the mark, in order (refused TLS
        handshakes aside)."""
        return [e for e in self.log() if e["seq"] > mark and "event" not in e]

    def since(self, mark, count=1):
        """The entries of the requests begun after the mark, once there are `count` of them and
        no request is still being answered: the server logs a request when its answer ends,
        which may be a moment after the client has it."""
        deadline = time.monotonic() + PATIENCE
        while len(self.after(mark)) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        self.answering_becomes(0)
        return self.after(mark)

    def stop(self):
        self.proc.stdin.close()
        self.proc.stdout.close()
        try:
            self.proc.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


CONFIG = {
    "files": {
        PATCH: {"kind": "patch", "encryption": "ae2", "content_size": 3000, "seed": "p"},
        "/download/quorbelin/p-ae1.wpatch": {"kind": "patch", "encryption": "ae1", "aes_bits": 128},
        "/download/quorbelin/p-zc.wpatch": {"kind": "patch", "encryption": "zipcrypto", "method": "stored"},
        "/download/quorbelin/p-crc.wpatch": {"kind": "patch", "encryption": "ae1", "fault": "crc"},
        "/download/quorbelin/p-key.wpatch": {"kind": "patch", "encryption": "ae1", "fault": "wrong_bundle_key"},
        "/download/quorbelin/p-two.wpatch": {"kind": "patch", "encryption": "none", "fault": "two_entries"},
        FULL: {"kind": "full", "size": 3 * 1024 * 1024 + 17, "seed": "full"},
        "/download/quorbelin/bad-s.dmg": {"kind": "full", "size": 1000, "sig_fault": "non_canonical_s"},
        "/cdn/mirror.dmg": {"kind": "full", "size": 5000, "seed": "mirror"},
    },
    "summary": {
        "patch": {"version": "1.0.1", "base": "1.0.0",
                  "files": {"darwin-x64": {"key": ["quorbelin/p-1.0.1.wpatch"], "from": PATCH}}},
        "full": {"version": "2.0.1",
                 "files": {"darwin-x64": {"key": ["quorbelin/Quorbelin-2.0.1-darwin-x64.dmg",
                                                  "$HTTPS/cdn/mirror.dmg"], "from": FULL}}},
    },
}


class FakeUpdateServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server(CONFIG)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def setUp(self):
        self.srv.control({"faults": {}})

    def fetch(self, path, *args, base=None):
        return curl((base or self.srv.http) + sign(path), *args)

    def test_summary_is_signed_and_matches_the_files(self):
        code, hdr, body = self.fetch(SUMMARY)
        self.assertEqual((code, status_of(hdr)), (0, 200))
        doc = json.loads(body)
        entry = doc["full"]["files"]["darwin-x64"]
        self.assertEqual(entry["key"][1], self.srv.https + "/cdn/mirror.dmg")
        _, _, full = self.fetch(FULL)
        self.assertEqual(len(full), entry["size"])
        self.assertEqual(hashlib.sha256(full).hexdigest(), entry["hash"])
        message = (text_of(VALUES["message_tag_hex"]).encode() + b"\n1\ndarwin-x64\n2.0.1\n" +
                   entry["hash"].encode())
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(VALUES["public_key"])).verify(
            bytes.fromhex(entry["sig"]), message)
        _, _, patch = self.fetch(PATCH)
        self.assertEqual(hashlib.sha256(patch).hexdigest(), doc["patch"]["files"]["darwin-x64"]["hash"])

    def test_bad_signatures_are_refused(self):
        now = int(time.time())
        good = sign(SUMMARY, now)
        t, s = good.split("_t=")[1].split("&_s=")
        cases = [
            ("no query", SUMMARY, "missing"),
            ("wrong _s", "%s?_t=%s&_s=%s" % (SUMMARY, t, "0" * 16), "bad signature"),
            ("upper-case _s", "%s?_t=%s&_s=%s" % (SUMMARY, t, s.upper()), "malformed _s"),
            ("swapped pairs", "%s?_s=%s&_t=%s" % (SUMMARY, s, t), "query is not exactly _t then _s"),
            ("extra pair", good + "&x=1", "query is not exactly _t then _s"),
            ("stale", sign(SUMMARY, now - 3600), "stale timestamp"),
            ("from the future", sign(SUMMARY, now + 3600), "stale timestamp"),
            ("other key", sign(SUMMARY, now, "k" * 32), "bad signature"),
            ("other path", SUMMARY.replace("_1", "_2") + "?" + good.split("?")[1], "bad signature"),
        ]
        for name, target, reason in cases:
            with self.subTest(name):
                mark = self.srv.mark()
                code, hdr, _ = curl(self.srv.http + target)
                self.assertEqual(status_of(hdr), 403)
                self.assertEqual(self.srv.since(mark)[0]["signature"], reason)
        code, hdr, _ = curl(self.srv.http + good)
        self.assertEqual(status_of(hdr), 200)

    def test_https_with_the_test_ca(self):
        ca = self.srv.ready["ca"]
        for host in ["127.0.0.1", "localhost"] + (["[::1]"] if self.srv.ready["ipv6"] else []):
            with self.subTest(host):
                code, hdr, _ = curl("https://%s:%d%s" % (host, self.srv.ready["https"], sign(SUMMARY)),
                                    "--cacert", ca)
                self.assertEqual((code, status_of(hdr)), (0, 200))
        for listener in ("https_wrong_host", "https_untrusted"):
            with self.subTest(listener):
                code, _, _ = curl("https://127.0.0.1:%d%s" % (self.srv.ready[listener], sign(SUMMARY)),
                                  "--cacert", ca)
                self.assertIn(code, (51, 60))  # curl: peer certificate refused
        code, _, _ = curl(self.srv.https + sign(SUMMARY))  # the system roots do not know the test CA
        self.assertEqual(code, 60)

    def test_ranges(self):
        _, _, whole = self.fetch(FULL)
        code, hdr, part = self.fetch(FULL, "-H", "Range: bytes=1000-")
        self.assertEqual(status_of(hdr), 206)
        self.assertEqual(header(hdr, "Content-Range"), "bytes 1000-%d/%d" % (len(whole) - 1, len(whole)))
        self.assertEqual(part, whole[1000:])
        code, hdr, _ = self.fetch(FULL, "-H", "Range: bytes=%d-" % len(whole))
        self.assertEqual(status_of(hdr), 416)
        self.assertEqual(header(hdr, "Content-Range"), "bytes */%d" % len(whole))

    def test_faults_per_attempt(self):
        mark = self.srv.mark()
        self.srv.control({"faults": {FULL: [{"on": [1, 2], "fault": "status", "status": 503},
                                            {"on": 3, "fault": "truncate", "after": 1000},
                                            {"on": 4, "fault": "content_range", "start": 0}]}})
        statuses = [status_of(self.fetch(FULL)[1]) for _ in range(2)]
        self.assertEqual(statuses, [503, 503])
        code, hdr, body = self.fetch(FULL)
        self.assertEqual((code, status_of(hdr), len(body)), (18, 200, 1000))  # 18: partial file
        code, hdr, body = self.fetch(FULL, "-H", "Range: bytes=1000-")
        self.assertEqual(status_of(hdr), 206)
        self.assertTrue(header(hdr, "Content-Range").startswith("bytes 0-"))
        self.assertEqual(status_of(self.fetch(FULL)[1]), 200)
        self.assertEqual([e["attempt"] for e in self.srv.since(mark, 5)], [1, 2, 3, 4, 5])

    def test_transport_faults(self):
        _, _, whole = self.fetch(PATCH)
        n = len(whole)
        # (name, fault, extra curl arguments, curl exit code, status, body length)
        cases = [
            ("no length", {"fault": "no_length"}, [], 0, 200, n),
            ("chunked", {"fault": "chunked"}, [], 0, 200, n),
            ("longer length declared", {"fault": "wrong_length", "length": n + 10}, [], 18, 200, n),
            ("cut after 100 of the declared", {"fault": "wrong_length", "length": n, "send": 100}, [], 18, 200, 100),
            ("range ignored", {"fault": "ignore_range"}, ["-H", "Range: bytes=10-"], 0, 200, n),
            ("416", {"fault": "status", "status": 416}, [], 0, 416, 0),
            ("html", {"fault": "html"}, [], 0, 200, None),
            ("dropped", {"fault": "drop"}, [], 52, 0, 0),
            ("stall", {"fault": "stall", "after": 10}, ["--max-time", "1"], 28, 200, 10),
            ("drip", {"fault": "drip", "chunk": 1000, "interval_ms": 10}, [], 0, 200, n),
        ]
        for name, fault, extra, want_code, want_status, want_len in cases:
            with self.subTest(name):
                self.srv.control({"faults": {PATCH: [fault]}})
                code, hdr, body = self.fetch(PATCH, *extra)
                self.assertEqual((code, status_of(hdr)), (want_code, want_status))
                if want_len is not None:
                    self.assertEqual(len(body), want_len)
                if name == "html":
                    self.assertTrue(header(hdr, "Content-Type").startswith("text/html"))
        for mode in ("length", "none", "chunked"):
            with self.subTest("padded summary", length_mode=mode):
                self.srv.control({"faults": {SUMMARY: [{"fault": "pad_to", "size": 262145, "length_mode": mode}]}})
                code, hdr, body = self.fetch(SUMMARY)
                self.assertEqual((code, len(body)), (0, 262145))
                self.assertEqual(header(hdr, "Content-Length"), "262145" if mode == "length" else None)
                self.assertIsInstance(json.loads(body), dict)
        self.srv.control({"faults": {}})
        # The stalled connection was logged once the client gave up.
        deadline = time.monotonic() + PATIENCE
        stalled = []
        while not stalled and time.monotonic() < deadline:
            stalled = [e for e in self.srv.log() if e.get("fault") == "stall"]
            time.sleep(0.05)
        self.assertTrue(stalled and stalled[-1]["aborted"])

    def test_control_file_and_fault_conditions(self):
        with open(self.srv.control_file, "w") as f:
            json.dump({"faults": {FULL: [{"fault": "status", "status": 429, "family": "ipv6"},
                                         {"fault": "status", "status": 408, "listener": "https"}]}}, f)
        self.assertEqual(status_of(self.fetch(FULL, "-r", "0-9")[1]), 206)
        self.assertEqual(status_of(self.fetch(FULL, "--cacert", self.srv.ready["ca"], base=self.srv.https)[1]), 408)
        if self.srv.ready["ipv6"]:
            base6 = "http://[::1]:%d" % self.srv.ready["http"]
            self.assertEqual(status_of(self.fetch(FULL, base=base6)[1]), 429)
        with open(self.srv.control_file, "w") as f:
            json.dump({}, f)  # a control file without faults clears them
        os.utime(self.srv.control_file, ns=(time.time_ns(), time.time_ns() + 1000))
        self.assertEqual(status_of(self.fetch(FULL, "--cacert", self.srv.ready["ca"], base=self.srv.https)[1]), 200)

    def test_redirect_chains(self):
        cases = [("at the limit", 5, "same", 0, 200), ("over the limit", 6, "same", 47, 302)]
        for name, hops, scheme, want_code, want_status in cases:
            with self.subTest(name):
                self.srv.control({"faults": {PATCH: [{"fault": "redirect", "hops": hops, "scheme": scheme}]}})
                code, hdr, body = self.fetch(PATCH, "-L", "--max-redirs", "5")
                self.assertEqual((code, status_of(hdr)), (want_code, want_status))
        self.srv.control({"faults": {PATCH: [{"fault": "redirect", "hops": 1, "scheme": "http"}]}})
        code, hdr, _ = self.fetch(PATCH, "--cacert", self.srv.ready["ca"], base=self.srv.https)
        self.assertEqual(status_of(hdr), 302)
        self.assertTrue(header(hdr, "Location").startswith(self.srv.http + "/__redirect/"))

    def test_patch_packages_open_in_libzip(self):
        password = text_of(VALUES["bundle_secret_hex"]).encode("utf-8")
        for path, enc in [("/download/quorbelin/p-ae1.wpatch", "ae1"), ("/download/quorbelin/p-zc.wpatch", "zc")]:
            with self.subTest(enc):
                _, _, data = self.fetch(path)
                n, bundle = libzip_read(data, password)
                self.assertEqual(n, 1)
                self.assertTrue(len(open_bundle(bundle)) > 0)
        # A standard AE-2 entry carries CRC 0, so Debian's libzip 1.7.3 reports a CRC error for
        # it although the password and authentication code are right; libzip 1.9 and later read
        # it.
        _, _, data = self.fetch(PATCH)
        flags, method, crc, aes = local_header(data)
        self.assertEqual((flags & 1, method, crc, aes[0], aes[1], aes[2]), (1, 99, 0, 2, b"AE", 3))
        read = libzip_read(data, password)
        if read != "CRC error":
            self.assertEqual(len(open_bundle(read[1])), 3000)
        self.assertEqual(libzip_read(data, b"wrong password"), "Wrong password provided")
        self.assertEqual(libzip_read(self.fetch("/download/quorbelin/p-crc.wpatch")[2], password), "CRC error")
        n, bundle = libzip_read(self.fetch("/download/quorbelin/p-two.wpatch")[2], password)
        self.assertEqual(n, 2)
        _, bundle = libzip_read(self.fetch("/download/quorbelin/p-key.wpatch")[2], password)
        with self.assertRaises(Exception):
            open_bundle(bundle)

    def test_non_canonical_signature(self):
        out = subprocess.run(["/usr/bin/python3", SERVER, "build", "--config", VALUES["path"],
                              "--config", os.path.join(self.srv.dir, "config.json"),
                              "--path", "/download/quorbelin/bad-s.dmg", "--version", "2.0.1",
                              "--out", os.path.join(self.srv.dir, "bad-s.dmg")],
                             capture_output=True, check=True)
        sig = bytes.fromhex(json.loads(out.stdout)["sig"])
        self.assertGreaterEqual(int.from_bytes(sig[32:], "little"), L)
        s = int.from_bytes(sig[32:], "little") - L
        good = sig[:32] + s.to_bytes(32, "little")
        with open(os.path.join(self.srv.dir, "bad-s.dmg"), "rb") as f:
            data = f.read()
        message = (text_of(VALUES["message_tag_hex"]).encode() + b"\n1\ndarwin-x64\n2.0.1\n" +
                   hashlib.sha256(data).hexdigest().encode())
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(VALUES["public_key"])).verify(good, message)

    def test_request_log_and_unsigned_mirror(self):
        mark = self.srv.mark()
        code, hdr, body = self.fetch(SUMMARY, "-H", "X-Probe: 42", "-A", "Quorbelin/1.0.0")
        entry = self.srv.since(mark)[0]
        self.assertEqual(entry["path"], SUMMARY)
        self.assertIn(["X-Probe", "42"], entry["headers"])
        self.assertIn(["User-Agent", "Quorbelin/1.0.0"], entry["headers"])
        self.assertEqual(entry["version"], "HTTP/1.1")
        self.assertEqual(entry["family"], "ipv4")
        mark = self.srv.mark()
        code, hdr, body = curl(self.srv.https + "/cdn/mirror.dmg", "--cacert", self.srv.ready["ca"])
        self.assertEqual((status_of(hdr), len(body)), (200, 5000))
        self.assertEqual(self.srv.since(mark)[0]["signature"], "unsigned")
        if self.srv.ready["ipv6"]:
            mark = self.srv.mark()
            curl("http://[::1]:%d%s" % (self.srv.ready["http"], sign(SUMMARY)))
            self.assertEqual(self.srv.since(mark)[0]["family"], "ipv6")

    @contextlib.contextmanager
    def held_patch_request(self, name):
        """A signed request for the patch that a hold fault keeps inside the server while the
        block runs (it has begun when the block starts); the hold is released when the block
        ends, and the request must then succeed."""
        self.srv.control({"faults": {PATCH: [{"fault": "hold", "name": name}]}})
        held = subprocess.Popen(["curl", "-sS", "-g", "--noproxy", "*", "-o", os.devnull, self.srv.http + sign(PATCH)])
        try:
            self.assertEqual(self.srv.answering_becomes(1), 1)
            yield
            self.srv.control({"release": name})
            self.assertEqual(held.wait(PATIENCE), 0)
        finally:
            if held.poll() is None:
                held.kill()
                held.wait()

    def test_answering_counts_requests_until_they_are_logged(self):
        """A request is counted as being answered from its start until its log line is written,
        so a client that has its answer and then sees the count at 0 finds its request logged."""
        self.assertEqual(self.srv.answering_becomes(0), 0)
        mark = self.srv.mark()
        with self.held_patch_request("answering-check"):
            self.assertEqual(self.srv.after(mark), [])
        self.assertEqual(self.srv.answering_becomes(0), 0)
        self.assertEqual([(e["path"], e["status"]) for e in self.srv.after(mark)], [(PATCH, 200)])

    def test_log_keeps_the_order_requests_began_in(self):
        """A request held by a fault begins first; a second one begins and ends while it waits;
        then the first is released. Its line is written last, yet the log, read in the order of
        its numbers, lists it first: the order the client sent them in."""
        mark = self.srv.mark()
        with self.held_patch_request("order-check"):
            self.assertEqual(status_of(self.fetch(SUMMARY)[1]), 200)
        entries = self.srv.since(mark, 2)
        self.assertEqual([(e["path"], e["status"]) for e in entries], [(PATCH, 200), (SUMMARY, 200)])
        self.assertLess(entries[0]["seq"], entries[1]["seq"])

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--values", required=True)
    args, rest = ap.parse_known_args()
    with open(args.values) as f:
        VALUES.update(json.load(f))
    VALUES["path"] = args.values
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
