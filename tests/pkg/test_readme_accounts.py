"""The README's several-accounts loop, pasted as written, on the installed
package in a throw-away root (the one of test_deb_install) inside a private
network namespace, so that the README's fixed ports are this test's alone.

What differs from a real machine, and only that: `sudo` is a stand-in (the
test is root already) that hands zof-login the account's answers, as its
operator would type them; `systemctl` is a stand-in that records its calls
and starts an instance the way zof@.service does (as user zof, in
/var/lib/zof/NAME, with /etc/zof/NAME.env); nginx runs the copied file from
the root's /etc/nginx/conf.d, unchanged. Then: each instance has its own
settings file, port and operator's address, both answer through nginx, and
each one's /healthz answers on its own address.

Needs root, mount and network namespaces and nginx; skips with the reason
otherwise.
"""
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

import test_deb_install as inst
import debfile
import nginxconf  # noqa: E402 (tests/e2e)
from launch import FakeServer, http_get  # noqa: E402 (tests/e2e, on the path through test_deb_install)

INSIDE = "ZOF_PKG_ACCOUNTS_IN_NAMESPACE"
NGINX = nginxconf.NGINX

ACCOUNTS = {
    "a": {"phone": "15550004001", "code": "40001", "user_id": 401},
    "b": {"phone": "15550004002", "code": "40002", "user_id": 402, "password": "b-pw"},
}
FIXTURE = {
    "accounts": list(ACCOUNTS.values()),
    "users": [{"id": a["user_id"], "access_hash": 4, "first_name": n, "username": f"acct{n}",
               "phone": a["phone"]} for n, a in ACCOUNTS.items()],
    "channels": [{"id": 4101, "access_hash": 41, "username": "alpha", "title": "Alpha", "messages": [
        {"id": 1, "date": 1765000000, "text": "release https://alpha.example/1"}]}],
}
# What the README's loop gives each instance.
EXPECTED = {"a": {"ZOF_PORT": "7871", "ZOF_ADMIN_ADDR": "127.0.0.1:7881"},
            "b": {"ZOF_PORT": "7872", "ZOF_ADMIN_ADDR": "127.0.0.1:7882"}}

SUDO = """#!/bin/sh
# Root already. zof-login reads the account's answers as if typed.
if [ "$1" = zof-login ]; then exec "$@" </tmp/answers-"$2"; fi
exec "$@"
"""
SYSTEMCTL = """#!/bin/sh
echo "$*" >>/tmp/systemctl.log
case "$1 $2 $3" in
    "enable --now zof@"*)
        n=${3#zof@}; n=${n%.service}
        cd /var/lib/zof/"$n"
        set -a; . /etc/zof/"$n".env; set +a
        setpriv --reuid=zof --regid=zof --init-groups --no-new-privs /usr/bin/zof \\
            </dev/null >/tmp/zof-"$n".log 2>&1 &
        echo $! >/tmp/zof-"$n".pid
        ;;
esac
exit 0
"""


def why_not_runnable():
    reason = inst.why_not_runnable()
    if reason:
        return reason
    if not NGINX:
        return "nginx is not installed (scripts/bootstrap installs nginx-light)"
    r = subprocess.run(["unshare", "--net", "--fork", "true"], capture_output=True)
    if r.returncode != 0:
        return "no network namespaces here: " + r.stderr.decode(errors="replace").strip()
    return None


def readme_loop():
    with open(os.path.join(debfile.SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("### Several accounts behind nginx"):]
    section = section[:section.index("\n### ", 5)]
    return re.search(r"^```sh\n(.*?)^```$", section, re.M | re.S).group(1)


def settings(p):
    out = {}
    with open(inst.path(p)) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                k, _, v = line.partition("=")
                out.setdefault(k, []).append(v)
    return out


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def wait_port(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class ReadmeLoop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        inst.ROOT = inst.setup_root()
        shutil.copy(debfile.deb_path(), inst.path("/tmp/zof.deb"))
        r = inst.in_root("dpkg -i /tmp/zof.deb", check=False)
        assert r.returncode == 0, r.stdout + r.stderr
        cls.tg = FakeServer(FIXTURE).start()
        cls.pids = []
        shutil.copy(cls.tg.public_key, inst.path("/tmp/tg.pub.pem"))
        os.chmod(inst.path("/tmp/tg.pub.pem"), 0o644)
        # The step before the loop: the application's id and hash in the
        # shipped settings (here with the fake Telegram's address and key).
        with open(inst.path("/etc/zof/zof.env"), "a") as f:
            f.write(f"ZOF_API_ID=12345\nZOF_API_HASH=0123456789abcdef0123456789abcdef\n"
                    f"ZOF_TG_ADDR={cls.tg.addr}\nZOF_TG_PUBLIC_KEY=/tmp/tg.pub.pem\n")
        for name, acct in ACCOUNTS.items():
            with open(inst.path(f"/tmp/answers-{name}"), "w") as f:
                f.write(f"+{acct['phone']}\n{acct['code']}\n" + (acct["password"] + "\n" if "password" in acct else ""))
        for where, text in (("/usr/local/bin/sudo", SUDO), ("/usr/local/sbin/systemctl", SYSTEMCTL)):
            with open(inst.path(where), "w") as f:
                f.write(text)
            os.chmod(inst.path(where), 0o755)
        cls.loop = inst.in_root("set -e\n" + readme_loop(), check=False)
        for name in ACCOUNTS:
            try:
                with open(inst.path(f"/tmp/zof-{name}.pid")) as f:
                    cls.pids.append(int(f.read()))
            except (OSError, ValueError):
                pass

    @classmethod
    def tearDownClass(cls):
        for pid in cls.pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        cls.tg.stop()

    def test_1_the_loop_runs(self):
        self.assertEqual(self.loop.returncode, 0, self.loop.stdout + self.loop.stderr)
        with open(inst.path("/tmp/systemctl.log")) as f:
            calls = f.read().splitlines()
        self.assertEqual(calls, ["enable --now zof@a", "enable --now zof@b", "reload nginx"])
        for name in ACCOUNTS:
            self.assertIn(f"systemctl enable --now zof@{name}.service", self.loop.stderr)

    def test_2_each_instance_has_its_own_settings(self):
        shipped = settings("/etc/zof/zof.env")
        for name, want in EXPECTED.items():
            with self.subTest(instance=name):
                p = f"/etc/zof/{name}.env"
                st = os.stat(inst.path(p))
                self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o600, 0))
                got = settings(p)
                self.assertEqual(got["ZOF_HOST"], ["127.0.0.1"])
                self.assertEqual(got["ZOF_PORT"], [want["ZOF_PORT"]])
                self.assertEqual(got["ZOF_ADMIN_ADDR"], [want["ZOF_ADMIN_ADDR"]])
                # Everything else as in the shipped file.
                rest = {k: v for k, v in got.items() if k not in ("ZOF_HOST", "ZOF_PORT", "ZOF_ADMIN_ADDR")}
                self.assertEqual(rest, {k: v for k, v in shipped.items() if k != "ZOF_ADMIN_ADDR"})
                self.assertEqual(got["ZOF_PEER_CACHE_TTL"], ["3600"])
                with open(inst.path(f"/var/lib/zof/{name}/session.json")) as f:
                    self.assertEqual(json.load(f)["Version"], 1)

    def test_3_both_serve_through_nginx_and_answer_on_their_own_addresses(self):
        with open(inst.path("/etc/nginx/conf.d/zof-upstream.conf")) as f:
            conf = f.read()
        with open(os.path.join(debfile.SOURCE_DIR, "deploy", "nginx", "zof-upstream.conf")) as f:
            self.assertEqual(conf, f.read())
        for name, want in EXPECTED.items():
            admin = int(want["ZOF_ADMIN_ADDR"].rsplit(":", 1)[1])
            self.assertTrue(wait_port(int(want["ZOF_PORT"])), f"zof@{name} does not listen")
            self.assertTrue(wait_port(admin), f"zof@{name}'s operator's endpoint does not listen")
            self.assertEqual(http_get(admin, "/healthz", timeout=20), (200, b"ok\n"), name)
            # ZOF_HOST=127.0.0.1: the public port is not on the other
            # loopback address of this namespace.
            if ipv6_loopback():
                with self.assertRaises(ConnectionRefusedError, msg=f"zof@{name} listens on [::1]"):
                    socket.create_connection(("::1", int(want["ZOF_PORT"])), timeout=2).close()
        tmp = tempfile.mkdtemp(prefix="zof-readme-nginx-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        os.chmod(tmp, 0o755)
        nginx = nginxconf.start(tmp, inst.path("/etc/nginx/conf.d/zof-upstream.conf"))
        self.addCleanup(nginxconf.stop, nginx)
        self.assertTrue(wait_port(8080), "nginx does not listen")
        for _ in range(10):
            status, body = http_get(8080, "/search?channels=alpha&query=release", timeout=20)
            self.assertEqual(status, 200, body)
            self.assertEqual([m["id"] for m in json.loads(body)["messages"]], [1])
        for name in ACCOUNTS:
            with open(inst.path(f"/tmp/zof-{name}.log")) as f:
                log = f.read()
            self.assertIn(f"Server running on :{EXPECTED[name]['ZOF_PORT']}", log)
            self.assertIn("search release from channels alpha", log, f"zof@{name} got no request")


def main():
    inst.enter_namespace(__file__, INSIDE, why_not_runnable, ("--mount", "--net"))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    unittest.main()


if __name__ == "__main__":
    main()
