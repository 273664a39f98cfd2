"""Checks on the set-up script and the build files that no suite of the program covers:
setup.sh installs and configures only (it stops nothing); the run command installs no test server
while the test command installs every peer the suites need, with their services kept from starting
and left disabled; and a plain Release build (a user's or a packager's flags, not the dev preset)
neither fails on a compiler warning nor warns."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPTS = ("setup.sh", "run.sh", "test.sh", "web-packages.sh", "build-web.sh")

# Ways a shell script stops or kills a process or a service. Disabling a service (without --now)
# only keeps it from starting at the next boot, and is allowed.
STOPPING = re.compile(r"\b(pkill|killall|kill|systemctl\s+(stop|kill|restart|mask)|systemctl\b.*\s--now\b|"
                      r"service\s+\S+\s+stop|invoke-rc\.d\s+\S+\s+stop|start-stop-daemon)\b")

# Test peers and tools, and the servers among them: what running the program must not install.
TEST_SERVERS = ["dnsmasq", "nginx-light", "nginx", "trojan", "v2ray", "microsocks", "dante-server",
                "shadowsocks-libev", "simple-obfs", "socat"]
TEST_ONLY = TEST_SERVERS + ["chromium", "xvfb", "libgtest-dev", "clang-format"]
# What the suites run: the test command must install every one of them.
SUITE_NEEDS = [p for p in TEST_SERVERS if p != "nginx"] + ["chromium", "xvfb", "xauth", "dbus-x11", "x11-utils", "curl", "openssl",
                              "iproute2", "util-linux", "python3-cryptography", "python3-websockets",
                              "desktop-file-utils", "appstream", "libgtest-dev", "libgmock-dev", "clang-format"]


def setup_list(*args):
    done = subprocess.run([os.path.join(REPO, "scripts", "setup.sh"), *args, "--list"], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


class SetupScript(unittest.TestCase):
    def test_stops_or_kills_nothing(self):
        for script in SCRIPTS:
            with open(os.path.join(REPO, "scripts", script)) as f:
                lines = f.read().splitlines()
            code = [(n, line) for n, line in enumerate(lines, 1) if not line.lstrip().startswith("#")]
            found = [f"{n}: {line.strip()}" for n, line in code if STOPPING.search(line)]
            self.assertEqual(found, [], f"scripts/{script} must not stop or kill processes or services")

    def test_the_pattern_catches_what_it_is_for(self):
        for line in ("pkill -x nginx", "systemctl stop dnsmasq", "killall trojan", "kill $(pidof v2ray)",
                     "service danted stop", "systemctl disable --now v2ray.service", "systemctl mask nginx"):
            self.assertRegex(line, STOPPING)
        for line in ("apt-get install -y nginx-light", "systemctl disable --quiet danted.service"):
            self.assertNotRegex(line, STOPPING)

    def test_the_run_command_installs_no_test_server(self):
        run = setup_list()
        self.assertEqual([p for p in TEST_ONLY if p in run], [])
        for needed in ("cmake", "libwebkit2gtk-4.1-dev", "gsettings-desktop-schemas", "fonts-wqy-microhei"):
            self.assertIn(needed, run)
        everything = setup_list("--tests")
        self.assertEqual([p for p in SUITE_NEEDS if p not in everything], [])
        self.assertEqual(everything[:len(run)], run)
        # run.sh asks for the run list, test.sh for the test list.
        with open(os.path.join(REPO, "scripts", "run.sh")) as f:
            self.assertRegex(f.read(), r"(?m)^\./scripts/setup\.sh$")
        with open(os.path.join(REPO, "scripts", "test.sh")) as f:
            self.assertRegex(f.read(), r"(?m)^\./scripts/setup\.sh --tests$")


class SetupInstall(unittest.TestCase):
    """setup.sh on a machine that has nothing yet, with stand-ins for apt-get, dpkg, systemctl and
    sudo that record what they are asked; the stand-in apt-get also asks the policy file, as
    invoke-rc.d does before it starts a service."""

    # What Debian's packages ship: a unit is often not named after its package, and a server's
    # unit may come with a package pulled in as a dependency (nginx-light's is nginx-common's).
    DEPENDS = {"nginx-light": ["nginx-common"], "dnsmasq": ["dnsmasq-base"], "v2ray": ["v2ray-common"]}
    UNITS = {
        "nginx-common": ["nginx.service"],
        "dnsmasq": ["dnsmasq.service"],
        "dante-server": ["danted.service"],
        "trojan": ["trojan.service"],
        "v2ray-common": ["v2ray.service", "v2ray@.service"],
        "shadowsocks-libev": ["shadowsocks-libev.service", "shadowsocks-libev-server@.service"],
        "openssh-server": ["ssh.service", "ssh.socket"],  # the machine's own, there before
    }
    MACHINE_HAS = ["openssh-server"]

    STAND_INS = {
        # The installed packages are the lines of $INSTALLED.
        "dpkg-query": 'if [ $# -ge 3 ]; then grep -qx "$3" "$INSTALLED" && printf "install ok installed"; exit;'
                      ' fi\nsed "s/^/install ok installed /" "$INSTALLED"\n',
        # An install adds the packages named and what they depend on.
        "apt-get": 'echo "apt-get $*" >> "$CALLS"\n'
                   'case "$1" in install) if [ -x "$VINTREL_POLICY_RC_D" ]; then "$VINTREL_POLICY_RC_D" x start;'
                   ' echo "policy $?" >> "$CALLS"; else echo "policy none" >> "$CALLS"; fi\n'
                   '  for p in "$@"; do case $p in -*|install) ;; *) echo "$p" >> "$INSTALLED";'
                   ' sed -n "s/^$p: //p" "$DEPENDS" | tr " " "\\n" >> "$INSTALLED";; esac; done;; esac\n',
        "dpkg": '[ "$1" = -L ] || exit 1\necho /usr/bin/$2\n'
                'sed -n "s/^$2: //p" "$UNITS" | tr " " "\\n" | sed "s|^|/lib/systemd/system/|"\n',
        "systemctl": 'echo "systemctl $*" >> "$CALLS"\n',
        "sudo": 'exec "$@"\n',
    }

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vintrel-setup-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        os.makedirs(os.path.join(self.root, "scripts"))
        shutil.copy(os.path.join(REPO, "scripts", "setup.sh"), os.path.join(self.root, "scripts"))
        bin_dir = os.path.join(self.root, "bin")
        os.mkdir(bin_dir)
        self.calls = os.path.join(self.root, "calls")
        stand_ins = dict(self.STAND_INS)
        stand_ins_dir = {"scripts/web-packages.sh": 'echo "web-packages $*" >> "$CALLS"\n'}
        for name, body in list(stand_ins.items()) + list(stand_ins_dir.items()):
            path = os.path.join(self.root, name) if "/" in name else os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
        self.policy = os.path.join(self.root, "policy-rc.d")
        tables = {}
        for name, lines in (("installed", self.MACHINE_HAS), ("depends", [f"{p}: {' '.join(d)}" for p, d in
                                                                       self.DEPENDS.items()]),
                            ("units", [f"{p}: {' '.join(u)}" for p, u in self.UNITS.items()])):
            tables[name.upper()] = os.path.join(self.root, name)
            with open(tables[name.upper()], "w") as f:
                f.write("".join(line + "\n" for line in lines))
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], CALLS=self.calls,
                        VINTREL_POLICY_RC_D=self.policy, **tables)

    def setup(self, *args):
        done = subprocess.run([os.path.join(self.root, "scripts", "setup.sh"), *args], env=self.env,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(self.calls) as f:
            return f.read().splitlines()

    def installs(self, calls):
        return [c.split()[2:] for c in calls if c.startswith("apt-get install")]

    def test_the_run_command_installs_the_run_list_and_touches_no_service(self):
        calls = self.setup()
        run = setup_list()
        self.assertEqual([[p for p in i if not p.startswith("-")] for i in self.installs(calls)], [run])
        self.assertEqual([c for c in calls if c.startswith("systemctl")], [])
        self.assertFalse(os.path.exists(self.policy))

    def test_the_test_command_keeps_the_services_it_brings_from_starting_and_disabled(self):
        calls = self.setup("--tests")
        installs = [[p for p in i if not p.startswith("-")] for i in self.installs(calls)]
        self.assertEqual(installs, [setup_list(), setup_list("--tests")[len(setup_list()):]])
        # No start while the test packages install, none refused while the run list installs.
        self.assertEqual([c for c in calls if c.startswith("policy")], ["policy none", "policy 101"])
        self.assertFalse(os.path.exists(self.policy))  # its own policy is gone afterwards
        # Every unit the install brought, a dependency's too; none of what the machine had.
        disabled = sorted(c.split()[-1] for c in calls if c.startswith("systemctl"))
        brought = [u for p, units in self.UNITS.items() if p not in self.MACHINE_HAS for u in units]
        self.assertEqual(disabled, sorted(brought))
        self.assertTrue(all(c.startswith("systemctl disable ") for c in calls if c.startswith("systemctl")))
        # Run again, with everything there: nothing installed, nothing disabled.
        os.remove(self.calls)
        again = self.setup("--tests")
        self.assertEqual([c for c in again if c.startswith(("apt-get install", "systemctl"))], [])

    def test_a_policy_of_the_machine_stays_as_it_is(self):
        with open(self.policy, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(self.policy, 0o755)
        calls = self.setup("--tests")
        self.assertEqual([c for c in calls if c.startswith("policy")], ["policy 0", "policy 0"])
        with open(self.policy) as f:
            self.assertEqual(f.read(), "#!/bin/sh\nexit 0\n")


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
