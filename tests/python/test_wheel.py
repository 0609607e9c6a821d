"""The wheel of scripts/build-wheel is self-contained: installed into a fresh virtual environment, it
imports and runs a workflow with the system's copies of the libraries it links (gRPC, protobuf,
abseil, ICU, curl, OpenSSL...) hidden, in a private mount namespace where each of those files reads
as empty, and with an empty LD_LIBRARY_PATH. The module of the build tree, which links them from the
system, fails to import there: the hiding is real.

VORNEX_WHEEL names a wheel to check (e.g. the Release one in dist/); without it the test makes one
from the dev tree (scripts/build-wheel --dev), which links the same libraries.
"""
import glob
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# What every Linux system has and manylinux wheels may link from it.
SYSTEM = ("linux-vdso", "ld-linux", "libc.so", "libm.so", "libpthread.so", "libdl.so", "librt.so",
          "libstdc++.so", "libgcc_s.so")

RUN = """
import asyncio, time
t0 = time.perf_counter()
import vornex
took = time.perf_counter() - t0
from vornex import StartEvent, StopEvent, Workflow, step

@step
def echo(ctx, ev: StartEvent):
    return StopEvent(result=ev.text.upper())

async def main():
    handler = await Workflow("w", [echo], timeout=10).run(text="self-contained")
    return (await handler.result()).result

result = asyncio.run(main())
assert result == "SELF-CONTAINED", result
maps = open("/proc/self/maps").read().split("\\n")
print("origin", vornex.__file__)
print("import", f"{took:.3f}")
for line in maps:
    path = line.split()[-1] if line.split() else ""
    if ".so" in path:
        print("loaded", path)
"""


pytestmark = pytest.mark.skipif(os.environ.get("VORNEX_SANITIZER") is not None,
                                reason="a sanitizer build's module is not what a wheel carries")


def unshare_works():
    if shutil.which("unshare") is None:
        return False
    proc = subprocess.run(["unshare", "-m", "sh", "-c", "mount --bind /dev/null /dev/null"],
                          capture_output=True)
    return proc.returncode == 0


def module_of_tree():
    found = glob.glob(str(ROOT / "build" / "dev" / "python" / "vornex*.so"))
    return found[0] if found else None


def linked_libraries(module):
    """The libraries beyond the system's that the module loads from the system (ldd)."""
    out = subprocess.run(["ldd", module], capture_output=True, text=True, check=True).stdout
    libs = set()
    for line in out.splitlines():
        if "=>" not in line:
            continue
        path = line.split("=>", 1)[1].strip().split(" (")[0]
        if path.startswith("/") and not any(name in os.path.basename(path) for name in SYSTEM):
            libs.add(os.path.realpath(path))
            libs.add(os.path.normpath(path))
    return sorted(libs)


def run_hidden(python, hidden, empty, code, extra_env=None):
    """Runs `python -c code` in a private mount namespace where each file in `hidden` reads as empty."""
    mounts = "".join(f'mount --bind "{empty}" "{path}" && ' for path in hidden)
    env = {"PATH": "/usr/bin:/bin", "LD_LIBRARY_PATH": "", "HOME": str(empty.parent)}
    env.update(extra_env or {})
    return subprocess.run(["unshare", "-m", "sh", "-c", f'{mounts}exec "{python}" -c "$0"', code],
                          capture_output=True, text=True, env=env, cwd=empty.parent, timeout=300)


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    given = os.environ.get("VORNEX_WHEEL")
    if given:
        return pathlib.Path(given)
    out = tmp_path_factory.mktemp("dist")
    proc = subprocess.run([str(ROOT / "scripts" / "build-wheel"), "--dev", str(out)], capture_output=True,
                          text=True, timeout=1800)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return pathlib.Path(proc.stdout.split()[-1])


@pytest.mark.skipif(not unshare_works(), reason="unshare -m (a private mount namespace) is not permitted here")
def test_wheel_imports_and_runs_with_the_system_libraries_hidden(wheel, tmp_path):
    assert "manylinux" in wheel.name, wheel.name
    module = module_of_tree()
    assert module, "the dev tree's module is needed to know which system libraries to hide"
    hidden = linked_libraries(module)
    # The libraries that make the wheel non-portable must be among those hidden.
    for name in ("libgrpc++", "libprotobuf", "libcurl", "libssl", "libicu"):
        assert any(name in os.path.basename(p) for p in hidden), (name, hidden)

    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", str(venv)], check=True)
    python = venv / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-index", "--no-deps",
                    "--disable-pip-version-check", str(wheel)], check=True)
    empty = tmp_path / "empty"
    empty.write_bytes(b"")

    proc = run_hidden(python, hidden, empty, RUN)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("origin " + str(venv)), lines[0]
    loaded = [line.split(" ", 1)[1] for line in lines if line.startswith("loaded ")]
    from_system = [p for p in loaded if not p.startswith(str(venv))
                   and not any(name in os.path.basename(p) for name in SYSTEM)]
    # Besides the system's own, only the interpreter's standard extension modules come from outside.
    assert all("/python3" in p and "lib-dynload" in p for p in from_system), from_system

    # The tree's module, which links those libraries from the system, cannot load there.
    proc = run_hidden(python, hidden, empty, "import vornex", {"PYTHONPATH": os.path.dirname(module)})
    assert proc.returncode != 0 and ("too short" in proc.stderr or "ImportError" in proc.stderr), proc.stderr
