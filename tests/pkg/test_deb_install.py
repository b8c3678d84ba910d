"""The zof package installed, upgraded, removed and purged for real by dpkg,
in a throw-away root: an overlay over this machine's own root in a private
mount namespace, so users, files and services of the machine itself never
change. Inside it: the maintainer scripts, systemd-analyze verify on the
installed units, and zof-login logging an account in against fake_telegram.

Needs root (dpkg, chown to the zof user) and mount namespaces; skips with the
reason otherwise.
"""
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import debfile  # noqa: E402
from fakeserver import FakeServer  # noqa: E402

INSIDE = "ZOF_PKG_IN_NAMESPACE"
ROOT = None  # the throw-away root, set up inside the namespace

ACCOUNT = {"phone": "15550002222", "code": "33333", "user_id": 200}
FIXTURE = {
    "accounts": [ACCOUNT],
    "users": [{"id": 200, "access_hash": 9, "first_name": "Ops", "username": "ops",
               "phone": "15550002222"}],
    "channels": [],
}


WANTS = "/etc/systemd/system/multi-user.target.wants"
ENABLE_LINKS = (f"{WANTS}/zof.service", f"{WANTS}/zof@acct1.service")
OTHER_LINK = f"{WANTS}/other.service"


def why_not_runnable():
    if os.geteuid() != 0:
        return "needs root: dpkg and the maintainer scripts run for real in a throw-away root"
    for tool in ("unshare", "chroot", "mount", "dpkg"):
        if not shutil.which(tool):
            return f"{tool} is not installed"
    r = subprocess.run(["unshare", "--mount", "--fork", "true"], capture_output=True)
    if r.returncode != 0:
        return "no mount namespaces here: " + r.stderr.decode(errors="replace").strip()
    return None


def sh(cmd, check=True, input=None):
    return subprocess.run(["sh", "-c", cmd], check=check, capture_output=True, text=True, input=input)


def setup_root():
    """Mounts the overlay and the few file systems dpkg and zof need. Runs in
    the private mount namespace; everything is gone when the process ends."""
    base = os.environ["ZOF_PKG_BASE"]
    sh(f"mount -t tmpfs -o mode=0755 zof-pkg {base}")
    for d in ("upper", "work", "root"):
        os.mkdir(os.path.join(base, d))
    root = os.path.join(base, "root")
    sh(f"mount -t overlay overlay -o lowerdir=/,upperdir={base}/upper,workdir={base}/work {root}")
    sh(f"mount --rbind /dev {root}/dev && mount -t proc proc {root}/proc")
    # No /run/systemd/system inside: no systemd runs there, so the scripts
    # leave services alone (as on a machine without systemd).
    sh(f"mount -t tmpfs -o mode=0755 run {root}/run && mount -t tmpfs -o mode=1777 tmp {root}/tmp")
    # No man-db index rebuild on every dpkg run in there: slow and beside the point.
    sh(f"rm -f {root}/var/lib/man-db/auto-update")
    return root


def in_root(cmd, check=True, input=None, env=None):
    e = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
         "DEBIAN_FRONTEND": "noninteractive"}
    if env:
        e.update(env)
    return subprocess.run(["chroot", ROOT, "sh", "-c", cmd], check=check, capture_output=True,
                          text=True, input=input, env=e, timeout=120)


def path(p):
    return os.path.join(ROOT, p.lstrip("/"))


def passwd(name):
    r = in_root(f"getent passwd {name}", check=False)
    return r.stdout.strip().split(":") if r.returncode == 0 else None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def host_state():
    """What the install would change on this machine if it leaked: the zof
    user, the package's status, its state directory."""
    user = subprocess.run(["getent", "passwd", "zof"], capture_output=True, text=True).stdout
    pkg = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", "zof"], capture_output=True,
                         text=True).stdout
    return user, pkg, os.path.exists("/var/lib/zof"), os.path.exists("/usr/sbin/zof-login")


class Install(unittest.TestCase):
    """Steps in order: each builds on the state the one before left."""

    @classmethod
    def setUpClass(cls):
        global ROOT
        ROOT = setup_root()
        shutil.copy(debfile.deb_path(), path("/tmp/zof.deb"))
        cls.host_before = host_state()

    def assertMode(self, p, mode, owner):
        st = os.stat(path(p))
        self.assertEqual(stat.S_IMODE(st.st_mode), mode, f"{p}: {oct(st.st_mode)}")
        uid = int(passwd(owner)[2])
        self.assertEqual(st.st_uid, uid, p)

    def dpkg(self, args):
        r = in_root(f"dpkg {args}", check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def test_1_install_creates_user_and_state_directory(self):
        # As the README installs it: apt with the file's path. Its
        # dependencies are on this machine already; without package lists
        # apt could not fetch anything even if it tried.
        r = in_root("rm -rf /var/lib/apt/lists/* && cd /tmp && apt install -y ./zof.deb", check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        user = passwd("zof")
        self.assertIsNotNone(user)
        self.assertLess(int(user[2]), 1000, "a system user")
        self.assertEqual(user[5], "/var/lib/zof")
        self.assertIn(user[6], ("/usr/sbin/nologin", "/bin/false"))
        self.assertMode("/var/lib/zof", 0o700, "zof")
        self.assertMode("/etc/zof/zof.env", 0o600, "root")
        self.assertTrue(os.access(path("/usr/bin/zof"), os.X_OK))
        r = in_root("dpkg-query -W -f '${Status}' zof")
        self.assertEqual(r.stdout, "install ok installed")

    def test_2_units_verify(self):
        # The template is checked through an instance; the settings files
        # are only read when a unit starts.
        r = in_root("systemd-analyze verify --man=no zof.service zof@demo.service", check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout + r.stderr, "")

    def test_3_zof_login_refuses(self):
        with open(path("/etc/zof/ready.env"), "w") as f:
            f.write("ZOF_API_ID=1\nZOF_API_HASH=0123456789abcdef0123456789abcdef\n")
        stub = path("/usr/local/sbin/systemctl")
        cases = [
            # (arguments, systemd's answer for the unit or None, message part)
            ("../etc", None, "bad instance name"),
            ("-x", None, "bad instance name"),
            (".hidden", None, "bad instance name"),
            ("a/b", None, "bad instance name"),
            ("'a b'", None, "bad instance name"),
            ("a b", None, "usage"),
            ("missing", None, "no settings file /etc/zof/missing.env"),
            ("ready", "active", "zof@ready.service is active; stop it first"),
            ("ready", "activating", "zof@ready.service is activating; stop it first"),
            ("", "reloading", "zof.service is reloading; stop it first"),
        ]
        os.makedirs(path("/run/systemd/system"), exist_ok=True)
        try:
            for args, state, message in cases:
                with self.subTest(args=args, state=state):
                    if state is None:
                        if os.path.exists(stub):
                            os.unlink(stub)
                    else:
                        with open(stub, "w") as f:
                            f.write(f"#!/bin/sh\necho {state}\n")
                        os.chmod(stub, 0o755)
                    r = in_root(f"zof-login {args} </dev/null", check=False)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertNotIn("starting zof", r.stderr)
            with self.subTest("not root"):
                r = in_root("setpriv --reuid=zof --regid=zof --clear-groups zof-login ready", check=False)
                self.assertEqual(r.returncode, 1)
                self.assertIn("run me as root", r.stderr)
        finally:
            if os.path.exists(stub):
                os.unlink(stub)
            os.rmdir(path("/run/systemd/system"))
        # Nothing was made for the refused instances.
        self.assertEqual(sorted(os.listdir(path("/var/lib/zof"))), [])

    def test_4_zof_login_logs_an_instance_in(self):
        with FakeServer(FIXTURE) as tg:
            shutil.copy(tg.public_key, path("/tmp/tg.pub.pem"))
            os.chmod(path("/tmp/tg.pub.pem"), 0o644)
            port = free_port()
            # Comments, blank lines, blanks around "=" and quotes, as systemd
            # takes them.
            with open(path("/etc/zof/acct1.env"), "w") as f:
                f.write("# account one\n\n"
                        "ZOF_API_ID=12345\n"
                        "  ZOF_API_HASH = \"0123456789abcdef0123456789abcdef\"\n"
                        "; a comment too\n"
                        f"ZOF_PORT='{port}'\n"
                        f"ZOF_TG_ADDR={tg.addr}\n"
                        "ZOF_TG_PUBLIC_KEY=/tmp/tg.pub.pem\n")
            os.chmod(path("/etc/zof/acct1.env"), 0o600)
            r = in_root("zof-login acct1", check=False,
                        input=f"+{ACCOUNT['phone']}\n{ACCOUNT['code']}\n")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("输入手机号: ", r.stdout)
            self.assertIn("Logged in as ops (15550002222)", r.stderr)
            self.assertIn(f"Server running on :{port}", r.stderr)
            self.assertIn("systemctl enable --now zof@acct1.service", r.stderr)
            self.assertFalse(port_open(port), "zof-login left zof running")
            self.assertMode("/var/lib/zof/acct1", 0o700, "zof")
            self.assertMode("/var/lib/zof/acct1/session.json", 0o600, "zof")
            with open(path("/var/lib/zof/acct1/session.json")) as f:
                self.assertEqual(json.load(f)["Version"], 1)
            # A second run finds the session and asks nothing.
            r = in_root("zof-login acct1 </dev/null", check=False)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotIn("输入手机号", r.stdout)

            # A zof started by hand on the instance's session.json, with no
            # systemd to ask: zof-login refuses while it runs.
            env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "ZOF_API_ID": "12345", "ZOF_API_HASH": "0123456789abcdef0123456789abcdef",
                   "ZOF_PORT": str(port), "ZOF_TG_ADDR": tg.addr, "ZOF_TG_PUBLIC_KEY": "/tmp/tg.pub.pem"}
            by_hand = subprocess.Popen(
                ["chroot", ROOT, "setpriv", "--reuid=zof", "--regid=zof", "--init-groups", "sh", "-c",
                 "cd /var/lib/zof/acct1 && exec /usr/bin/zof"],
                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                served = ""
                for line in by_hand.stderr:
                    served += line
                    if "Server running on :" in line:
                        break
                self.assertIn("Server running on :", served)
                r = in_root("zof-login acct1 </dev/null", check=False)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(f"another zof process (pid {by_hand.pid}) ", r.stderr)
                self.assertIn("is using /var/lib/zof/acct1/session.json; stop it first", r.stderr)
                self.assertNotIn("starting zof", r.stderr)
                self.assertIsNone(by_hand.poll(), "the running zof was disturbed")
            finally:
                by_hand.kill()
                by_hand.wait()
                by_hand.stderr.close()
            # Once it is gone (kill -9), zof-login runs again.
            r = in_root("zof-login acct1 </dev/null", check=False)
            self.assertEqual(r.returncode, 0, r.stderr)

    def test_5_upgrade_keeps_settings_and_sessions(self):
        with open(path("/etc/zof/zof.env"), "a") as f:
            f.write("ZOF_PORT=7999\n")
        self.dpkg("-i /tmp/zof.deb")
        with open(path("/etc/zof/zof.env")) as f:
            self.assertIn("\nZOF_PORT=7999\n", f.read())
        self.assertMode("/etc/zof/zof.env", 0o600, "root")
        self.assertTrue(os.path.exists(path("/var/lib/zof/acct1/session.json")))

    def test_6_remove_stops_every_instance_and_keeps_settings_state_and_user(self):
        # Enabled the way an operator does it (systemctl works on the files
        # offline here), beside another package's unit that must survive.
        r = in_root("systemctl enable zof.service zof@acct1.service", check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        os.symlink("/lib/systemd/system/other.service", path(OTHER_LINK))
        for link in ENABLE_LINKS:
            self.assertTrue(os.path.islink(path(link)), link)
        # A systemd that runs, as far as the maintainer scripts can tell:
        # systemctl records what it is asked.
        stub = path("/usr/local/sbin/systemctl")
        with open(stub, "w") as f:
            f.write('#!/bin/sh\necho "$*" >>/tmp/systemctl.log\n')
        os.chmod(stub, 0o755)
        os.makedirs(path("/run/systemd/system"))
        # A container's policy-rc.d may forbid every service action; a
        # machine that runs systemd has none.
        if os.path.lexists(path("/usr/sbin/policy-rc.d")):
            os.unlink(path("/usr/sbin/policy-rc.d"))
        try:
            self.dpkg("-r zof")
            with open(path("/tmp/systemctl.log")) as f:
                calls = f.read().splitlines()
        finally:
            os.unlink(stub)
            os.rmdir(path("/run/systemd/system"))
        self.assertIn("stop zof.service zof@*.service", calls)
        for gone in ("/usr/bin/zof", "/usr/sbin/zof-login", "/lib/systemd/system/zof.service"):
            self.assertFalse(os.path.exists(path(gone)), gone)
        self.assertTrue(os.path.exists(path("/etc/zof/zof.env")))
        self.assertTrue(os.path.exists(path("/var/lib/zof/acct1/session.json")))
        for link in ENABLE_LINKS:
            self.assertTrue(os.path.islink(path(link)), f"remove dropped {link}")
        self.assertIsNotNone(passwd("zof"))

    def test_7_purge_leaves_nothing_but_the_user(self):
        self.dpkg("-P zof")
        for gone in ("/etc/zof/zof.env", "/etc/zof/acct1.env", "/etc/zof/ready.env", "/etc/zof",
                     "/var/lib/zof", *ENABLE_LINKS):
            self.assertFalse(os.path.lexists(path(gone)), gone)
        dsh = path("/var/lib/systemd/deb-systemd-helper-enabled")
        left = [os.path.join(d, f) for d, _, fs in os.walk(dsh) for f in fs if "zof" in f]
        self.assertEqual(left, [])
        self.assertTrue(os.path.islink(path(OTHER_LINK)), "another unit's link went too")
        os.unlink(path(OTHER_LINK))
        self.assertIsNotNone(passwd("zof"))
        r = in_root("dpkg-query -W -f '${Status}' zof", check=False)
        self.assertNotIn("config-files", r.stdout)

    def test_8_reinstall_reuses_the_user(self):
        uid = passwd("zof")[2]
        self.dpkg("-i /tmp/zof.deb")
        self.assertEqual(passwd("zof")[2], uid)
        self.assertMode("/var/lib/zof", 0o700, "zof")

    def test_9_the_machine_itself_is_unchanged(self):
        self.assertEqual(host_state(), self.host_before)


def enter_namespace(script, inside, why_not, namespaces=("--mount",)):
    """Outside: runs `script` again in private namespaces (a mount namespace
    and those named) with the throw-away root's mount point, and exits with
    its status, or prints SKIPPED and the reason. Inside: returns."""
    if os.environ.get(inside) == "1":
        return
    reason = why_not()
    if reason:
        print(f"SKIPPED: {reason}")
        sys.exit(0)
    # The mount point, empty on this machine's side: the tmpfs is mounted
    # over it inside the namespace only.
    base = tempfile.mkdtemp(prefix="zof-pkg-root-")
    env = dict(os.environ, **{inside: "1", "ZOF_PKG_BASE": base})
    try:
        r = subprocess.run(["unshare", *namespaces, "--propagation", "private", "--fork",
                            sys.executable, os.path.abspath(script)] + sys.argv[1:], env=env)
    finally:
        os.rmdir(base)
    sys.exit(r.returncode)


def main():
    enter_namespace(__file__, INSIDE, why_not_runnable)
    unittest.main()


if __name__ == "__main__":
    main()
