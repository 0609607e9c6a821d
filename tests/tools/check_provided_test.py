#!/usr/bin/env bash
# Runs under the project's interpreter (scripts/python-env) however it is started; to Python the
# lines below are a string.
''':'
. "$(dirname "$0")/../../scripts/python-env" || exit 1
exec "$PYTHON" "$0" "$@"
'''
"""scripts/check-provided and scripts/no-path-python on the build tree and on planted faults.

Usage: check_provided_test.py BUILD_DIR

The build tree passes with scripts/setup's package list and fails, naming the package, once a
package it needs is left out of the list; a small project planted in a temporary folder, which reads
a header and links a library that no package owns and reads a header put into a virtual environment
by hand, fails naming all three; so does an interpreter that no package provides. Under no-path-python, PATH's python3 fails loudly and the project's scripts
still run.
"""
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-provided"
NO_PATH_PYTHON = ROOT / "scripts" / "no-path-python"

PLANTED_CMAKE = """cmake_minimum_required(VERSION 3.25)
project(planted CXX)
add_executable(planted main.cpp)
target_include_directories(planted PRIVATE {hand}/include {venv_include})
target_link_libraries(planted PRIVATE {hand}/lib/libhand.a)
"""


def run(cmd, env=None, cwd=None):
    proc = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, env=env, cwd=cwd)
    return proc.returncode, proc.stdout + proc.stderr


def setup_packages():
    return run([ROOT / "scripts" / "setup", "--list"])[1].split()


def planted_project(tmp):
    """A project that reads hand/include/hand.h and links hand/lib/libhand.a, both outside any
    package, and reads a header put by hand into a virtual environment (made from Debian's python3)."""
    hand, src, build, venv = tmp / "hand", tmp / "src", tmp / "build", tmp / "venv"
    (hand / "include").mkdir(parents=True)
    (hand / "lib").mkdir()
    src.mkdir()
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", str(venv)], check=True)
    venv_include = next(venv.glob("lib/python3*/site-packages")) / "handmade" / "include"
    venv_include.mkdir(parents=True)
    (venv_include / "venvmade.h").write_text("inline int venvmade() { return 0; }\n")
    (hand / "include" / "hand.h").write_text("int hand();\n")
    (tmp / "hand.cpp").write_text("int hand() { return 7; }\n")
    run(["c++", "-c", tmp / "hand.cpp", "-o", tmp / "hand.o"])
    run(["ar", "rcs", hand / "lib" / "libhand.a", tmp / "hand.o"])
    (src / "main.cpp").write_text('#include <hand.h>\n#include <venvmade.h>\n#include <vector>\n'
                                  "int main() { return hand() == 7 ? venvmade() : 1; }\n")
    (src / "CMakeLists.txt").write_text(PLANTED_CMAKE.format(hand=hand, venv_include=venv_include))
    code, out = run(["cmake", "-S", src, "-B", build, "-G", "Ninja"])
    if code == 0:
        code, out = run(["cmake", "--build", build])
    if code != 0:
        raise RuntimeError("the planted project did not build:\n" + out)
    return src, build, hand, venv, venv_include


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    packages = setup_packages()
    failed = 0

    def expect(what, result, code, *texts):
        nonlocal failed
        got_code, output = result
        missing = [t for t in texts if t not in output]
        if got_code != code or missing:
            failed += 1
            print(f"FAIL {what}: exit {got_code} (expected {code}), missing {missing}\n{output}")
        else:
            print(f"ok   {what}")

    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = pathlib.Path(tmp_name)
        full = tmp / "packages"
        full.write_text("\n".join(packages) + "\n")
        without = tmp / "without-protobuf"
        without.write_text("\n".join(p for p in packages if p != "libprotobuf-dev") + "\n")

        expect("the build tree with scripts/setup's list", run([CHECK, build, "--packages", full]), 0,
               "check-provided: ok")
        expect("the build tree with libprotobuf-dev left out of the list",
               run([CHECK, build, "--packages", without]), 1,
               "from libprotobuf-dev, which scripts/setup does not install", "/usr/include/google/protobuf/")

        src, planted_build, hand, venv, venv_include = planted_project(tmp / "planted")
        expect("a header and a library installed by hand, a header put into the venv by hand",
               run([CHECK, planted_build, "--packages", full, "--source", src],
                   env=dict(os.environ, VORNEX_VENV=str(venv))), 1,
               "owned by no Debian package", f"{hand}/include/hand.h", f"{hand}/lib/libhand.a",
               "in the virtual environment but in no Python package", f"{venv_include}/venvmade.h")

        venv = tmp / "venv"
        (venv / "bin").mkdir(parents=True)
        (tmp / "python3.11").write_text("")
        (venv / "bin" / "python").symlink_to(tmp / "python3.11")
        env = dict(os.environ, VORNEX_VENV=str(venv))
        # The script starts under the real interpreter; only the one it checks is the planted one.
        expect("an interpreter no package provides",
               run([sys.executable, CHECK, build, "--packages", full], env=env), 1,
               f"{tmp}/python3.11  (used by the project's interpreter")

        script = tmp / "uses-path-python"
        script.write_text("#!/usr/bin/env python3\nprint('ran')\n")
        script.chmod(0o755)
        expect("a script started through PATH's python3", run([NO_PATH_PYTHON, script]), 97,
               "no-path-python: 'python3' was started from PATH")
        expect("python on PATH", run([NO_PATH_PYTHON, "sh", "-c", "python -V"]), 97,
               "no-path-python: 'python' was started from PATH")
        expect("a project script under no-path-python", run([NO_PATH_PYTHON, CHECK, "--help"]), 0,
               "Fails when a build used something")
    print(f"{'all' if not failed else failed} cases {'pass' if not failed else 'fail'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
