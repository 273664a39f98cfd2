"""The engine configuration survives a log-out or reboot (the page remembers the chosen node and
connects with the file written then), and an engine that cannot start says why."""

import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_harness import (LOCAL_PROXY, accepts, invoke, seen_states, start_ready,  # noqa: E402
                             wait_until)

# A node nobody needs to answer: the engine listens locally without dialling it.
LINE = "trojan, 127.0.0.1, 9 , password=restart-secret, sni=127.0.0.1"


class DesktopRestart(unittest.TestCase):
    def start(self, home=None):
        return start_ready(self, home=home)

    def states_after(self, d, count):
        wait_until(f"{count} state events", lambda: len(seen_states(d)) >= count)
        return seen_states(d)

    def test_configuration_outlives_the_session_and_a_failed_start_is_logged(self):
        first = self.start()
        self.assertEqual(invoke(first, "set_config", {"config": LINE}), {"ok": True, "value": None})
        folder = os.path.dirname(first.config_path)
        self.assertEqual(stat.S_IMODE(os.lstat(folder).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.lstat(first.config_path).st_mode), 0o600)
        in_runtime = [name for _, _, names in os.walk(first.runtime) for name in names]
        self.assertNotIn("vpn_conf.conf", in_runtime)
        first.control.value(op="tray", item="quit")
        self.assertEqual(first.wait_exit(), 0, first.output())
        first.stop(keep_home=True)

        # After the reboot the runtime folder is empty; connecting works with the file kept.
        second = self.start(home=first.home)
        invoke(second, "start_vpn")
        self.assertEqual(self.states_after(second, 2), ["Connecting", "Connected"])
        wait_until("the local proxy", lambda: accepts(LOCAL_PROXY) or seen_states(second)[2:])
        self.assertEqual(seen_states(second), ["Connecting", "Connected"], second.output())
        invoke(second, "stop_vpn")
        self.assertEqual(self.states_after(second, 4)[2:], ["Disconnecting", "Disconnected"])
        wait_until("the local proxy to close", lambda: not accepts(LOCAL_PROXY))

        # Without the file the start fails, back to "Disconnected", and the reason is in the log.
        os.remove(second.config_path)
        invoke(second, "start_vpn")
        self.assertEqual(self.states_after(second, 7)[4:], ["Connecting", "Connected", "Disconnected"])
        wait_until("the logged reason", lambda: "the engine stopped: " in second.output())
        logged = [line for line in second.output().splitlines() if "the engine stopped: " in line]
        self.assertTrue(logged[0].split("the engine stopped: ", 1)[1].strip(), logged)
        second.control.value(op="tray", item="quit")
        self.assertEqual(second.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
