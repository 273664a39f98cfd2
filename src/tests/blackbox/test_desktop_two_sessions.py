"""Two log-ins of one user with one home, each with a D-Bus session of its own. Where they share the
runtime folder, the second launch ends at once and leaves the first alone. Where each has its own,
two copies run: ending the one that never connected leaves the connected one's proxy in force, and
the user's own setting comes back when that one disconnects. GNOME's settings are read back with
the gsettings tool."""

import os
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_harness import (DEADLINE, LOCAL_PROXY, Desktop, accepts, connect, gsettings, invoke,  # noqa: E402
                             seen_states, settings_env, start_listening, wait_until)

LINE = "trojan, 127.0.0.1, 9 , password=two-sessions-secret, sni=127.0.0.1"
PROXY = "org.gnome.system.proxy"
# The user's own proxy: manual, with hosts of their own.
USERS = {"mode": "'manual'", "http": ("'127.0.0.8'", "3128"), "https": ("'127.0.0.8'", "3129")}
OURS = {"mode": "'manual'", "http": ("'127.0.0.1'", "56784"), "https": ("'127.0.0.1'", "56784")}


def setting(env):
    return {"mode": gsettings(env, "get", PROXY, "mode"),
            **{child: (gsettings(env, "get", f"{PROXY}.{child}", "host"),
                       gsettings(env, "get", f"{PROXY}.{child}", "port")) for child in ("http", "https")}}


class DesktopTwoSessions(unittest.TestCase):
    def start(self, home, runtime="run"):
        d = Desktop(home=home, runtime=runtime)
        # Only the first one's stop removes the shared home.
        self.addCleanup(d.stop, keep_home=runtime != "run")
        wait_until("the page", lambda: "close:splashscreen" in d.control.value(op="journal"))
        start_listening(d)
        return d

    def test_a_copy_that_never_connected_leaves_the_connected_ones_proxy(self):
        home = tempfile.mkdtemp(prefix="velmorastride-bb-")
        env = settings_env(home)
        for child in ("http", "https"):
            gsettings(env, "set", f"{PROXY}.{child}", "host", USERS[child][0].strip("'"))
            gsettings(env, "set", f"{PROXY}.{child}", "port", USERS[child][1])
        gsettings(env, "set", PROXY, "mode", "manual")
        self.assertEqual(setting(env), USERS)

        first = self.start(home)
        connect(self, first, LINE)
        self.assertEqual(setting(env), OURS)

        # A second log-in that shares the runtime folder: its own bus cannot reach the first copy,
        # the per-user lock can. It ends at once, with status 0, and touches nothing.
        second_env = dict(first.env, VELMORASTRIDE_CONTROL_SOCKET=os.path.join(first.runtime, "other.sock"))
        other = subprocess.run(["dbus-run-session", "--", first.bin], env=second_env, capture_output=True,
                               text=True, timeout=DEADLINE)
        self.assertEqual(other.returncode, 0, other.stdout + other.stderr)
        self.assertIn(f"another copy runs for this user (process {first.pid()})", other.stderr)
        self.assertEqual(setting(env), OURS)

        # A second log-in with a runtime folder of its own runs a copy; it never connects, and its
        # session ends (SIGTERM, as at log-out).
        second = self.start(home, runtime="run-second")
        self.assertEqual(setting(env), OURS)  # its start-up repair left the first one's setting
        os.kill(second.pid(), signal.SIGTERM)
        self.assertEqual(second.wait_exit(), 0, second.output())
        self.assertIn("not switched on by this process: left as it is", second.whole_output())
        self.assertEqual(setting(env), OURS)
        self.assertTrue(accepts(LOCAL_PROXY))
        self.assertEqual(seen_states(first)[-1], "Connected")

        # The first one disconnects: the user's own proxy is back, hosts and all.
        invoke(first, "stop_vpn")
        wait_until("the user's own setting back", lambda: setting(env) == USERS)
        wait_until("the local proxy to close", lambda: not accepts(LOCAL_PROXY))
        self.assertFalse(os.path.exists(first.saved_proxy_path()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
