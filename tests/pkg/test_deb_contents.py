"""What the zof package holds: control fields, files with their modes and
owners, conffiles, maintainer scripts, the version in one place, and a
lintian run without errors."""
import gzip
import os
import re
import subprocess
import tempfile
import unittest

import debfile

# path -> mode of every regular file the package installs.
EXPECTED_FILES = {
    "/usr/bin/zof": 0o755,
    "/usr/sbin/zof-login": 0o755,
    "/lib/systemd/system/zof.service": 0o644,
    "/lib/systemd/system/zof@.service": 0o644,
    "/etc/zof/zof.env": 0o600,
    "/usr/share/doc/zof/README.md.gz": 0o644,
    "/usr/share/doc/zof/changelog.gz": 0o644,
    "/usr/share/doc/zof/copyright": 0o644,
    "/usr/share/doc/zof/examples/nginx/zof-upstream.conf": 0o644,
    "/usr/share/man/man1/zof.1.gz": 0o644,
    "/usr/share/man/man8/zof-login.8.gz": 0o644,
    "/usr/share/lintian/overrides/zof": 0o644,
}


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = debfile.deb_path()
        cls.fields = debfile.control(cls.deb)
        cls.members = debfile.data_members(cls.deb)
        cls.control = debfile.control_members(cls.deb)

    def test_file_name_and_control_fields(self):
        arch = debfile.architecture()
        f = self.fields
        self.assertEqual(f["Package"], "zof")
        self.assertEqual(f["Version"], debfile.VERSION)
        self.assertEqual(f["Architecture"], arch)
        self.assertEqual(os.path.basename(self.deb), f"zof_{debfile.VERSION}_{arch}.deb")
        self.assertEqual(f["Section"], "net")
        self.assertRegex(f["Maintainer"], r"^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
        synopsis, _, extended = f["Description"].partition("\n")
        self.assertTrue(synopsis and len(synopsis) < 80, synopsis)
        self.assertIn("zof.service", extended)

    def test_depends_are_the_linked_libraries(self):
        # Computed by dpkg-shlibdeps: the libraries zof links, each with a
        # version floor, plus adduser for postinst; no -dev package.
        deps = {d.strip().split(" ")[0]: d.strip() for d in self.fields["Depends"].split(",")}
        for lib in ("libc6", "libstdc++6", "libgcc-s1", "libssl3", "zlib1g", "libdeflate0"):
            self.assertIn(lib, deps)
            self.assertRegex(deps[lib], r"\(>= [^)]+\)", lib)
        self.assertTrue(any(d.startswith("libboost-url") for d in deps), deps)
        self.assertIn("adduser", deps)
        self.assertFalse([d for d in deps if d.endswith("-dev")], deps)

    def test_files_modes_and_owners(self):
        files = {p: m for p, m in self.members.items() if m.isfile()}
        self.assertEqual(sorted(files), sorted(EXPECTED_FILES))
        for path, mode in EXPECTED_FILES.items():
            with self.subTest(path=path):
                m = files[path]
                self.assertEqual(m.mode & 0o7777, mode, oct(m.mode))
                self.assertEqual((m.uid, m.gid, m.uname, m.gname), (0, 0, "root", "root"))
        for path, m in self.members.items():
            with self.subTest(path=path):
                self.assertFalse(m.issym() or m.islnk(), path)
                # State is made by postinst, never shipped.
                self.assertFalse(path.startswith(("/var", "/usr/local", "/tmp")), path)
                if m.isdir():
                    self.assertEqual(m.mode & 0o7777, 0o755, path)

    def test_install_without_the_package_puts_the_same_files(self):
        # The README's `sudo cmake --install build/release --prefix /usr`, into
        # a scratch directory (DESTDIR) of the package's own build tree.
        build = os.path.dirname(os.path.dirname(self.deb))
        with tempfile.TemporaryDirectory() as dest:
            r = subprocess.run(["cmake", "--install", build, "--prefix", "/usr"], capture_output=True,
                               text=True, env=dict(os.environ, DESTDIR=dest))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            installed = {}
            for d, _, files in os.walk(dest):
                for f in files:
                    p = os.path.join(d, f)
                    installed["/" + os.path.relpath(p, dest)] = os.stat(p).st_mode & 0o7777
        self.assertEqual(installed, EXPECTED_FILES)

    def test_binary_is_stripped_and_for_the_package_architecture(self):
        data = debfile.data_file(self.deb, "/usr/bin/zof")
        self.assertEqual(data[:4], b"\x7fELF")
        # ELF class, byte order and machine (e_machine, little-endian at 18)
        # of the architecture the package names; for armhf the hard-float ABI.
        want = {"amd64": (2, 62), "arm64": (2, 183), "armhf": (1, 40), "i386": (1, 3)}
        arch = debfile.architecture()
        if arch in want:
            elf_class, machine = want[arch]
            self.assertEqual((data[4], data[5], int.from_bytes(data[18:20], "little")), (elf_class, 1, machine),
                             arch)
        if arch == "armhf":
            flags = int.from_bytes(data[36:40], "little")
            self.assertTrue(flags & 0x400, hex(flags))  # EF_ARM_ABI_FLOAT_HARD
        self.assertNotIn(b".symtab\x00", data)
        self.assertNotIn(b".debug_info\x00", data)

    def test_conffile_and_maintainer_scripts(self):
        self.assertEqual(self.control["conffiles"][1].decode().split(), ["/etc/zof/zof.env"])
        for name in ("postinst", "prerm", "postrm"):
            with self.subTest(script=name):
                info, body = self.control[name]
                self.assertEqual(info.mode & 0o777, 0o755)
                self.assertTrue(body.startswith(b"#!/bin/sh\n"))
                self.assertIn(b"\nset -e\n", body)
                r = subprocess.run(["sh", "-n"], input=body, capture_output=True)
                self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"adduser --system", self.control["postinst"][1])
        self.assertIn("md5sums", self.control)

    def test_changelog_version_is_the_project_version(self):
        text = gzip.decompress(debfile.data_file(self.deb, "/usr/share/doc/zof/changelog.gz")).decode()
        m = re.match(r"zof \(([^)]+)\) \S+; urgency=\w+\n", text)
        self.assertTrue(m, text[:80])
        self.assertEqual(m.group(1), debfile.VERSION)
        with open(os.path.join(debfile.SOURCE_DIR, "CMakeLists.txt")) as f:
            project = re.search(r"project\(zof VERSION ([0-9.]+)", f.read())
        self.assertEqual(project.group(1), debfile.VERSION)

    def test_settings_template_documents_every_setting_and_sets_the_deployment_defaults(self):
        env = debfile.data_file(self.deb, "/etc/zof/zof.env").decode()
        with open(os.path.join(debfile.SOURCE_DIR, "README.md")) as f:
            readme = f.read()
        settings = set(re.findall(r"^\| `(ZOF_[A-Z0-9_]+)`", readme, re.M))
        self.assertIn("ZOF_API_HASH", settings)
        for name in sorted(settings):
            with self.subTest(setting=name):
                self.assertRegex(env, rf"(?m)^#?{name}=")
        # Set: the peer cache (flood safety) and the operator's endpoint on
        # loopback; nothing else, least of all a secret.
        active = [l for l in env.splitlines() if l.strip() and not l.lstrip().startswith("#")]
        self.assertEqual(active, ["ZOF_PEER_CACHE_TTL=3600", "ZOF_ADMIN_ADDR=127.0.0.1:7857"])

    def test_copyright_is_machine_readable_and_the_licence_file(self):
        text = debfile.data_file(self.deb, "/usr/share/doc/zof/copyright").decode()
        paragraphs = [debfile.fields(p) for p in text.strip().split("\n\n")]
        header, files, licence = paragraphs
        self.assertEqual(header["Format"],
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        self.assertEqual(header["Upstream-Name"], "zof")
        self.assertEqual(files["Files"], "*")
        self.assertEqual(files["Copyright"], "2026 the zof authors")
        self.assertEqual(files["License"], "Expat")  # Debian's name of the MIT licence
        self.assertIn("MIT", files["Comment"])
        # The stand-alone licence paragraph holds the text of LICENSE, from
        # its grant on (" ." lines are its blank lines).
        name, _, body = licence["License"].partition("\n")
        self.assertEqual(name, "Expat")
        with open(os.path.join(debfile.SOURCE_DIR, "LICENSE")) as f:
            lic = f.read()
        self.assertIn("Copyright (c) 2026 the zof authors\n", lic)
        grant = lic[lic.index("Permission is hereby granted"):].strip()
        self.assertEqual(body.replace("\n.\n", "\n\n"), grant)

    def test_units_point_at_the_installed_paths(self):
        single = debfile.data_file(self.deb, "/lib/systemd/system/zof.service").decode()
        multi = debfile.data_file(self.deb, "/lib/systemd/system/zof@.service").decode()
        for unit, workdir, env in ((single, "/var/lib/zof", "/etc/zof/zof.env"),
                                   (multi, "/var/lib/zof/%i", "/etc/zof/%i.env")):
            keys = {}
            for line in unit.splitlines():
                if "=" in line and not line.startswith("#"):
                    k, _, v = line.partition("=")
                    keys.setdefault(k, []).append(v)
            self.assertEqual(keys["ExecStart"], ["/usr/bin/zof"])
            self.assertEqual(keys["WorkingDirectory"], [workdir])
            self.assertEqual(keys["EnvironmentFile"], [env])
            self.assertEqual(keys["User"], ["zof"])
            self.assertEqual(keys["StateDirectoryMode"], ["0700"])
            self.assertEqual(keys["Restart"], ["on-failure"])
            self.assertEqual(keys["RestrictAddressFamilies"], ["AF_INET AF_INET6 AF_UNIX"])
            for k in ("NoNewPrivileges", "PrivateTmp"):
                self.assertEqual(keys[k], ["yes"], k)
            self.assertEqual(keys["ProtectSystem"], ["strict"])

    def test_lintian_reports_no_error_and_no_unexplained_warning(self):
        r = subprocess.run(["lintian", "--no-cfg", "--display-info", self.deb], capture_output=True,
                           text=True)
        tags = [l for l in r.stdout.splitlines() if re.match(r"^[EWIXPNO]: ", l)]
        errors = [t for t in tags if t.startswith(("E:", "W:"))]
        self.assertEqual(errors, [], r.stdout + r.stderr)
        self.assertNotIn("E:", r.stderr)


if __name__ == "__main__":
    unittest.main()
