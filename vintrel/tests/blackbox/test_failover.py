"""A failover group of the conf through the engine's local HTTP proxy: one dead upstream and one
live one, both redirects to loopback, so every session and health probe stays on this machine."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

CONNECT_FAILED = "340282366920938463463374607431768211455"


def curl(proxy_port, url):
    return subprocess.run(["curl", "-sS", "--max-time", str(harness.WAIT_ANSWER), "-x", f"http://127.0.0.1:{proxy_port}", url],
                          capture_output=True, text=True, timeout=harness.WAIT_RUN)


class FailOver(unittest.TestCase):
    def test_schedule_follows_the_health_checks(self):
        d = tempfile.mkdtemp(prefix="vintrel-failover-")
        origin = harness.HttpOrigin()
        origin_port = origin.port
        dead_port = harness.free_port()
        proxy_port = harness.free_port()
        conf = (f"[General]\nloglevel = debug\ndns-server = 127.0.0.2\ninterface = 127.0.0.1\nport = {proxy_port}\n\n"
                f"[Proxy]\nDead = redirect, 127.0.0.1, {dead_port}\nLive = redirect, 127.0.0.1, {origin_port}\n\n"
                "[Proxy Group]\nG = failover, Dead, Live, check-interval=1, health-check-timeout=2, "
                "health-check-delay=0, fail-timeout=3\n\n[Rule]\nFINAL, G\n")
        path = harness.write(os.path.join(d, "failover.conf"), conf)
        live_first = "priority after health check: Live("
        all_down = f"priority after health check: Dead({CONNECT_FAILED}) > Live({CONNECT_FAILED})"
        try:
            with harness.vintrel(path, env={"LOG_NO_COLOR": "true"}) as engine:
                harness.wait_port(proxy_port)
                # The first session finds the dead upstream first in the schedule and falls through.
                url = f"http://127.0.0.1:{origin_port}/a?b=1"
                r = curl(proxy_port, url)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, f"origin=127.0.0.1\nline=GET /a?b=1 HTTP/1.1\nhost=127.0.0.1:{origin_port}\n")
                self.assertIn("[Live] handles [tcp:127.0.0.1:", engine.output())

                # That session started the health check: the live upstream goes first.
                harness.wait_until(lambda: live_first in engine.output(), harness.WAIT_ANSWER, "the live upstream ranked first")
                self.assertRegex(engine.output(), rf"priority after health check: Live\(\d+\) > Dead\({CONNECT_FAILED}\)")

                # Its origin goes away: both fail, and keep their configured order.
                origin.close()
                harness.wait_until(lambda: all_down in engine.output(), harness.WAIT_ANSWER, "both upstreams failing")
                mark = engine.output().rindex(all_down)

                # It comes back on the same port: the next cycles rank it first again.
                origin = harness.HttpOrigin(port=origin_port)
                harness.wait_until(lambda: live_first in engine.output()[mark:], harness.WAIT_ANSWER, "the live upstream back first")
                r = curl(proxy_port, f"http://127.0.0.1:{origin_port}/again")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("line=GET /again HTTP/1.1", r.stdout)
        finally:
            origin.close()

    def test_a_json_failover_checks_health_too(self):
        # The JSON form has no keys for the probe's timings: the group checks with the conf text's
        # defaults, and its health check is on unless it says otherwise.
        d = tempfile.mkdtemp(prefix="vintrel-failover-")
        origin = harness.HttpOrigin()
        dead_port = harness.free_port()
        proxy_port = harness.free_port()
        doc = {
            "log": {"level": "debug"},
            "dns": {"servers": ["127.0.0.2"]},
            "inbounds": [{"protocol": "http", "address": "127.0.0.1", "port": proxy_port}],
            "outbounds": [
                {"protocol": "failover", "tag": "G",
                 "settings": {"actors": ["Dead", "Live"], "checkInterval": 1, "failTimeout": 3}},
                {"protocol": "redirect", "tag": "Dead", "settings": {"address": "127.0.0.1", "port": dead_port}},
                {"protocol": "redirect", "tag": "Live", "settings": {"address": "127.0.0.1", "port": origin.port}},
            ],
        }
        path = harness.write(os.path.join(d, "failover.json"), json.dumps(doc))
        try:
            with harness.vintrel(path, env={"LOG_NO_COLOR": "true"}) as engine:
                harness.wait_port(proxy_port)
                r = curl(proxy_port, f"http://127.0.0.1:{origin.port}/j")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("line=GET /j HTTP/1.1", r.stdout)
                harness.wait_until(lambda: "priority after health check: Live(" in engine.output(), harness.WAIT_ANSWER,
                                   "the live upstream ranked first")
                self.assertRegex(engine.output(), rf"priority after health check: Live\(\d+\) > Dead\({CONNECT_FAILED}\)")
        finally:
            origin.close()


if __name__ == "__main__":
    unittest.main()
