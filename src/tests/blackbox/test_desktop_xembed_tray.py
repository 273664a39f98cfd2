"""Under an XEmbed system tray (no StatusNotifier host on the bus), the tray icon is a GtkStatusIcon
docked once, and GTK reports no window thawed that was never frozen. The tray is a small C program
of the tests' own (xembed_tray.c), built here with the system's C compiler."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_harness import DEADLINE, Desktop, stop_process, wait_until  # noqa: E402

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "xembed_tray.c")


class DesktopXembedTray(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="velmorastride-tray-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.tray_bin = os.path.join(self.folder, "xembed-tray")
        subprocess.run(["cc", "-o", self.tray_bin, SOURCE, "-lX11"], check=True, capture_output=True,
                       timeout=DEADLINE)
        self.tray_log = os.path.join(self.folder, "tray.log")

    def tray_output(self):
        with open(self.tray_log) as f:
            return f.read()

    def start_tray(self, env):
        with open(self.tray_log, "w") as log:
            tray = subprocess.Popen([self.tray_bin], env=env, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(stop_process, tray)
        wait_until("the tray", lambda: "ready" in self.tray_output())

    def test_the_icon_docks_once_and_gtk_stays_quiet(self):
        d = Desktop(on_display=self.start_tray)
        self.addCleanup(d.stop)
        wait_until("the page", lambda: "close:splashscreen" in d.control.value(op="journal"))
        wait_until("the icon docked", lambda: "dock " in self.tray_output())
        # Once more through the program's main loop, which has read the tray's answer by then.
        d.control.value(op="journal")
        self.assertEqual(self.tray_output().count("dock "), 1, self.tray_output())
        self.assertNotIn("gdk_window_thaw_toplevel_updates", d.whole_output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
