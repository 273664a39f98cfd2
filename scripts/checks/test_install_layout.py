"""`cmake --install` of a build: the runner and the desktop program under bin/, the menu entry under
share/applications/ naming the installed program and the icon, and the icon in the hicolor theme at
the size its folder says. Installs the build named by VINTREL_BUILD_DIR (the tests' own build)."""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("VINTREL_BUILD_DIR", "")
APP_ID = "com.soft.velmorastride"


def install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    done = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True, text=True,
                          env=env, timeout=300)
    if done.returncode != 0:
        raise AssertionError(done.stdout + done.stderr)


def desktop_entry(path):
    """The keys of the [Desktop Entry] group."""
    keys, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]":
                key, _, value = line.partition("=")
                keys[key] = value
    return keys


def exec_program(value):
    """The program of an Exec value: string escapes first, then the quoting of one argument."""
    unescaped, i = "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            unescaped += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1], "\\" + value[i + 1])
            i += 2
        else:
            unescaped += value[i]
            i += 1
    if not unescaped.startswith('"'):
        return unescaped.split(" ")[0].replace("%%", "%")
    out, i = "", 1
    while unescaped[i] != '"':
        if unescaped[i] == "\\":
            i += 1
        out += unescaped[i]
        i += 1
    return out.replace("%%", "%")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", path
    return struct.unpack(">II", head[16:24])


@unittest.skipUnless(BUILD, "VINTREL_BUILD_DIR names the build to install")
class InstallLayout(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vintrel-install-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def check_layout(self, files, installed_prefix):
        bindir = os.path.join(files, "bin")
        self.assertEqual(sorted(os.listdir(bindir)), ["velmorastride", "vintrel"])
        for name in ("velmorastride", "vintrel"):
            self.assertTrue(os.access(os.path.join(bindir, name), os.X_OK), name)

        entry_path = os.path.join(files, "share", "applications", APP_ID + ".desktop")
        validated = subprocess.run(["desktop-file-validate", entry_path], capture_output=True, text=True, timeout=60)
        self.assertEqual(validated.returncode, 0, validated.stdout + validated.stderr)
        entry = desktop_entry(entry_path)
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(exec_program(entry["Exec"]), os.path.join(installed_prefix, "bin", "velmorastride"))

        icon = os.path.join(files, "share", "icons", "hicolor", "128x128", "apps", entry["Icon"] + ".png")
        self.assertEqual(png_size(icon), (128, 128))

    def test_a_prefix_with_a_space_and_a_percent_sign(self):
        prefix = os.path.join(self.root, "my apps 100%")
        install(prefix)
        self.check_layout(prefix, prefix)

    def test_a_staged_install_names_the_final_prefix(self):
        stage = os.path.join(self.root, "stage")
        install("/opt/velmorastride", destdir=stage)
        self.check_layout(os.path.join(stage, "opt", "velmorastride"), "/opt/velmorastride")


if __name__ == "__main__":
    unittest.main(verbosity=2)
