"""The floors of the engine's sources (vintrel/src/): a file under common/ includes nothing of the
project outside common/, and a file under proxy/, option/ or config/ includes nothing under app/.
An include that breaks this is reported as file:line with what it includes.

Run alone as `python3 scripts/checks/test_floors.py`, or through CTest (floors.checks)."""

import os
import re
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCES = os.path.join(ROOT, "vintrel", "src")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# Folder, and the top-level names of the project its files may not include.
RULES = [
    ("common", lambda name: name != "common", "common/ includes only common/"),
    ("proxy", lambda name: name == "app", "proxy/ includes nothing under app/"),
    ("option", lambda name: name == "app", "option/ includes nothing under app/"),
    ("config", lambda name: name == "app", "config/ includes nothing under app/"),
]
SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")


def project_path(sources, including, kind, text):
    """The included file as a path below `sources`, or None for a system or third-party header.
    A quoted name is looked up beside the including file first, as the compiler does."""
    if kind == '"':
        beside = os.path.normpath(os.path.join(os.path.dirname(including), text))
        if os.path.exists(beside) and beside.startswith(sources + os.sep):
            return os.path.relpath(beside, sources)
    first = text.split("/", 1)[0]
    tops = set(os.listdir(sources))
    # Generated settings messages (config/internal/*.pb.h) belong to their folder too.
    return text if first in tops else None


def violations(sources):
    """(file relative to `sources`, line number, included path, rule) for every include that runs
    upward."""
    found = []
    for folder, forbidden, rule in RULES:
        top = os.path.join(sources, folder)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    lines = f.read().splitlines()
                for number, line in enumerate(lines, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    included = project_path(sources, path, m.group(1), m.group(2))
                    if included is None:
                        continue
                    if forbidden(included.split("/", 1)[0]):
                        found.append((os.path.relpath(path, sources), number, included, rule))
    return found


def report(sources, found):
    base = os.path.relpath(sources, ROOT) if sources.startswith(ROOT) else sources
    return "\n".join(f"{base}/{f}:{n}: includes {inc} ({rule})" for f, n, inc, rule in found)


class TheTreeKeepsItsFloors(unittest.TestCase):
    def test_no_include_runs_upward(self):
        found = violations(SOURCES)
        self.assertFalse(found, "\n" + report(SOURCES, found))


class TheCheckFindsWhatRunsUpward(unittest.TestCase):
    # (file, its text, the include the check reports or None)
    CASES = [
        ("common/a.h", '#include "common/b.h"', None),
        ("common/a.cpp", '#include "app/logger.h"', "app/logger.h"),
        ("common/a.h", '#include "session.h"', "session.h"),
        ("common/a.h", '#include "option/option.h"', "option/option.h"),
        ("common/a.h", "#include <app/logger.h>", "app/logger.h"),
        ("common/a.h", "#include <optional>", None),
        ("common/a.h", "#include <boost/asio/ip/address.hpp>", None),
        ("common/a.h", '#include "b.h"', None),
        ("common/detail/a.h", '#include "../../app/logger.h"', "app/logger.h"),
        ("common/a.h", '  #  include "config/internal/x.pb.h"', "config/internal/x.pb.h"),
        ("proxy/tls/build.h", '#include "app/outbound/manager.h"', "app/outbound/manager.h"),
        ("proxy/tls/build.h", '#include "proxy/builder.h"', None),
        ("proxy/tls/a.cpp", '#include "session.h"', None),
        ("proxy/tls/a.cpp", '#include "config/settings.h"', None),
        ("option/option.cpp", '#include "app/logger.h"', "app/logger.h"),
        ("config/settings.cpp", '#include "app/logger.h"', "app/logger.h"),
        ("config/settings.cpp", '#include "option/option.h"', None),
        ("app/lib.cpp", '#include "app/logger.h"', None),
        ("common/a.h", '// #include "app/logger.h"', None),
    ]

    def test_cases(self):
        for path, text, expected in self.CASES:
            with self.subTest(path=path, text=text), tempfile.TemporaryDirectory() as d:
                for name in ("app/logger.h", "app/outbound/manager.h", "common/b.h", "common/detail/.keep",
                             "option/option.h", "config/settings.h", "proxy/builder.h", "session.h"):
                    os.makedirs(os.path.join(d, os.path.dirname(name)), exist_ok=True)
                    open(os.path.join(d, name), "w").close()
                full = os.path.join(d, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w") as f:
                    f.write("#pragma once\n" + text + "\n")
                found = violations(d)
                if expected is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual([(f, n, inc) for f, n, inc, _ in found], [(path, 2, expected)])
                    self.assertIn(f"{path}:2: includes {expected}", report(d, found))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=1)
