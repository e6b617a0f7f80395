#!/usr/bin/python3
"""Checks that the fake Runtime opens the patch bundle it is started on, with the key of its key
line, and refuses one that does not open. Bundles come from the fake update server's builder,
which seals them with its own implementation of the container.

Usage: bundle_test.py --fake-runtime PATH --values build-values.json --binding-tag TAG
"""

import argparse
import hashlib
import hmac
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "fake-update-server", "fake_update_server.py")
ARGS = None
TOKEN = "t" * 40
BUILT = {}  # path -> what the builder reported about it
# How long a step may take before the test calls it hung. It bounds only a failure, so it is
# generous: on a machine busy with other builds and tests a start can take many seconds.
PATIENCE = 60


def text_of(hex_text):
    return bytes.fromhex(hex_text).decode("latin-1")


def key_line(values):
    key = hashlib.sha256(text_of(values["bundle_key_tag_hex"]).encode("utf-8") +
                         text_of(values["bundle_secret_hex"]).encode("utf-8")).hexdigest()
    return "KAVOKEY 1 " + key + "\n"


def build_bundle(folder, name, spec):
    cfg = os.path.join(folder, name + ".json")
    with open(cfg, "w") as f:
        json.dump({"files": {"/b": dict(spec, kind="bundle")}}, f)
    out = os.path.join(folder, name)
    p = subprocess.run(["/usr/bin/python3", SERVER, "build", "--config", ARGS.values, "--config", cfg,
                        "--path", "/b", "--out", out], check=True, capture_output=True)
    BUILT[out] = json.loads(p.stdout)
    return out


def write_binding(path, instance_id):
    digest = hashlib.sha256(TOKEN.encode()).hexdigest()
    message = ARGS.binding_tag + "\n1\n" + instance_id + "\n" + digest
    sig = hmac.new(TOKEN.encode(), message.encode(), hashlib.sha256).hexdigest()
    text = ('{\n  "version": 1,\n  "instance_id": "%s",\n  "token_sha256": "%s",\n  "signature": "%s"\n}'
            % (instance_id, digest, sig))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


class Runtime:
    """A fake Runtime started as the agent starts it, from a Runtime root's "current" folder,
    with a patch record naming `record_bundle` when given. It never opens its port."""

    def __init__(self, root, bundle, switches=(), record_bundle=None, line=None):
        self.root = root
        data = os.path.join(root, "instance")
        for d in ("instance/cache", "files", "runtime/current", "runtime/patch"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        if record_bundle is not None:
            with open(os.path.join(root, "runtime/patch/version.json"), "w") as f:
                json.dump({"baseVersion": "1.0.0", "version": 3, "bundle": record_bundle}, f)
        with open(os.path.join(data, "fake-runtime.switches"), "w") as f:
            f.write("NEVER_LISTEN=1\n" + "".join(s + "\n" for s in switches))
        binding = os.path.join(data, ".quorbelin-agent-binding.json")
        write_binding(binding, "QB-1")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("KA_VO_", "KAVO_", "FAKE_RUNTIME_"))}
        env.update({
            "KAVO_INSTANCE_ID": "QB-1", "KAVO_AGENT_BINDING_FILE": binding,
            "KAVO_AGENT_LIFETIME_MODE": "stdin-v1", "KA_VO_RUNTIME_ACCESS_TOKEN": TOKEN,
            "KA_VO_HTTP_HOST": "127.0.0.1", "KA_VO_HTTP_PORT": "1", "KA_VO_DATA_DIR": data,
            "KA_VO_CACHE_DIR": os.path.join(data, "cache"), "KA_VO_FILES_DIR": os.path.join(root, "files"),
            "KA_VO_HOST_FILES_DIR": os.path.join(root, "files"),
            "KA_VO_RUNTIME_ASSETS_DIR": os.path.join(root, "runtime/current/runtime-assets"),
            "KA_VO_RUNTIME_BASE_VERSION": "1.0.0", "KA_VO_RUNTIME_DISPLAY_VERSION": "1.0.0-p3",
        })
        if bundle is not None:
            env["KA_VO_RUNTIME_PATCH_BUNDLE"] = bundle
        self.record_path = os.path.join(data, "fake-runtime-record.json")
        self.proc = subprocess.Popen([ARGS.fake_runtime], cwd=os.path.join(root, "runtime/current"),
                                     env=env, stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        self.proc.stdin.write((line or key_line(ARGS.values_obj)).encode())
        self.proc.stdin.flush()

    def record(self):
        try:
            with open(self.record_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def wait_for(self, member, seconds=PATIENCE):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            rec = self.record()
            if member in rec:
                return rec
            if self.proc.poll() is not None:
                return self.record()
            time.sleep(0.02)
        raise AssertionError("the fake Runtime never recorded " + member)

    def stop(self):
        """Closes standard input as the agent does to stop it; returns (status, stderr)."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        status = self.proc.wait(PATIENCE)
        err = self.proc.stderr.read().decode()
        self.proc.stderr.close()
        return status, err


class FakeRuntimeBundleTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fake-runtime-bundle-")
        self.good = build_bundle(self.dir, "good.bundle", {"content_size": 5000, "seed": "g"})

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_open_bundle_command(self):
        cases = [
            ("good", {"content_size": 5000, "seed": "g"}, 0),
            ("empty plaintext", {"content_size": 0}, 0),
            ("wrong key", {"fault": "wrong_bundle_key"}, 5),
            ("tampered", {"fault": "tampered_bundle"}, 5),
            ("format version 2", {"fault": "bad_version"}, 5),
            ("other magic", {"fault": "bad_magic"}, 5),
            ("17 bytes", {"fault": "short_container"}, 5),
        ]
        for name, spec, status in cases:
            with self.subTest(name):
                path = build_bundle(self.dir, name.replace(" ", "-"), spec)
                p = subprocess.run([ARGS.fake_runtime, "--open-bundle", path], capture_output=True)
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertEqual(json.loads(p.stdout)["opened"], status == 0)
        # The key of a key line on standard input, instead of the build's own.
        for line, status in [(key_line(ARGS.values_obj), 0), ("KAVOKEY 1 " + "0" * 64 + "\n", 5),
                             ("KAVOKEY 1 short\n", 4)]:
            with self.subTest(line=line[:20]):
                p = subprocess.run([ARGS.fake_runtime, "--open-bundle", self.good, "--key-line-from-stdin"],
                                   input=line.encode(), capture_output=True)
                self.assertEqual(p.returncode, status, p.stderr)

    def test_started_on_a_bundle_that_opens(self):
        root = os.path.join(self.dir, "runtime-root")
        path = os.path.join(root, "runtime/patch/f-3.bundle")
        os.makedirs(os.path.dirname(path))
        os.replace(self.good, path)
        sealed = BUILT[self.good]["plaintext_sha256"]
        rt = Runtime(root, path, ["REQUIRE_BUNDLE=1"], record_bundle="f-3.bundle")
        rec = rt.wait_for("bundle")
        self.assertEqual(rec["bundle"]["opened"], True)
        self.assertEqual(rec["bundle"]["plaintext_bytes"], 5000)
        self.assertEqual(rec["bundle"]["plaintext_sha256"], sealed)
        self.assertEqual(os.path.realpath(rec["patch_record_bundle"]), os.path.realpath(path))
        status, err = rt.stop()
        self.assertEqual(status, 0, err)

    def test_bundle_that_does_not_open(self):
        bad = build_bundle(self.dir, "bad.bundle", {"fault": "wrong_bundle_key"})
        # Required: the start fails before the port opens, with a line saying why.
        rt = Runtime(os.path.join(self.dir, "r1"), bad, ["REQUIRE_BUNDLE=1"])
        status = rt.proc.wait(PATIENCE)
        _, err = rt.stop()
        self.assertEqual(status, 5)
        self.assertIn("fake-runtime: patch bundle refused: authentication failed", err)
        self.assertFalse(rt.record()["bundle"]["opened"])
        self.assertNotIn("listening", rt.record())
        # Not required (older tests start it on placeholder bundles): recorded, and it runs on.
        for name, path in [("placeholder", os.path.join(self.dir, "placeholder")), ("missing", "/nonexistent/f.bundle")]:
            with self.subTest(name):
                if name == "placeholder":
                    with open(path, "w") as f:
                        f.write("bundle")
                rt = Runtime(os.path.join(self.dir, "r-" + name), path)
                rec = rt.wait_for("bundle")
                self.assertFalse(rec["bundle"]["opened"])
                self.assertIsNone(rt.proc.poll())
                self.assertEqual(rt.stop()[0], 0)

    def test_no_bundle_means_no_check(self):
        rt = Runtime(os.path.join(self.dir, "r0"), None, ["REQUIRE_BUNDLE=1"])
        rt.wait_for("key_line")
        status, err = rt.stop()
        self.assertEqual(status, 0, err)
        self.assertNotIn("bundle", rt.record())


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--fake-runtime", required=True)
    ap.add_argument("--values", required=True)
    ap.add_argument("--binding-tag", required=True)
    ARGS, rest = ap.parse_known_args()
    ARGS.fake_runtime = os.path.abspath(ARGS.fake_runtime)
    with open(ARGS.values) as f:
        ARGS.values_obj = json.load(f)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
