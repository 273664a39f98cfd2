"""Checks on the set-up script and the build files that no suite of the program covers:
setup.sh installs and configures only, and a plain Release build (a user's or a packager's flags,
not the dev preset) neither fails on a compiler warning nor warns."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# Ways a shell script stops or kills a process or a service.
STOPPING = re.compile(r"\b(pkill|killall|kill|systemctl\s+(stop|kill|restart|disable|mask)|service\s+\S+\s+stop|"
                      r"invoke-rc\.d\s+\S+\s+stop|start-stop-daemon)\b")


class SetupScript(unittest.TestCase):
    def test_stops_or_kills_nothing(self):
        with open(os.path.join(REPO, "scripts", "setup.sh")) as f:
            lines = f.read().splitlines()
        code = [(n, line) for n, line in enumerate(lines, 1) if not line.lstrip().startswith("#")]
        found = [f"{n}: {line.strip()}" for n, line in code if STOPPING.search(line)]
        self.assertEqual(found, [], "scripts/setup.sh must not stop or kill processes or services")

    def test_the_pattern_catches_what_it_is_for(self):
        for line in ("pkill -x nginx", "systemctl stop dnsmasq", "killall trojan", "kill $(pidof v2ray)",
                     "service danted stop"):
            self.assertRegex(line, STOPPING)
        self.assertNotRegex("apt-get install -y nginx-light", STOPPING)


class WebPackages(unittest.TestCase):
    """scripts/web-packages.sh runs `npm ci` only when node_modules is missing or the lock file
    changed since the last install; a stand-in npm records each call (no network needed)."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vintrel-web-packages-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.web = os.path.join(self.root, "web")
        os.mkdir(self.web)
        self.write_lock('{"lockfileVersion": 3}')
        bin_dir = os.path.join(self.root, "bin")
        os.mkdir(bin_dir)
        self.calls = os.path.join(self.root, "npm-calls")
        npm = os.path.join(bin_dir, "npm")
        with open(npm, "w") as f:
            f.write('#!/bin/sh\necho "$PWD $*" >> "$NPM_CALLS"\n'
                    '[ -z "$NPM_FAILS" ] || exit 1\nrm -rf node_modules && mkdir node_modules\n')
        os.chmod(npm, 0o755)
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], NPM_CALLS=self.calls)

    def write_lock(self, text):
        with open(os.path.join(self.web, "package-lock.json"), "w") as f:
            f.write(text)

    def install(self, **env):
        return subprocess.run([os.path.join(REPO, "scripts", "web-packages.sh"), self.web],
                              env=dict(self.env, **env), capture_output=True, text=True, timeout=60)

    def npm_calls(self):
        if not os.path.exists(self.calls):
            return 0
        with open(self.calls) as f:
            return len(f.read().splitlines())

    def test_installs_only_when_missing_or_the_lock_changed(self):
        steps = [
            ("first install", lambda: None, 1),
            ("nothing changed", lambda: None, 1),
            ("the lock file changed", lambda: self.write_lock('{"lockfileVersion": 3, "x": 1}'), 2),
            ("nothing changed again", lambda: None, 2),
            ("node_modules removed", lambda: shutil.rmtree(os.path.join(self.web, "node_modules")), 3),
        ]
        for what, change, calls in steps:
            change()
            done = self.install()
            self.assertEqual(done.returncode, 0, what + ": " + done.stderr)
            self.assertEqual(self.npm_calls(), calls, what)
        with open(self.calls) as f:
            self.assertEqual(f.readline().split()[1:], ["ci", "--no-audit", "--no-fund", "--loglevel=error"])

    def test_a_failed_install_is_tried_again(self):
        self.assertNotEqual(self.install(NPM_FAILS="1").returncode, 0)
        self.assertEqual(self.install().returncode, 0)
        self.assertEqual(self.npm_calls(), 2)


class PlainReleaseBuild(unittest.TestCase):
    """Configures the tree as `cmake -DCMAKE_BUILD_TYPE=Release` would and builds one small target
    (the asset embedder, the file GCC 12 warned about at -O3): cheap enough for a 2-core machine."""

    def test_builds_without_warnings_and_without_werror(self):
        build = tempfile.mkdtemp(prefix="vintrel-release-check-")
        self.addCleanup(shutil.rmtree, build, ignore_errors=True)
        env = dict(os.environ)
        for name in ("CFLAGS", "CXXFLAGS", "LDFLAGS"):  # the plain build, not the caller's flags
            env.pop(name, None)
        configure = subprocess.run(["cmake", "-S", REPO, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                                    "-DVINTREL_TESTS=OFF"], capture_output=True, text=True, env=env, timeout=600)
        self.assertEqual(configure.returncode, 0, configure.stdout + configure.stderr)
        built = subprocess.run(["cmake", "--build", build, "--target", "embed_assets"], capture_output=True,
                               text=True, env=env, timeout=600)
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        self.assertNotIn("warning:", built.stdout + built.stderr)

        with open(os.path.join(build, "compile_commands.json")) as f:
            commands = [c["command"] for c in json.load(f) if c["file"].endswith("embed_assets.cpp")]
        self.assertEqual(len(commands), 1)
        self.assertIn("-O3", commands[0])
        self.assertNotIn("-Werror", commands[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
