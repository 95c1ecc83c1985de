#!/usr/bin/env python3
"""The include check on small trees laid out for each rule: it passes what
the floors allow and names the file, the include and both floors of what
they do not."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent / "check-includes.py"

# name, files of the tree ({path: included paths}), the fault expected, or the
# faults (None when the check must pass).
CASES = [
    ("down", {"app/services/s.cpp": ["core/a.h", "platform/p.h"], "app/core/a.h": [], "app/platform/p.h": []}, None),
    ("up", {"app/platform/p.cpp": ["services/s.h"], "app/services/s.h": []},
     'app/platform/p.cpp:1: "services/s.h": app/platform (floor 2 of app) includes app/services (floor 4 of app), '
     "which stands above it"),
    ("root from a screen", {"app/screens/x_test.cpp": ["shell/varnel_app.h"], "app/shell/varnel_app.h": []},
     "app/screens (floor 6 of app) includes app/shell (floor 7 of app), which stands above it"),
    ("beside", {"app/models/m.h": ["platform/p.h"], "app/platform/p.h": []},
     "app/models (floor 2 of app) includes app/platform (floor 2 of app), which stands beside it"),
    ("the one header beside auth", {"engine/auth/l.cpp": ["dataplane/udp_accel.h"], "engine/dataplane/udp_accel.h": []},
     None),
    ("another header beside auth", {"engine/auth/l.cpp": ["dataplane/data_loop.h"], "engine/dataplane/data_loop.h": []},
     "engine/auth (floor 6 of engine) includes engine/dataplane (floor 6 of engine), which stands beside it"),
    ("engine up", {"engine/base/b.h": ["session/client.h"], "engine/session/client.h": []},
     "engine/base (floor 2 of engine) includes engine/session (floor 5 of engine), which stands above it"),
    ("own folder and its subfolder", {"app/ffi/n.cpp": ["n.h", "ffi/n.h"], "app/ffi/n.h": [],
                                      "app/ffi/testing/t.h": ["ffi/n.h", "../n.h"]}, None),
    ("up through a relative path", {"app/platform/p.cpp": ["../services/s.h"], "app/services/s.h": []},
     "app/platform (floor 2 of app) includes app/services (floor 4 of app), which stands above it"),
    ("a test takes a helper from above",
     {"app/core/c_test.cpp": ["view_models/fake_ports.h", "shell/screen_harness.h"],
      "app/view_models/fake_ports.h": [], "app/shell/screen_harness.h": []}, None),
    ("a test takes production code from above", {"app/core/c_test.cpp": ["view_models/vm.h"], "app/view_models/vm.h": []},
     "app/core (floor 1 of app) includes app/view_models (floor 5 of app), which stands above it"),
    ("production takes a test helper", {"app/services/s.cpp": ["platform/test_event_loop.h"],
                                         "app/platform/test_event_loop.h": []},
     "app/services (floor 4 of app) is not test code and includes test code of app/platform (floor 2 of app)"),
    ("the app takes the exported header", {"app/ffi/testing/fake.cpp": ["varnel.h"], "app/ffi/x.cpp": ["varnel.h"],
                                           "engine/include/varnel.h": []}, None),
    ("the app takes an engine header", {"app/core/x.cpp": ["base/log.h"], "engine/base/log.h": []},
     "app/core (floor 1 of app) includes engine/base (floor 2 of engine), but app stands on engine/include"),
    ("the engine takes a tool", {"engine/api/a.cpp": ["server.h"], "tools/test_server/server.h": []},
     "engine/api (floor 7 of engine) includes tools/test_server (floor 1 of tools), but engine stands on nothing"),
    ("engine tests take the test server's fixture",
     {"engine/api/a_test.cpp": ["test_server_fixture.h"], "tools/test_server/test_server_fixture.h": ["hub.h"],
      "tools/test_server/hub.h": ["dataplane/block_codec.h"], "engine/dataplane/block_codec.h": []}, None),
    ("benchmarks take anything", {"bench/x/b.cpp": ["dataplane/test_stream.h", "core/a.h"],
                                  "engine/dataplane/test_stream.h": [], "app/core/a.h": []}, None),
    ("a folder on no floor", {"app/extras/e.cpp": []}, "app/extras is on no floor of app"),
    ("an include of a folder on no floor", {"app/shell/s.cpp": ["extras/e.h"], "app/extras/e.h": []},
     ["app/extras is on no floor of app",
      "app/shell (floor 7 of app) includes app/extras, which is on no floor"]),
    ("a file that is not there", {"app/core/a.cpp": ["core/gone.h"]}, '"core/gone.h" is no file of the tree'),
]


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        for path, includes in files.items():
            target = Path(root) / path
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text("".join(f'#include "{name}"\n' for name in includes) + "#include <vector>\n")
        done = subprocess.run([sys.executable, str(SCRIPT), root], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckIncludesTest(unittest.TestCase):
    def test_cases(self):
        for name, files, fault in CASES:
            with self.subTest(name):
                status, output = run_check(files)
                if fault is None:
                    self.assertEqual(status, 0, output)
                else:
                    faults = [fault] if isinstance(fault, str) else fault
                    self.assertEqual(status, 1, output)
                    for expected in faults:
                        self.assertIn(expected, output)
                    # One line per fault and the count.
                    self.assertEqual(len(output.splitlines()), len(faults) + 1, output)


if __name__ == "__main__":
    unittest.main()
