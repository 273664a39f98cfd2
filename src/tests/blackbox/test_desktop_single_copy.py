"""One running copy per user: a second launch shows the first copy's window and ends with status 0,
while the first copy stays connected with its proxy on. A change the user makes to the proxy while
connected survives the disconnect and the quit. The windows carry the menu entry's class and the
application icon. GNOME's settings are read back with the gsettings tool."""

import os
import re
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_harness import (DEADLINE, LOCAL_PROXY, accepts, connect, gsettings, invoke,  # noqa: E402
                             seen_states, start_ready, wait_until)

# A node nobody needs to answer: the engine listens locally without dialling it.
LINE = "trojan, 127.0.0.1, 9 , password=single-secret, sni=127.0.0.1"
APP_ID = "com.soft.velmorastride"
PAC = "http://127.0.0.1:9/proxy.pac"


class DesktopSingleCopy(unittest.TestCase):
    def start(self):
        return start_ready(self, user_mode="auto")

    def connect(self, d):
        connect(self, d, LINE)

    def test_a_second_launch_shows_the_first_copy_and_leaves_its_proxy_on(self):
        d = self.start()
        self.connect(d)
        d.control.value(op="tray", item="hide")
        wait_until("main hidden", lambda: not d.window_visible())

        second = d.launch_again()
        self.assertEqual(second.returncode, 0, second.stdout)
        wait_until("the first copy's main window shown", d.window_visible)
        journal = d.control.value(op="journal")
        self.assertEqual(journal[-2:], ["show:main", "focus:main"], journal)
        # The second copy started no engine and touched no setting: the first one still serves.
        self.assertEqual(d.gsettings("mode"), "'manual'")
        self.assertTrue(accepts(LOCAL_PROXY))
        self.assertEqual(seen_states(d)[-1], "Connected")
        self.assertNotIn("the engine stopped", d.whole_output() + second.stdout)

        # And once more while nothing is connected (a closed window on a desktop without a tray).
        invoke(d, "stop_vpn")
        wait_until("the system proxy off", lambda: d.gsettings("mode") == "'auto'")
        d.control.value(op="tray", item="hide")
        wait_until("main hidden", lambda: not d.window_visible())
        self.assertEqual(d.launch_again().returncode, 0)
        wait_until("the first copy's main window shown", d.window_visible)

    def test_the_users_change_while_connected_survives_disconnect_and_quit(self):
        d = self.start()
        proxy = "org.gnome.system.proxy"
        changes = [
            # (what the user sets while connected, how the connection ends, what must stand after)
            ("switched off", [(proxy, "mode", "none")], "disconnect", {"mode": "'none'", "http-host": "''"}),
            ("another proxy", [(proxy + ".http", "host", "proxy.corp.test"), (proxy + ".http", "port", "3128")],
             "disconnect", {"mode": "'manual'", "http-host": "'proxy.corp.test'"}),
            # Our address stood in the http keys: they get the user's proxy back, under their PAC.
            ("a PAC URL", [(proxy, "autoconfig-url", PAC), (proxy, "mode", "auto")], "quit",
             {"mode": "'auto'", "http-host": "'proxy.corp.test'"}),
        ]
        for what, sets, end, after in changes:
            with self.subTest(what):
                self.connect(d)
                kept = d.whole_output().count("the change is kept")
                for schema, key, value in sets:
                    gsettings(d.env, "set", schema, key, value)
                # The program reads the setting through its own settings backend, which sees a
                # change made from outside once its file monitor has told it.
                mode = gsettings(d.env, "get", proxy, "mode").strip("'")
                http = "{}:{}".format(gsettings(d.env, "get", proxy + ".http", "host").strip("'"),
                                      gsettings(d.env, "get", proxy + ".http", "port"))
                wait_until("the program to see the change",
                           lambda: d.proxy_setting_seen() == {"mode": mode, "http": http})
                if end == "disconnect":
                    stops = d.whole_output().count("vintrel stopped")
                    invoke(d, "stop_vpn")
                    wait_until("the stop", lambda: d.whole_output().count("vintrel stopped") > stops)
                    wait_until("the local proxy to close", lambda: not accepts(LOCAL_PROXY))
                else:
                    os.kill(d.pid(), signal.SIGTERM)
                    self.assertEqual(d.wait_exit(), 0, d.output())
                self.assertEqual(d.gsettings("mode"), after["mode"])
                self.assertEqual(gsettings(d.env, "get", proxy + ".http", "host"), after["http-host"])
                self.assertFalse(os.path.exists(d.saved_proxy_path()))
                self.assertEqual(d.whole_output().count("the change is kept"), kept + 1)
        self.assertEqual(gsettings(d.env, "get", proxy, "autoconfig-url"), f"'{PAC}'")

    def test_windows_carry_the_entrys_class_and_the_icon(self):
        d = self.start()
        env = dict(d.env, LC_ALL="C.UTF-8")
        tree = subprocess.run(["xwininfo", "-root", "-children", "-display", d.env["DISPLAY"]], env=env,
                              capture_output=True, text=True, timeout=DEADLINE, check=True).stdout
        ours = []
        for window in re.findall(r"^\s+(0x[0-9a-f]+)", tree, re.M):
            shown = subprocess.run(["xwininfo", "-display", d.env["DISPLAY"], "-id", window], env=env,
                                   capture_output=True, text=True, timeout=DEADLINE).stdout
            if "IsViewable" not in shown:  # the display's leader, windows never shown
                continue
            props = subprocess.run(["xprop", "-display", d.env["DISPLAY"], "-id", window, "WM_CLASS", "_NET_WM_ICON",
                                    "_NET_WM_NAME"], env=env, capture_output=True, text=True,
                                   timeout=DEADLINE).stdout
            if "Quennvale" in props:
                ours.append(props)
        self.assertTrue(ours, tree)
        for props in ours:
            self.assertIn(f'WM_CLASS(STRING) = "{APP_ID}", "{APP_ID}"', props)
            self.assertRegex(props, r"_NET_WM_ICON\(CARDINAL\) =")


if __name__ == "__main__":
    unittest.main(verbosity=2)
