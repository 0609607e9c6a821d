"""The wheel of scripts/build-wheel is self-contained: installed into a fresh virtual environment, it
imports and runs a workflow, a token count (Oniguruma), a prompt file (yaml-cpp) and a checkpoint store
(LMDB) with the system's copies of every library it bundles (gRPC, protobuf, abseil, ICU, curl,
OpenSSL...) hidden, in a private mount namespace where each of those files reads as empty, and with an
empty LD_LIBRARY_PATH. The module of the build tree, which links them from the system, fails to import
there: the hiding is real.

VORNEX_WHEEL names a wheel to check (e.g. one of scripts/build-wheel --release); without it the test
makes one from the dev tree (scripts/build-wheel), which compiles nothing again.
"""
import glob
import json
import os
import pathlib
import re
import subprocess
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The interpreter scripts/python-env names: VORNEX_VENV, else .venv at the root.
VENV_PYTHON = pathlib.Path(os.environ.get("VORNEX_VENV") or ROOT / ".venv") / "bin" / "python"

RUN = """
import asyncio, os
import vornex
from vornex import StartEvent, StopEvent, Workflow, step

@step
def echo(ctx, ev: StartEvent):
    return StopEvent(result=ev.text.upper())

async def main():
    handler = await Workflow("w", [echo], timeout=10).run(text="self-contained")
    store = vornex.RedbCheckpointStore(os.path.abspath("checkpoints.db"))
    return (await handler.result()).result, await store.list()

assert asyncio.run(main()) == ("SELF-CONTAINED", [])
assert vornex.TiktokenCounter(model="gpt-4o").count_tokens("Grüße, 世界! self-contained") == 8
registry = vornex.PromptRegistry()
registry.register("greet", vornex.PromptTemplate("Hello {{who}}!", name="greet"))
registry.to_file("prompts.yaml")
assert vornex.PromptRegistry.from_file("prompts.yaml").render("greet", who="wörld").content == "Hello wörld!"
print("origin", vornex.__file__)
"""

pytestmark = pytest.mark.skipif(os.environ.get("VORNEX_SANITIZER") is not None,
                                reason="a sanitizer build's module is not what a wheel carries")


def unshare_works():
    try:
        proc = subprocess.run(["unshare", "-m", "sh", "-c", "mount --bind /dev/null /dev/null"],
                              capture_output=True)
    except FileNotFoundError:
        return False
    return proc.returncode == 0


def module_of_tree():
    found = glob.glob(str(ROOT / "build" / "dev" / "python" / "vornex*.so"))
    return found[0] if found else None


def resolved(module, env=None, namespace=""):
    """What the dynamic loader resolves each library `module` needs to (ldd), by soname; `namespace`
    (mounts) first, in a private mount namespace."""
    command = ["sh", "-c", f'{namespace}exec ldd "$0"', module]
    if namespace:
        command = ["unshare", "-m"] + command
    out = subprocess.run(command, capture_output=True, text=True, check=True, env=env).stdout
    found = {}
    for line in out.splitlines():
        if "=>" in line:
            name, path = line.split("=>", 1)
            found[name.strip()] = path.strip().split(" (")[0]
    return found


def bundled_originals(wheel):
    """The file names the bundled libraries had on the system: auditwheel renames libfoo.so.1.2 to
    libfoo-<8 hex digits>.so.1.2 (libldap-2.5.so.0 to libldap-2-<hash>.5.so.0)."""
    with zipfile.ZipFile(wheel) as z:
        names = [pathlib.PurePosixPath(n).name for n in z.namelist() if re.match(r"[^/]+\.libs/.", n)]
    return {re.sub(r"-[0-9a-f]{8}(?=\.)", "", n, count=1) for n in names}


def mounts_hiding(paths, empty):
    return "".join(f'mount --bind "{empty}" "{path}" && ' for path in sorted(paths))


def run_hidden(python, hidden, empty, code, extra_env=None):
    """Runs `python -c code` in a private mount namespace where each file in `hidden` reads as empty."""
    env = {"PATH": "/usr/bin:/bin", "LD_LIBRARY_PATH": "", "HOME": str(empty.parent)}
    env.update(extra_env or {})
    return subprocess.run(["unshare", "-m", "sh", "-c", f'{mounts_hiding(hidden, empty)}exec "{python}" -c "$0"',
                           code], capture_output=True, text=True, env=env, cwd=empty.parent, timeout=300)


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    given = os.environ.get("VORNEX_WHEEL")
    if given:
        return pathlib.Path(given)
    out = tmp_path_factory.mktemp("dist")
    env = dict(os.environ, VORNEX_JOBS=os.environ.get("VORNEX_JOBS", "2"))
    proc = subprocess.run([str(ROOT / "scripts" / "build-wheel"), str(out)], capture_output=True, text=True,
                          timeout=1800, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return pathlib.Path(proc.stdout.split()[-1])


def manylinux_allowed():
    """The libraries a manylinux wheel may take from the system (auditwheel's policy for x86-64)."""
    code = ("import json, os, auditwheel; print(json.dumps(json.load(open(os.path.join("
            "os.path.dirname(auditwheel.__file__), 'policy', 'manylinux-policy.json')))))")
    policies = json.loads(subprocess.run([str(VENV_PYTHON), "-c", code], capture_output=True, text=True,
                                         check=True).stdout)
    return {name for policy in policies for name in policy["lib_whitelist"]} | {"ld-linux-x86-64.so.2"}


@pytest.mark.skipif(not unshare_works(), reason="unshare -m (a private mount namespace) is not permitted here")
def test_wheel_imports_and_runs_with_the_system_libraries_hidden(wheel, tmp_path):
    assert re.search(r"-manylinux_2_\d+_x86_64\.whl$", wheel.name), wheel.name
    module = module_of_tree()
    assert module, "the dev tree's module is needed to know which system libraries to hide"
    originals = bundled_originals(wheel)
    for name in ("libgrpc++", "libprotobuf", "libabsl_", "libcurl", "libssl", "libcrypto", "libicuuc",
                 "libicudata", "libfmt", "liblmdb", "libonig", "libyaml-cpp"):
        assert any(n.startswith(name) for n in originals), (name, originals)
    # The system's copies of exactly those: every one the tree's module loads, with the -dev
    # packages' links to it (they resolve to the same file).
    system = {os.path.realpath(path) for path in resolved(module).values() if path.startswith("/")}
    hidden = {path for path in system if os.path.basename(path) in originals}
    assert {os.path.basename(path) for path in hidden} == originals, originals - {os.path.basename(p) for p in hidden}

    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", str(venv)], check=True)
    python = venv / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-index", "--no-deps",
                    "--disable-pip-version-check", str(wheel)], check=True)
    empty = tmp_path / "empty"
    empty.write_bytes(b"")

    proc = run_hidden(python, hidden, empty, RUN)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.startswith("origin " + str(venv)), proc.stdout

    # The installed module finds every library it needs inside the wheel but the few a manylinux
    # wheel may take from the system.
    installed = glob.glob(str(venv / "lib" / "python3*" / "site-packages" / "vornex*.so"))
    assert len(installed) == 1, installed
    needs = resolved(installed[0], env={"PATH": "/usr/bin:/bin", "LD_LIBRARY_PATH": ""},
                     namespace=mounts_hiding(hidden, empty))
    outside = {name: path for name, path in needs.items() if not path.startswith(str(venv) + "/")}
    assert set(outside) <= manylinux_allowed(), outside

    # The tree's module, which links those libraries from the system, cannot load there.
    proc = run_hidden(python, hidden, empty, "import vornex", {"PYTHONPATH": os.path.dirname(module)})
    assert proc.returncode != 0 and "ImportError" in proc.stderr, proc.stderr
