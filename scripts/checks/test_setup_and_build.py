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
