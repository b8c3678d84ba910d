"""The Debian package that the pkg.build test made, and what dpkg-deb reads
from it.

ZOF_DEB_DIR names the directory holding exactly one zof_*.deb;
ZOF_SOURCE_DIR the source tree and ZOF_VERSION the project version;
ZOF_DEB_ARCH the Debian architecture the package is built for (this
machine's when unset; `make deb` sets it for the cross-built packages).
"""
import glob
import os
import subprocess
import io
import tarfile

SOURCE_DIR = os.environ.get("ZOF_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
VERSION = os.environ.get("ZOF_VERSION", "")


def architecture():
    """The Debian architecture the package under test is built for."""
    return os.environ.get("ZOF_DEB_ARCH") or subprocess.run(
        ["dpkg", "--print-architecture"], check=True, capture_output=True, text=True).stdout.strip()


def deb_path():
    d = os.environ.get("ZOF_DEB_DIR")
    if not d:
        raise RuntimeError("ZOF_DEB_DIR is not set")
    debs = glob.glob(os.path.join(d, "zof_*.deb"))
    if len(debs) != 1:
        raise RuntimeError(f"expected one zof_*.deb in {d}, found {debs}")
    return debs[0]


def control(deb):
    """The control fields as a dict (continuation lines joined by "\\n")."""
    return fields(subprocess.run(["dpkg-deb", "--field", deb], check=True, capture_output=True,
                                 text=True).stdout)


def fields(text):
    """One paragraph of deb822 fields as a dict; a continuation line is
    joined by "\\n" with its first blank taken off."""
    out, key = {}, None
    for line in text.splitlines():
        if line.startswith((" ", "\t")) and key:
            out[key] += "\n" + line[1:]
        else:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return out


def data_members(deb):
    """{path: TarInfo} of the files and directories the package installs."""
    raw = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], check=True, capture_output=True).stdout
    out = {}
    with tarfile.open(fileobj=io.BytesIO(raw)) as tar:
        for m in tar.getmembers():
            out[m.name.lstrip(".") or "/"] = m
    return out


def data_file(deb, path):
    raw = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], check=True, capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(raw)) as tar:
        return tar.extractfile("." + path).read()


def control_members(deb):
    """{name: (TarInfo, bytes)} of the control archive (control, conffiles,
    md5sums, the maintainer scripts)."""
    raw = subprocess.run(["dpkg-deb", "--ctrl-tarfile", deb], check=True, capture_output=True).stdout
    out = {}
    with tarfile.open(fileobj=io.BytesIO(raw)) as tar:
        for m in tar.getmembers():
            if m.isfile():
                out[m.name.lstrip("./")] = (m, tar.extractfile(m).read())
    return out
