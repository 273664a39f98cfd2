"""The one factor every wait bound of the black-box suites is multiplied by.

The bounds themselves (harness.py, desktop_harness.py) are sized for a loaded two-core machine running
the sanitizer build, so the default factor is 1; a slower machine sets VINTREL_WAIT_FACTOR (e.g. 3).
Only bounds on a wait for something to happen grow with it: a window in which nothing may arrive
stays as it is."""
import os
import sys

ENV = "VINTREL_WAIT_FACTOR"


def factor():
    text = os.environ.get(ENV, "").strip()
    try:
        value = float(text) if text else 1.0
    except ValueError:
        value = 0.0
    if value <= 0:
        raise SystemExit(f"{ENV}={text!r}: a positive number is needed")
    return value


WAIT_FACTOR = factor()

if __name__ == "__main__":
    print(f"black-box wait bounds x{WAIT_FACTOR:g} ({ENV}{'=' + os.environ[ENV] if ENV in os.environ else ' unset'})",
          file=sys.stdout)
