"""The system proxy never outlives the engine: a signal while connected runs the tray's quit and puts
the user's own setting back; a run killed outright leaves that setting on disk, and the next start
puts it back (or switches our server off when nothing was kept), in every key that still holds ours
whatever the mode is by then; and start, stop, start in quick
succession ends with the proxy on whenever the engine accepts. GNOME's settings are read back with
the gsettings tool."""

import os
import signal
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_harness import (LOCAL_PROXY, accepts, connect, gsettings, invoke, seen_states,  # noqa: E402
                             start_ready, wait_until)

# A node nobody needs to answer: the engine listens locally without dialling it.
LINE = "trojan, 127.0.0.1, 9 , password=signal-secret, sni=127.0.0.1"
SEQUENCES = 20


class DesktopSystemProxy(unittest.TestCase):
    def start(self, home=None, user_mode=None):
        return start_ready(self, home=home, user_mode=user_mode)

    def connect(self, d):
        connect(self, d, LINE)

    def quit_by_signal(self, d, number, user_mode):
        os.kill(d.pid(), number)
        self.assertEqual(d.wait_exit(), 0, d.output())
        self.assertEqual(d.gsettings("mode"), user_mode)
        self.assertFalse(accepts(LOCAL_PROXY))
        self.assertFalse(os.path.exists(d.saved_proxy_path()))
        self.assertIn(f"{number.name} received: quitting", d.whole_output())

    def test_sigterm_while_connected_puts_the_users_setting_back(self):
        d = self.start(user_mode="auto")
        self.connect(d)
        # Kept on disk, privately, while ours is in force.
        self.assertEqual(stat.S_IMODE(os.lstat(d.saved_proxy_path()).st_mode), 0o600)
        self.quit_by_signal(d, signal.SIGTERM, "'auto'")

    def test_a_start_after_a_kill_puts_right_what_the_killed_run_left(self):
        first = self.start(user_mode="auto")
        self.connect(first)
        os.kill(first.pid(), signal.SIGKILL)
        first.wait_exit()
        self.assertEqual(first.gsettings("mode"), "'manual'")  # nobody could switch it off
        first.stop(keep_home=True)

        second = self.start(home=first.home)  # the repair comes before the windows
        self.assertEqual(second.gsettings("mode"), "'auto'")
        self.assertFalse(os.path.exists(second.saved_proxy_path()))
        self.assertIn("the system proxy still named our engine", second.whole_output())
        # SIGINT takes the quit path too.
        self.connect(second)
        self.quit_by_signal(second, signal.SIGINT, "'auto'")

    def test_after_a_kill_the_users_hosts_come_back_under_the_mode_they_chose_meanwhile(self):
        first = self.start(user_mode="manual")
        proxy = "org.gnome.system.proxy"
        for child, port in (("http", "3128"), ("https", "3129")):
            gsettings(first.env, "set", f"{proxy}.{child}", "host", "127.0.0.8")
            gsettings(first.env, "set", f"{proxy}.{child}", "port", port)
        self.connect(first)
        gsettings(first.env, "set", proxy, "mode", "none")  # the user switches it off meanwhile
        os.kill(first.pid(), signal.SIGKILL)
        first.wait_exit()
        self.assertEqual(gsettings(first.env, "get", f"{proxy}.http", "port"), "56784")
        first.stop(keep_home=True)

        second = self.start(home=first.home)
        self.assertEqual(second.gsettings("mode"), "'none'")
        for child, port in (("http", "3128"), ("https", "3129")):
            self.assertEqual(gsettings(second.env, "get", f"{proxy}.{child}", "host"), "'127.0.0.8'")
            self.assertEqual(gsettings(second.env, "get", f"{proxy}.{child}", "port"), port)
        self.assertFalse(os.path.exists(second.saved_proxy_path()))
        self.assertIn("http 127.0.0.1:56784 -> 127.0.0.8:3128", second.whole_output())

    def test_start_stop_start_ends_with_the_proxy_on(self):
        d = self.start()
        self.assertEqual(invoke(d, "set_config", {"config": LINE}), {"ok": True, "value": None})
        stops = 0
        connected = 0
        for n in range(SEQUENCES):
            # Three clicks with no wait between them, as a page or a reconnect can send them; then
            # close_splashscreen, whose task runs after theirs on the shell's one worker, so that
            # its answer comes once they have all reported.
            d.control.eval("const v = window.__VINTREL__; "
                           "await Promise.all([v.invoke('start_vpn'), v.invoke('stop_vpn'), v.invoke('start_vpn')]);"
                           " await v.invoke('close_splashscreen'); return true;")
            stops += 1  # the stop is always accepted: it comes while "Connecting"
            # Each accepted stop logs this line once its thread is done with the proxy and the
            # engines it stopped have ended.
            wait_until("the stop thread", lambda: d.whole_output().count("vintrel stopped") >= stops)
            final = seen_states(d)[-1]
            if final == "Disconnected":
                # The first connect task reported "Connected" before the second click was read, so
                # that click only reported it again; the stop then ended it all.
                wait_until(f"no engine after sequence {n + 1}", lambda: not accepts(LOCAL_PROXY))
                wait_until(f"the system proxy off after sequence {n + 1}", lambda: d.gsettings("mode") == "'none'")
                continue
            self.assertEqual(final, "Connected", seen_states(d)[-6:])
            connected += 1
            try:
                wait_until(f"the engine in sequence {n + 1}", lambda: accepts(LOCAL_PROXY))
            except AssertionError:
                # Seen once on a loaded machine and not since: keep what the program said.
                print(d.whole_output()[-8000:], file=sys.stderr, flush=True)
                raise
            wait_until(f"the system proxy on after sequence {n + 1}", lambda: d.gsettings("mode") == "'manual'")
            self.assertTrue(accepts(LOCAL_PROXY))

            invoke(d, "stop_vpn")
            stops += 1
            wait_until("the stop", lambda: d.whole_output().count("vintrel stopped") >= stops)
            wait_until("the local proxy to close", lambda: not accepts(LOCAL_PROXY))
            wait_until("the system proxy off", lambda: d.gsettings("mode") == "'none'")
        self.assertGreater(connected, 0)
        # And SIGHUP (a closed terminal) while connected.
        invoke(d, "start_vpn")
        wait_until("the local proxy", lambda: accepts(LOCAL_PROXY))
        wait_until("the system proxy on", lambda: d.gsettings("mode") == "'manual'")
        self.quit_by_signal(d, signal.SIGHUP, "'none'")


if __name__ == "__main__":
    unittest.main(verbosity=2)
