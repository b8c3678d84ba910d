"""End-to-end: session.json as the real zof binary writes and reads it:
its exact form, each kind of bad file with its outcome, files of other
versions, a read-only working directory, and kills in the middle of stores."""
import base64
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import stat
import tempfile
import time
import unittest

from launch import FakeServer, LoggedInCase, Zof

PHONE_PROMPT = "输入手机号: "

FIXTURE = {
    "dcs": [1, 2, 3, 4, 5],
    "accounts": [{"phone": "15550001111", "code": "22222", "user_id": 100, "home_dc": 2}],
    "users": [{"id": 100, "access_hash": 5, "first_name": "Ann", "username": "ann", "phone": "15550001111"}],
}

TOP_KEYS = ["Version", "Data"]
DATA_KEYS = ["Config", "DC", "Addr", "AuthKey", "AuthKeyID", "Salt"]
CONFIG_KEYS = ["BlockedMode", "ForceTryIpv6", "Date", "Expires", "TestMode", "ThisDC", "DCOptions",
               "DCTxtDomainName", "TmpSessions", "WebfileDCID"]
OPTION_KEYS = ["Flags", "Ipv6", "MediaOnly", "TCPObfuscatedOnly", "CDN", "Static", "ThisPortOnly", "ID",
               "IPAddress", "Port", "Secret"]


def ordered(text):
    """The document with every object as a list of (key, value) pairs."""
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


def check_loadable(test, text):
    """What the next start needs of a file: valid JSON, version 1 and a key
    that matches its identifier."""
    doc = json.loads(text)
    test.assertEqual(doc["Version"], 1)
    key = base64.b64decode(doc["Data"]["AuthKey"], validate=True)
    key_id = base64.b64decode(doc["Data"]["AuthKeyID"], validate=True)
    test.assertEqual(len(key), 256)
    test.assertEqual(hashlib.sha1(key).digest()[-8:], key_id)
    return doc


def lower_keys(value):
    if isinstance(value, dict):
        return {k.lower(): lower_keys(v) for k, v in value.items()}
    if isinstance(value, list):
        return [lower_keys(v) for v in value]
    return value


class SessionFile(LoggedInCase):
    # One logged-in session file, copied into the tests that need one.
    FIXTURE = FIXTURE

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(os.path.join(cls.session_dir, "session.json"), encoding="utf-8") as f:
            cls.good = f.read()

    def workdir(self, content=None):
        d = tempfile.mkdtemp(prefix="zof-session-")
        self.addCleanup(shutil.rmtree, d, True)
        if content is not None:
            with open(os.path.join(d, "session.json"), "w", encoding="utf-8") as f:
                f.write(content)
        return d

    def zof(self, workdir, **kw):
        return super().zof(workdir=workdir, **kw)

    def read(self, workdir):
        with open(os.path.join(workdir, "session.json"), encoding="utf-8") as f:
            return f.read()

    def wait_rewritten(self, path, old_inode, timeout=30):
        """Stores replace the file by rename: a new inode means a new store."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if os.stat(path).st_ino != old_inode:
                    return
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        self.fail("session.json was not stored again")

    # ---- the form of the file ---------------------------------------------------------

    def test_written_form(self):
        text = self.good
        self.assertFalse(text.endswith("\n"))
        doc = ordered(text)
        self.assertEqual([k for k, _ in doc], TOP_KEYS)
        data = dict(doc)["Data"]
        self.assertEqual([k for k, _ in data], DATA_KEYS)
        config = dict(data)["Config"]
        self.assertEqual([k for k, _ in config], CONFIG_KEYS)
        options = dict(config)["DCOptions"]
        self.assertTrue(options)
        for opt in options:
            self.assertEqual([k for k, _ in opt], OPTION_KEYS)
            o = dict(opt)
            flags = o["Flags"]
            self.assertTrue(0 <= flags < 2 ** 32)
            for bit, name in enumerate(["Ipv6", "MediaOnly", "TCPObfuscatedOnly", "CDN", "Static",
                                        "ThisPortOnly"]):
                self.assertEqual(o[name], bool(flags >> bit & 1), name)
            self.assertEqual(o["Secret"] is not None, bool(flags >> 10 & 1))
        # Compact: exactly what a compact encoder makes of the same values.
        self.assertEqual(text, json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False))
        full = check_loadable(self, text)
        self.assertEqual(len(full["Data"]["AuthKey"]), 344)
        self.assertEqual(full["Data"]["DC"], 2)
        self.assertEqual(full["Data"]["Config"]["ThisDC"], 2)
        self.assertEqual(full["Data"]["Addr"], "")
        self.assertIsInstance(full["Data"]["Salt"], int)
        self.assertEqual(os.stat(os.path.join(self.session_dir, "session.json")).st_mode & 0o777, 0o600)

    # ---- bad files -------------------------------------------------------------------------

    def test_bad_files_end_the_start(self):
        good = json.loads(self.good)
        key = bytearray(base64.b64decode(good["Data"]["AuthKey"]))
        key[100] ^= 1
        other_key = json.loads(self.good)
        other_key["Data"]["AuthKey"] = base64.b64encode(bytes(key)).decode()
        key_id = bytearray(base64.b64decode(good["Data"]["AuthKeyID"]))
        key_id[7] ^= 0x80
        other_id = json.loads(self.good)
        other_id["Data"]["AuthKeyID"] = base64.b64encode(bytes(key_id)).decode()
        no_key = json.loads(self.good)
        no_key["Data"]["AuthKey"] = None
        no_key["Data"]["AuthKeyID"] = None

        cases = [
            ("white space only", " \n\t\n", "load: unmarshal: "),
            ("truncated", self.good[: len(self.good) // 2], "load: unmarshal: "),
            ("wrong type", '{"Version":1,"Data":{"DC":"2"}}',
             "load: unmarshal: cannot unmarshal string into field Data.DC of type int32"),
            ("salt out of range", '{"Version":1,"Data":{"Salt":9223372036854775808}}',
             "load: unmarshal: cannot unmarshal number 9223372036854775808 into field Data.Salt of type int64"),
            ("key changed", json.dumps(other_key, separators=(",", ":")), "corrupted key"),
            ("key id changed", json.dumps(other_id, separators=(",", ":")), "corrupted key"),
            ("version 1 without a key", json.dumps(no_key), "corrupted key"),
        ]
        for name, content, message in cases:
            with self.subTest(name):
                d = self.workdir(content)
                before = self.tg.count("users.getUsers")
                z = self.zof(d, stdin="closed")
                self.assertEqual(z.wait_exit(), 1, z.stderr())
                log = z.log()
                self.assertEqual(len(log), 1, log)
                if message.endswith(": "):
                    self.assertTrue(log[0].startswith(message), log)
                    self.assertGreater(len(log[0]), len(message))
                else:
                    self.assertEqual(log[0], message)
                self.assertEqual(z.output(), "")
                self.assertEqual(self.read(d), content)  # left as it was
                self.assertEqual(self.tg.count("users.getUsers"), before)

    def test_unreadable_file(self):
        d = self.workdir()
        os.mkdir(os.path.join(d, "session.json"))
        z = self.zof(d, stdin="closed")
        self.assertEqual(z.wait_exit(), 1)
        self.assertEqual(z.log(), ["load: load: read: Is a directory"])

    def test_files_treated_as_missing(self):
        for name, content in [("empty", ""), ("null", "null"), ("version 2", '{"Version":2,"Data":{"DC":4}}'),
                              ("no version", json.dumps({"Data": json.loads(self.good)["Data"]})),
                              ("version 0", '{"Version":0}')]:
            with self.subTest(name):
                d = self.workdir(content)
                z = self.zof(d, stdin="closed")
                self.assertEqual(z.wait_exit(), 1, z.stderr())
                self.assertEqual(z.log()[-1], "callback: auth flow: get phone: EOF")
                self.assertEqual(z.output(), PHONE_PROMPT)

    def test_file_of_another_version_is_overwritten(self):
        d = self.workdir('{"Version":2,"Data":{"Addr":"x","DC":5,"Future":true}}')
        os.chmod(os.path.join(d, "session.json"), 0o604)
        z = self.zof(d)
        z.login("15550001111", "22222")
        text = self.read(d)
        doc = check_loadable(self, text)
        self.assertEqual(doc["Data"]["Addr"], "")
        self.assertEqual(doc["Data"]["DC"], 2)
        self.assertEqual([k for k, _ in ordered(text)], TOP_KEYS)
        # The file is replaced, its permission bits stay those the owner gave it.
        self.assertEqual(os.stat(os.path.join(d, "session.json")).st_mode & 0o777, 0o604)

    # ---- what a good file keeps ------------------------------------------------------------

    def test_other_letter_case_loads_and_is_rewritten_with_exact_names(self):
        d = self.workdir(json.dumps(lower_keys(json.loads(self.good))))
        path = os.path.join(d, "session.json")
        inode = os.stat(path).st_ino
        z = self.zof(d, stdin="closed")
        self.assertEqual(z.wait_log("Logged in as"), "Logged in as ann (15550001111)")
        self.assertEqual(z.output(), "")
        self.wait_rewritten(path, inode)
        text = self.read(d)
        self.assertEqual([k for k, _ in ordered(text)], TOP_KEYS)
        doc = check_loadable(self, text)
        self.assertEqual(doc["Data"]["AuthKey"], json.loads(self.good)["Data"]["AuthKey"])

    def test_addr_and_mode_are_kept_through_stores(self):
        doc = json.loads(self.good)
        doc["Data"]["Addr"] = "keep \"me\" <here>"
        d = self.workdir(json.dumps(doc, separators=(",", ":")))
        path = os.path.join(d, "session.json")
        os.chmod(path, 0o640)
        inode = os.stat(path).st_ino
        z = self.zof(d, stdin="closed")
        z.wait_log("Logged in as")
        self.wait_rewritten(path, inode)
        after = json.loads(self.read(d))
        self.assertEqual(after["Data"]["Addr"], "keep \"me\" <here>")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o640)
        self.assertEqual(os.listdir(d), ["session.json"])  # no temporary file left

    # ---- a working directory that cannot be written -----------------------------------------

    def test_read_only_working_directory(self):
        d = self.workdir()
        kw = {}
        env = {}
        if os.geteuid() == 0:
            # root writes anywhere: run as nobody so the mode bites.
            kw["user"] = (65534, 65534)
            pem = os.path.join(d, "server.pub.pem")
            shutil.copyfile(self.tg.public_key, pem)
            os.chmod(pem, 0o644)
            env["ZOF_TG_PUBLIC_KEY"] = pem
        os.chmod(d, 0o555)
        self.addCleanup(os.chmod, d, 0o700)
        z = self.zof(d, env=env, **kw)
        self.assertEqual(z.login("15550001111", "22222"), "Logged in as ann (15550001111)")
        z.wait_http()
        self.assertFalse(os.path.exists(os.path.join(d, "session.json")))
        self.assertEqual(len(os.listdir(d)), 1 if kw else 0)
        self.assertTrue(z.running())
        z.kill()
        # Nothing was kept: the next start asks again.
        again = self.zof(d, stdin="closed", env=env, **kw)
        self.assertEqual(again.wait_exit(), 1)
        self.assertEqual(again.log()[-1], "callback: auth flow: get phone: EOF")


    # ---- links, read-only directories, leftovers, refused and damaged keys ----------------

    def test_key_refused_by_the_server_is_kept_and_retried(self):
        # A key of the right form that the server does not know (-404 on
        # every connection): zof keeps retrying with it, asks nothing, and
        # never touches the file.
        doc = json.loads(self.good)
        key = bytes(random.Random(3).getrandbits(8) for _ in range(256))
        doc["Data"]["AuthKey"] = base64.b64encode(key).decode()
        doc["Data"]["AuthKeyID"] = base64.b64encode(hashlib.sha1(key).digest()[-8:]).decode()
        content = json.dumps(doc, separators=(",", ":"))
        d = self.workdir(content)
        path = os.path.join(d, "session.json")
        inode = os.stat(path).st_ino
        z = self.zof(d)
        time.sleep(3)  # many connection attempts, each refused
        self.assertTrue(z.running(), z.stderr())
        self.assertEqual(z.output(), "")
        self.assertEqual(z.log(), [])
        self.assertEqual(os.stat(path).st_ino, inode)
        self.assertEqual(self.read(d), content)
        self.assertEqual(os.listdir(d), ["session.json"])

    def test_read_only_directory_with_a_writable_file(self):
        # The file is rewritten in place (its keys get their exact names
        # back), the log says so once, and the next start needs no login.
        d = self.workdir(json.dumps(lower_keys(json.loads(self.good))))
        path = os.path.join(d, "session.json")
        os.chmod(path, 0o600)
        kw, env = {}, {}
        if os.geteuid() == 0:
            kw["user"] = (65534, 65534)
            pem = os.path.join(d, "server.pub.pem")
            shutil.copyfile(self.tg.public_key, pem)
            os.chmod(pem, 0o644)
            env["ZOF_TG_PUBLIC_KEY"] = pem
            os.chown(path, 65534, 65534)
            os.chown(d, 65534, 65534)
        inode = os.stat(path).st_ino
        os.chmod(d, 0o555)
        self.addCleanup(os.chmod, d, 0o700)
        z = self.zof(d, stdin="closed", env=env, **kw)
        self.assertEqual(z.wait_log("Logged in as"), "Logged in as ann (15550001111)")
        deadline = time.monotonic() + 30
        while [k for k, _ in ordered(self.read(d))] != TOP_KEYS and time.monotonic() < deadline:
            time.sleep(0.05)
        doc = check_loadable(self, self.read(d))
        self.assertEqual([k for k, _ in ordered(self.read(d))], TOP_KEYS)
        self.assertEqual(doc["Data"]["AuthKey"], json.loads(self.good)["Data"]["AuthKey"])
        self.assertEqual(os.stat(path).st_ino, inode)
        notes = [m for m in z.log() if m.startswith("session.json: ")]
        self.assertEqual(notes, ["session.json: cannot create a file beside it (Permission denied); "
                                 "writing it in place instead"])
        z.kill()
        again = self.zof(d, stdin="closed", env=env, **kw)
        self.assertEqual(again.wait_log("Logged in as"), "Logged in as ann (15550001111)")
        self.assertEqual(again.output(), "")

    def test_leftover_temporaries_of_killed_runs_are_removed(self):
        d = self.workdir(self.good)
        path = os.path.join(d, "session.json")
        leftovers = ["session.json.tmp-0a1b2c3d", "session.json.tmp-zzzzzzzz"]
        others = ["session.json.tmp-keep", "session.json.bak"]
        for name in leftovers + others:
            with open(os.path.join(d, name), "w", encoding="utf-8") as f:
                f.write(self.good)
        inode = os.stat(path).st_ino
        z = self.zof(d, stdin="closed")
        z.wait_log("Logged in as")
        self.wait_rewritten(path, inode)
        self.assertEqual(sorted(os.listdir(d)), sorted(others + ["session.json"]))

    def test_dangling_link_gets_its_target(self):
        d = self.workdir()
        os.mkdir(os.path.join(d, "vol"))
        os.symlink("vol/session.json", os.path.join(d, "session.json"))
        z = self.zof(d)
        z.login("15550001111", "22222")
        self.assertTrue(os.path.islink(os.path.join(d, "session.json")))
        target = os.path.join(d, "vol", "session.json")
        check_loadable(self, self.read(d))
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o600)
        self.assertEqual(os.listdir(os.path.join(d, "vol")), ["session.json"])

    def test_damaged_key_never_reaches_the_log(self):
        key = json.loads(self.good)["Data"]["AuthKey"]
        at = self.good.index(key)
        head, tail = self.good[:at + 100], self.good[at + 100:]
        cases = [
            ("cut before the closing quote", self.good[:at + len(key)]),
            ("control byte", head + "\x01" + tail),
            ("bad escape", head + "\\q" + tail),
            ("bad unicode escape", head + "\\u00zz" + tail),
        ]
        for name, content in cases:
            with self.subTest(name):
                d = self.workdir(content)
                z = self.zof(d, stdin="closed")
                self.assertEqual(z.wait_exit(), 1)
                log = z.log()
                self.assertEqual(len(log), 1, log)
                self.assertTrue(log[0].startswith("load: unmarshal: parse error at line 1, column "), log)
                err = z.stderr()
                for i in range(len(key) - 5):
                    self.assertNotIn(key[i:i + 6], err)


class KilledDuringStores(unittest.TestCase):
    def test_kill_never_leaves_a_file_that_fails_to_load(self):
        # The server drops every connection after its second message, so zof
        # reconnects without end and stores the file at each new session.
        fixture = dict(FIXTURE, faults={"drop_after": 2})
        rng = random.Random(7)
        with FakeServer(fixture) as tg:
            d = tempfile.mkdtemp(prefix="zof-kill-")
            self.addCleanup(shutil.rmtree, d, True)
            path = os.path.join(d, "session.json")
            stores_seen = 0
            # At least 12 kills; more (up to 40) when a loaded machine makes
            # zof slow to reach its first stores, so that enough kills land
            # among stores whatever the speed.
            for run in range(40):
                if run >= 12 and stores_seen > 12:
                    break
                z = Zof(tg, workdir=d)
                self.addCleanup(z.stop)
                z.start()
                inode = None
                deadline = time.monotonic() + rng.uniform(0.3, 1.5)
                while time.monotonic() < deadline:
                    try:
                        ino = os.stat(path).st_ino
                        if ino != inode:
                            stores_seen += 1
                            inode = ino
                    except FileNotFoundError:
                        pass
                    time.sleep(0.005)
                z.kill(signal.SIGKILL)
                z.stop()
                if os.path.exists(path):
                    with open(path, encoding="utf-8") as f:
                        check_loadable(self, f.read())
            self.assertGreater(stores_seen, 12, "the file was hardly ever stored")
            # And the binary itself loads what is left.
            z = Zof(tg, workdir=d, stdin="closed")
            self.addCleanup(z.stop)
            z.start()
            time.sleep(1)
            z.kill()
            for line in z.log():
                self.assertFalse(line.startswith("load") or line == "corrupted key", line)
            # No copy of the key is left beside the file: what kills left
            # behind, the first store of a later run removed.
            self.assertEqual([n for n in os.listdir(d) if n != "session.json"], [])


if __name__ == "__main__":
    unittest.main()
