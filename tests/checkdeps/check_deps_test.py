"""Runs scripts/check-deps on small trees: one that passes and one per rule it enforces."""
import os
import subprocess
import sys
import tempfile

SCRIPT = sys.argv[1]


def tree(files):
    root = tempfile.mkdtemp(prefix="check-deps-")
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    return root


def run(files):
    p = subprocess.run([sys.executable, SCRIPT, tree(files)], capture_output=True, text=True)
    return p.returncode, p.stdout


BASE = {
    "src/a/CMakeLists.txt": "vost_module(a SOURCES a.cpp DEPS Boost::json)\n",
    "src/a/a.hpp": "#pragma once\n",
    "src/a/a.cpp": '#include "a/a.hpp"\n',
    "src/b/CMakeLists.txt": "vost_module(b SOURCES b.cpp DEPS vost_a)\n",
    "src/b/b.hpp": '#pragma once\n#include "a/a.hpp"\n',
    "src/b/b.cpp": '#include "b/b.hpp"\n',
    "tests/b/CMakeLists.txt": "vost_test(b SOURCES b_test.cpp DEPS vost_b vost_a)\n",
    "tests/b/b_test.cpp": '#include "b/b.hpp"\n#include "fixture.hpp"\n',
    "tests/b/fixture.hpp": '#include "a/a.hpp"\n',
}


def with_(**changes):
    files = dict(BASE)
    for k, v in changes.items():
        files[k.replace("__", "/").replace("_DOT_", ".")] = v
    return files


CASES = [
    ("a clean tree passes", BASE, 0, "ok"),
    ("a module header included without the link",
     with_(src__a__a_DOT_cpp='#include "a/a.hpp"\n#include "b/b.hpp"\n'), 1,
     'src/a/a.cpp: includes "b/b.hpp" of module b, which vost_a does not link'),
    ("a test's local header counts for the test",
     with_(tests__b__CMakeLists_DOT_txt="vost_test(b SOURCES b_test.cpp DEPS vost_b)\n"), 1,
     'tests/b/fixture.hpp: includes "a/a.hpp" of module a, which test_b does not link'),
    ("a cycle between modules",
     with_(src__a__CMakeLists_DOT_txt="vost_module(a SOURCES a.cpp DEPS vost_b)\n"), 1,
     "module dependency cycle: a -> b -> a"),
    ("two modules in one folder",
     with_(src__b__CMakeLists_DOT_txt="vost_module(b SOURCES b.cpp DEPS vost_a)\nvost_module(c SOURCES b.cpp)\n"), 1,
     "src/b: declares modules b and c; one module per folder"),
]

failed = 0
for name, files, want_code, want_text in CASES:
    code, out = run(files)
    if code != want_code or want_text not in out:
        failed += 1
        print(f"FAIL {name}: exit {code}, output:\n{out}")
    else:
        print(f"ok   {name}")
sys.exit(1 if failed else 0)
