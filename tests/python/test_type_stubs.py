"""The module's type stubs against the live module, and a strict type checker against the stubs."""

import ast
import ctypes
import inspect
import os
import re
import site
import subprocess
import sys
import types
from pathlib import Path

import pytest

import vornex

MODULE_DIR = Path(vornex.__file__).resolve().parent
STUB = MODULE_DIR / "vornex" / "__init__.pyi"
SAMPLES = Path(__file__).resolve().parent / "stub_samples"
# Members every class has, which a stub does not describe.
UNDESCRIBED = {"__module__", "__doc__", "__dict__", "__weakref__", "__new__", "__init_subclass__"}
# A sanitizer build writes no stubs: its module cannot be imported by the plain interpreter that
# writes them. scripts/sanitize names the sanitizer it runs under.
needs_stub = pytest.mark.skipif(
    bool(os.environ.get("VORNEX_SANITIZER")), reason="sanitizer builds write no stubs"
)


@pytest.fixture(scope="module")
def stub():
    return ast.parse(STUB.read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def stub_names(stub):
    """Top-level name -> its statement."""
    names = {}
    for node in stub.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            names[node.targets[0].id] = node
    return names


@pytest.fixture(scope="module")
def named_classes():
    """Every class a declaration names, by name, as the module's records give them."""
    fetch = ctypes.PyDLL(vornex.__file__).vornex_stub_records
    fetch.restype = ctypes.py_object
    return dict(fetch()["classes"])


def test_the_stub_records_survive_repeated_reads():
    # Each read hands out its own reference: were it borrowed, the caller's release would free
    # the records that the module keeps.
    fetch = ctypes.PyDLL(vornex.__file__).vornex_stub_records
    fetch.restype = ctypes.py_object
    for _ in range(50):
        records = fetch()
        assert set(records) == {"entries", "classes"}
        del records
    assert len(fetch()["entries"]) > 1000


def live_class(name, named_classes):
    value = getattr(vornex, name, None)
    return value if isinstance(value, type) else named_classes[name]


def decorators(fn):
    return [ast.unparse(d) for d in fn.decorator_list]


def stub_params(fn):
    """(name, kind, has default) of a stub `def`, without the receiver."""
    a = fn.args
    out = []
    positional = a.posonlyargs + a.args
    first_default = len(positional) - len(a.defaults)
    for i, p in enumerate(positional):
        kind = "POSITIONAL_ONLY" if i < len(a.posonlyargs) else "POSITIONAL_OR_KEYWORD"
        out.append((p.arg, kind, i >= first_default))
    if a.vararg:
        out.append((a.vararg.arg, "VAR_POSITIONAL", False))
    for p, d in zip(a.kwonlyargs, a.kw_defaults):
        out.append((p.arg, "KEYWORD_ONLY", d is not None))
    if a.kwarg:
        out.append((a.kwarg.arg, "VAR_KEYWORD", False))
    if out and out[0][0] in ("self", "cls") and "staticmethod" not in decorators(fn):
        out = out[1:]
    return out


def live_params(obj, is_method):
    """(name, kind, has default) as the callable's argument parser describes it: the interpreter's
    text signature where it has one, else the binding library's own signature."""
    try:
        sig = inspect.signature(obj)
    except (TypeError, ValueError):
        sig = None
    if sig is not None:
        params = list(sig.parameters.values())
        if is_method and params and params[0].name in ("self", "$self"):
            params = params[1:]
        return [[(p.name, p.kind.name, p.default is not p.empty) for p in params]]
    sigs = getattr(obj, "__nb_signature__", None) or getattr(getattr(obj, "__self__", None), "__nb_signature__", None)
    if sigs is None:  # written against the interpreter's interface: checks its arguments itself
        return [[("args", "VAR_POSITIONAL", False), ("kwargs", "VAR_KEYWORD", False)]]
    shapes = []
    for text, _doc, _defaults in sigs:
        text = re.sub(r"\\=?\d+", "0", re.sub(r"^def \(", "def f(", text))
        shapes.append(stub_params(ast.parse(text + ": ...").body[0]))
    return shapes


def overloads_cover(parser, overloads):
    """Whether stub overloads describe one parser: each takes only the parser's parameters, of
    the same kinds, and every parameter the parser requires."""
    kinds = {name: kind for name, kind, _ in parser}
    required = {name for name, _, has_default in parser if not has_default}
    return all(
        all(kinds.get(name) == kind for name, kind, _ in shape) and required <= {name for name, _, _ in shape}
        for shape in overloads
    )


def stub_callables(stub, stub_names, named_classes):
    """(where, its stub defs (several for overloads), live object, is method) for every function,
    method and static method."""
    for name, node in stub_names.items():
        if isinstance(node, ast.FunctionDef):
            defs = [n for n in stub.body if isinstance(n, ast.FunctionDef) and n.name == name]
            yield name, defs, getattr(vornex, name), False
        elif isinstance(node, ast.ClassDef) and not issubclass(live_class(name, named_classes), BaseException):
            cls = live_class(name, named_classes)
            defs = {}
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and not any(
                    d == "property" or d.endswith(".setter") for d in decorators(member)
                ):
                    defs.setdefault(member.name, []).append(member)
            for member, fns in defs.items():
                value = vars(cls)[member]
                is_static = isinstance(value, staticmethod) or type(value).__name__ == "_static_method"
                if isinstance(value, staticmethod):
                    value = value.__func__
                yield f"{name}.{member}", fns, value, not is_static


@needs_stub
def test_stub_and_marker_sit_beside_the_module_and_leave_its_import_alone():
    assert STUB.is_file() and (STUB.parent / "py.typed").is_file()
    # The stub's folder is no package: the extension is still what `import vornex` finds.
    proc = subprocess.run(
        [sys.executable, "-c", "import vornex; print(vornex.__file__)"],
        capture_output=True, text=True, cwd=MODULE_DIR, check=True,
    )
    assert Path(proc.stdout.strip()).resolve() == Path(vornex.__file__).resolve()


@needs_stub
def test_every_public_name_has_a_stub_and_every_stub_names_something_that_exists(stub_names, named_classes):
    declared = ast.literal_eval(stub_names["__all__"].value)
    assert declared == vornex.__all__
    missing = [n for n in vornex.__all__ if n not in stub_names]
    assert missing == []
    # Type variables of the declarations' types are the stub's own.
    type_vars = {n for n, node in stub_names.items()
                 if isinstance(node, ast.Assign) and ast.unparse(node.value).startswith("TypeVar(")}
    extra = [n for n in stub_names if n != "__all__" and n not in vornex.__all__ and n not in type_vars]
    # Beyond the public names, the stub describes only classes the module makes without adding
    # them to its namespace (results of its methods), each under its own name.
    for name in extra:
        assert named_classes[name].__name__ == name and not hasattr(vornex, name), name
    for name, node in stub_names.items():
        if not isinstance(node, ast.ClassDef):
            continue
        cls = live_class(name, named_classes)
        described = {m.name for m in node.body if isinstance(m, ast.FunctionDef)}
        described |= {m.target.id for m in node.body if isinstance(m, ast.AnnAssign)}
        assert [m for m in described if not hasattr(cls, m)] == [], name
        if issubclass(cls, BaseException):
            continue
        public = {m for m, v in vars(cls).items() if m not in UNDESCRIBED and not inspect.isclass(v)}
        public -= {m for m, v in vars(cls).items() if m == "__init__" and type(v).__name__ == "wrapper_descriptor"}
        assert sorted(public - described) == [], name


@needs_stub
def test_signatures_match_the_argument_parsers(stub, stub_names, named_classes):
    checked = 0
    mismatched = []
    for where, fns, live, is_method in stub_callables(stub, stub_names, named_classes):
        checked += 1
        shapes = live_params(live, is_method)
        described = [stub_params(fn) for fn in fns]
        if described != shapes:
            # A decorator used bare or with options: typed overloads over one parser.
            if not (len(shapes) == 1 and len(described) > 1 and overloads_cover(shapes[0], described)):
                mismatched.append((where, described, shapes))
            continue
        # Defaults the stub shows are the parser's own.
        try:
            sig = inspect.signature(live)
        except (TypeError, ValueError):
            continue
        a = fns[0].args
        positional = a.posonlyargs + a.args
        shown = dict(zip([p.arg for p in positional[len(positional) - len(a.defaults):]], a.defaults))
        shown.update({p.arg: d for p, d in zip(a.kwonlyargs, a.kw_defaults) if d is not None})
        for pname, node in shown.items():
            if not (isinstance(node, ast.Constant) and node.value is Ellipsis):
                assert ast.literal_eval(node) == sig.parameters[pname].default, (where, pname)
    assert mismatched == []
    assert checked > 1000


# (class or None, member, decorator or None, the stub's line): what declared types become.
STUB_LINES = [
    # an awaitable method, with the defaults the parser has
    ("Memory", "search", None,
     "def search(self, query: str, limit: int = 5, metadata_filter: object = None) -> Awaitable[list[MemoryResult]]:"),
    # a member named like a built-in type hides it inside its class
    ("StateValue", "bytes", "staticmethod", "def bytes(data: builtins.bytes) -> StateValue:"),
    # a path parameter; a path read back
    ("PromptRegistry", "from_file", "staticmethod",
     "def from_file(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> PromptRegistry:"),
    ("ImageSource", "path", "property", "def path(self) -> pathlib.Path | None:"),
    # sequences handed back as lists, nested; pairs as tuples
    ("EmbeddingResponse", "embeddings", "property", "def embeddings(self) -> list[list[float]]:"),
    ("BatchResult", "responses", "property", "def responses(self) -> list[CompletionResponse | None]:"),
    ("SessionRefRegistry", "remote_entries", None,
     "def remote_entries(self) -> list[tuple[RegistryKey, RemoteRefDescriptor]]:"),
    # a module function, and constants and an alias read from the live module
    (None, "estimate_tokens", None, "def estimate_tokens(text: str, context_size: int = 128000) -> int:"),
    (None, "PROVIDER_ENV_VARS", None, "PROVIDER_ENV_VARS: list[tuple[str, str]]"),
    (None, "MediaSource", None, "MediaSource: TypeAlias = ImageSource"),
]


@needs_stub
@pytest.mark.parametrize("owner, member, decorator, expected", STUB_LINES)
def test_declared_types_become_the_stub_text(stub, owner, member, decorator, expected):
    lines = STUB.read_text(encoding="utf-8").splitlines()
    body = stub.body
    if owner is not None:
        body = next(n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == owner).body
    found = []
    for node in body:
        name = node.name if isinstance(node, ast.FunctionDef) else getattr(getattr(node, "target", None), "id", None)
        if name == member and (decorator is None or decorator in decorators(node)):
            found.append(lines[node.lineno - 1].strip().removesuffix(" ..."))
    assert found[:1] == [expected]


@needs_stub
def test_classes_python_may_not_subclass_are_final(stub_names):
    assert "final" in decorators(stub_names["ChatMessage"])
    assert "final" not in decorators(stub_names["Event"])
    assert [ast.unparse(b) for b in stub_names["StartEvent"].bases] == ["Event"]
    # Exceptions under their module names, with their bases' module names.
    assert [ast.unparse(b) for b in stub_names["AuthError"].bases] == ["VornexError"]
    assert [ast.unparse(b) for b in stub_names["VornexError"].bases] == ["Exception"]


def load_writer():
    path = Path(__file__).resolve().parents[2] / "src" / "py" / "write_stubs.py"
    # The writer is a build script, not a package: run its source in a module of its own.
    writer = types.ModuleType("write_stubs")
    writer.__file__ = str(path)
    sys.modules["write_stubs"] = writer
    exec(compile(path.read_text(encoding="utf-8"), str(path), "exec"), writer.__dict__)
    return writer


@pytest.mark.parametrize(
    "text, message",
    [
        ("def f(a: NoSuchType) -> int", "the type 'NoSuchType' is not defined in the stub"),
        ("def f(a: std::vector<int>) -> int", "cannot read the signature"),
        ("def f(a: numpy.ndarray) -> int", "is from a module the stub does not import"),
        ("def f(a: int)", "has no result type"),
    ],
)
def test_the_writer_stops_at_a_type_text_the_stub_cannot_resolve(text, message):
    write_stubs = load_writer()
    writer = write_stubs.Writer(vornex, {}, {})
    with pytest.raises(write_stubs.StubError, match=re.escape(message)):
        writer.parse_signature(text, "f", "Probe.f")
        writer.check_names()


@pytest.fixture(scope="session")
def mypy_report(tmp_path_factory):
    """One `mypy --strict` run over both samples against the built stubs: [(file, line, code)].
    The stub is found through MYPYPATH, not as an installed package, so that errors in the stub
    itself are reported too."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if str(MODULE_DIR) not in site.getsitepackages() + [site.getusersitepackages()]:
        env["MYPYPATH"] = str(MODULE_DIR)
    cache = tmp_path_factory.mktemp("mypy-cache")
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--show-error-codes", "--no-error-summary",
         "--cache-dir", str(cache), str(SAMPLES / "uses_module.py"), str(SAMPLES / "misuses_module.py")],
        capture_output=True, text=True, env=env, cwd=cache, timeout=600,
    )
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    errors = []
    for line in proc.stdout.splitlines():
        m = re.match(r"(.+?):(\d+): error: .*\[([\w-]+)\]$", line)
        if m:
            errors.append((Path(m.group(1)).name, int(m.group(2)), m.group(3)))
        else:
            assert ": note: " in line, line
    return errors, proc.stdout


@needs_stub
def test_mypy_strict_accepts_the_stubs_and_a_program_using_them(mypy_report):
    errors, text = mypy_report
    assert [e for e in errors if e[0] != "misuses_module.py"] == [], text


@needs_stub
def test_mypy_strict_reports_arguments_of_the_wrong_type(mypy_report):
    errors, text = mypy_report
    expected = []
    lines = (SAMPLES / "misuses_module.py").read_text().splitlines()
    for number, line in enumerate(lines, start=1):
        if m := re.search(r"# error: ([\w-]+)$", line):
            expected.append(("misuses_module.py", number, m.group(1)))
    assert len(expected) == 10
    assert sorted(e for e in errors if e[0] == "misuses_module.py") == expected, text
