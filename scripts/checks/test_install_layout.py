"""`cmake --install` of a build: the runner and the desktop program under bin/ (with the built front
end inside the program, not the placeholder page, and both answering --help and --version), the
menu entry under share/applications/ naming the installed program, the icon and the windows' class,
the icon in the hicolor theme at the size its folder says and as SVG, and valid AppStream metadata.
Installs the build named by VINTREL_BUILD_DIR (the tests' own build)."""

import mmap
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("VINTREL_BUILD_DIR", "")
APP_ID = "com.soft.velmorastride"


REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def install(prefix, destdir=None, strip=False):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    done = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix] + (["--strip"] if strip else []),
                          capture_output=True, text=True, env=env, timeout=600)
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


def project_version():
    with open(os.path.join(REPO, "CMakeLists.txt")) as f:
        return re.search(r"project\(vintrel VERSION (\S+)", f.read()).group(1)


def run_program(path, *args):
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    env.pop("DISPLAY", None)  # neither needs a display for these
    env.pop("WAYLAND_DISPLAY", None)
    return subprocess.run([path, *args], capture_output=True, text=True, env=env, timeout=120)


def elf_sections(path):
    """The section names of a 64-bit little-endian ELF file."""
    with open(path, "rb") as f:
        head = f.read(64)
        assert head[:4] == b"\x7fELF" and head[4] == 2 and head[5] == 1, path
        shoff, = struct.unpack_from("<Q", head, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", head, 0x3A)
        f.seek(shoff)
        table = f.read(shentsize * shnum)
        headers = [struct.unpack_from("<IIQQQQ", table, i * shentsize) for i in range(shnum)]
        _, _, _, _, names_at, names_size = headers[shstrndx]
        f.seek(names_at)
        names = f.read(names_size)
    return [names[h[0]:names.index(b"\0", h[0])].decode() for h in headers]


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
        scalable = os.path.join(files, "share", "icons", "hicolor", "scalable", "apps", entry["Icon"] + ".svg")
        with open(scalable) as f:
            self.assertRegex(f.read(), r"^<svg [^>]*viewBox=")
        # Docks tie the windows to the entry by their class, which the program sets to its id.
        self.assertEqual(entry["StartupWMClass"], APP_ID)

        metainfo = os.path.join(files, "share", "metainfo", APP_ID + ".metainfo.xml")
        validated = subprocess.run(["appstreamcli", "validate", "--no-net", metainfo], capture_output=True,
                                   text=True, timeout=60)
        self.assertEqual(validated.returncode, 0, validated.stdout + validated.stderr)
        with open(metainfo, encoding="utf-8") as f:
            self.assertIn(f"<launchable type=\"desktop-id\">{APP_ID}.desktop</launchable>", f.read())

        for name in ("velmorastride", "vintrel"):
            program = os.path.join(bindir, name)
            version = run_program(program, "--version")
            self.assertEqual((version.returncode, version.stdout), (0, f"{name} {project_version()}\n"),
                             version.stderr)
            usage = run_program(program, "--help")
            self.assertEqual(usage.returncode, 0, usage.stderr)
            self.assertTrue(usage.stdout.startswith(f"usage: {name} "), usage.stdout)

    def assert_embeds_the_built_front_end(self, program):
        """Every file of the front end's build is in the program's asset table (its path is), so
        the page it shows is the real one, not the placeholder."""
        dist = os.path.join(BUILD, "src", "web-dist")
        built = sorted("/" + os.path.relpath(os.path.join(root, name), dist)
                       for root, _, names in os.walk(dist) for name in names)
        self.assertIn("/index.html", built)
        self.assertTrue([p for p in built if p.endswith(".js")], built)
        with open(program, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as image:
            missing = [p for p in built if image.find(p.encode() + b"\0") < 0]
        self.assertEqual(missing, [])

    def test_a_prefix_with_a_space_and_a_percent_sign(self):
        prefix = os.path.join(self.root, "my apps 100%")
        install(prefix)
        self.check_layout(prefix, prefix)
        self.assert_embeds_the_built_front_end(os.path.join(prefix, "bin", "velmorastride"))

    def test_a_staged_stripped_install_names_the_final_prefix(self):
        stage = os.path.join(self.root, "stage")
        install("/opt/velmorastride", destdir=stage, strip=True)
        files = os.path.join(stage, "opt", "velmorastride")
        self.check_layout(files, "/opt/velmorastride")
        self.assert_embeds_the_built_front_end(os.path.join(files, "bin", "velmorastride"))
        for name in ("velmorastride", "vintrel"):
            sections = elf_sections(os.path.join(files, "bin", name))
            self.assertIn(".text", sections, name)
            self.assertEqual([s for s in sections if s == ".symtab" or s.startswith(".debug")], [], name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
