#!/usr/bin/env bash
# Runs under the project's interpreter (scripts/python-env) however it is started; to Python the
# lines below are a string.
''':'
. "$(dirname "$0")/../../scripts/python-env" || exit 1
exec "$PYTHON" "$0" "$@"
'''
"""The layering check on a copy of src/ with one fault planted per case: it must name the fault.

Usage: check_layering_test.py <build>/layering.txt
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-layering"


def plant(path, line):
    path.parent.mkdir(parents=True, exist_ok=True)
    text = path.read_text() if path.exists() else ""
    path.write_text(text + line + "\n")


def run_case(deps_text, edit, expected):
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp) / "src"
        shutil.copytree(ROOT / "src", src)
        deps = pathlib.Path(tmp) / "layering.txt"
        deps.write_text(deps_text)
        edit(src, deps)
        proc = subprocess.run([sys.executable, str(CHECK), str(deps), "--src", str(src)],
                              capture_output=True, text=True)
        ok = proc.returncode == (0 if expected is None else 1) and (expected or "layering: ok") in proc.stdout
        return ok, proc.returncode, proc.stdout + proc.stderr


def main():
    deps_text = pathlib.Path(sys.argv[1]).read_text()
    nested = "providers/openai: core\nproviders/gemini: core\n"
    cases = [
        ("the tree as it is", lambda src, deps: None, None),
        ("a lower component includes a higher one's header",
         lambda src, deps: plant(src / "core" / "context.h", '#include "engine/workflow.h"'),
         'src/core/context.h: includes "engine/workflow.h" but core does not depend on engine'),
        ("a component includes the Python layer",
         lambda src, deps: plant(src / "serde" / "codec.cpp", '#include "py/bind.h"'),
         'src/serde/codec.cpp: includes "py/bind.h" but serde does not depend on py'),
        ("a dependency nothing uses",
         lambda src, deps: deps.write_text(deps.read_text().replace("telemetry: serde", "telemetry: serde core")),
         "telemetry declares a dependency on core but includes none of its headers"),
        ("a nested component includes a sibling",
         lambda src, deps: (deps.write_text(deps.read_text() + nested),
                            plant(src / "providers" / "openai" / "chat.cpp", '#include "core/events.h"'),
                            plant(src / "providers" / "openai" / "chat.cpp", '#include "providers/gemini/wire.h"'),
                            plant(src / "providers" / "gemini" / "wire.h", '#include "core/events.h"')),
         'src/providers/openai/chat.cpp: includes "providers/gemini/wire.h" but providers/openai does not '
         "depend on providers/gemini"),
        ("a component includes another's internal header",
         lambda src, deps: plant(src / "providers" / "rez" / "queue.cpp", '#include "providers/openai/internal/records.h"'),
         'src/providers/rez/queue.cpp: includes "providers/openai/internal/records.h", a header internal to '
         "providers/openai"),
        ("the Python layer declares a component it never includes",
         lambda src, deps: deps.write_text(deps.read_text().replace("py: runtime", "py: runtime resp")),
         "py declares a dependency on resp but includes none of its headers"),
        ("a component the map does not list",
         lambda src, deps: deps.write_text(deps.read_text().replace("agent:", "extra: base\nagent:")),
         "the component map differs from CMake's list (missing ['extra'], not a component [])"),
        ("a dependency the map does not show",
         lambda src, deps: deps.write_text(deps.read_text().replace("prompts: llm serde", "prompts: llm serde runtime")),
         "prompts may use ['llm', 'serde'] in the map, but CMake declares ['llm', 'runtime', 'serde']"),
    ]
    failed = 0
    for what, edit, expected in cases:
        ok, code, output = run_case(deps_text, edit, expected)
        if not ok:
            failed += 1
            print(f"FAIL {what}: exit {code}, expected {expected or 'a pass'}\n{output}")
    print(f"{len(cases) - failed} of {len(cases)} cases pass")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
