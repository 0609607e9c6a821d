"""Writes the type stubs of the freshly built module: `vornex/__init__.pyi` and `vornex/py.typed`.

    python write_stubs.py MODULE_DIR OUT_DIR

Imports `vornex` from MODULE_DIR and describes what it holds, so the stubs cannot drift from it.
Types come from the declarations themselves: the stub entries that the binding layer records for
every method, static method, constructor, getter, setter and module function it declares (read
through the module's exported `vornex_stub_records`), and the binding library's own signature
(`__nb_signature__`) for members declared on it directly. Everything else (classes, bases,
docstrings, enumeration members, constants, exceptions, aliases) is read from the live objects.

Fails, writing nothing, when a stub would name a type that neither the stub defines nor a module
it imports, so that a declaration with a broken type text stops the build.
"""

import ast
import builtins
import ctypes
import importlib
import inspect
import re
import sys
import types
from pathlib import Path

# Names the stub imports for the type texts of the declarations (bare `Sequence`, `Any`, ...).
FROM_IMPORTS = {
    "collections.abc": ["AsyncIterator", "Awaitable", "Callable", "Iterator", "Mapping", "Sequence"],
    "typing": ["Any", "ClassVar", "TypeAlias", "TypeVar", "final", "overload"],
}
# Type variables the declarations' type texts may use (a decorator that gives back what it takes).
TYPE_VARS = {"_F": 'TypeVar("_F", bound=Callable[..., Any])'}
# Modules that a dotted type text may name (`os.PathLike`, `pathlib.Path`, `typing.Any`).
MODULE_IMPORTS = ["builtins", "collections.abc", "os", "pathlib", "types", "typing"]

# Bare generic types as a strict checker wants them: with their parameters.
BARE_GENERICS = {
    "list": "list[Any]", "dict": "dict[Any, Any]", "set": "set[Any]", "frozenset": "frozenset[Any]",
    "tuple": "tuple[Any, ...]", "type": "type[Any]", "Sequence": "Sequence[Any]",
    "Mapping": "Mapping[Any, Any]", "Callable": "Callable[..., Any]", "Awaitable": "Awaitable[Any]",
    "Iterator": "Iterator[Any]", "AsyncIterator": "AsyncIterator[Any]",
}

# Class members that every class has or that a stub does not describe.
SKIPPED_MEMBERS = {
    "__module__", "__doc__", "__dict__", "__weakref__", "__new__", "__init_subclass__",
    "__nb_signature__", "__text_signature__", "__qualname__", "__slots__",
}

INDENT = "    "
PY_TPFLAGS_BASETYPE = 1 << 10


class StubError(Exception):
    pass


def load_records(module):
    """The stub records the module carries: {(owner, name, kind): text} and the named classes."""
    library = ctypes.PyDLL(module.__file__)
    fetch = library.vornex_stub_records
    fetch.restype = ctypes.py_object
    records = fetch()
    entries = {}
    for owner, name, kind, text in records["entries"]:
        entries[(owner, name, kind)] = text
    return entries, dict(records["classes"])


def docstring(text, depth):
    """A docstring statement at `depth`, or nothing for an empty doc."""
    if not text:
        return []
    # A doc that still opens with the interpreter's text signature ("name($self, a)\n--\n\n").
    text = re.sub(r"^\w+\(.*\)\n--\n\n", "", text)
    if not text.strip():
        return []
    text = inspect.cleandoc(text).replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if text.endswith('"'):
        text = text[:-1] + '\\"'
    lines = text.split("\n")
    pad = INDENT * depth
    if len(lines) == 1:
        return [f'{pad}"""{lines[0]}"""']
    return [f'{pad}"""{lines[0]}'] + [(pad + line) if line else "" for line in lines[1:]] + [f'{pad}"""']


class Writer:
    def __init__(self, module, entries, classes):
        self.module = module
        self.entries = entries
        self.lines = []
        # The name a stub gives each class: its module attribute, else its registered name.
        self.class_names = {}
        for name in module.__all__:
            value = getattr(module, name)
            if isinstance(value, type) and value not in self.class_names and value.__name__ == name:
                self.class_names[value] = name
        for name in module.__all__:
            value = getattr(module, name)
            if isinstance(value, type) and value not in self.class_names:
                self.class_names[value] = name
        self.hidden = [cls for name, cls in sorted(classes.items()) if cls not in self.class_names]
        for cls in self.hidden:
            self.class_names[cls] = cls.__name__
        self.defined = set(self.class_names.values()) | set(module.__all__) | set(TYPE_VARS)
        self.used_names = {}  # name in a type text -> where it was first used
        self.scope = set()  # the member names of the class being written, which hide outer names

    # --- type texts -----------------------------------------------------------------------

    def check_annotation(self, node, where):
        """Notes the names an annotation uses and removes this module's own qualifier."""

        class Qualifier(ast.NodeTransformer):
            def visit_Attribute(inner, n):
                if isinstance(n.value, ast.Name) and n.value.id == "vornex":
                    return ast.copy_location(ast.Name(n.attr, ast.Load()), n)
                return inner.generic_visit(n)

        class Parameters(ast.NodeTransformer):
            def visit_Subscript(inner, n):
                n.slice = inner.visit(n.slice)
                return n  # the subscripted name itself has its parameters

            def visit_Name(inner, n):
                if n.id in BARE_GENERICS:
                    n = ast.copy_location(ast.parse(BARE_GENERICS[n.id], mode="eval").body, n)
                    return inner.visit(n)
                if n.id in self.scope:
                    # A member named like a type (`StateValue.bytes`) hides it inside the class.
                    if not hasattr(builtins, n.id):
                        raise StubError(f"{where}: the type '{n.id}' is hidden by a member of the same name")
                    return ast.copy_location(ast.Attribute(ast.Name("builtins", ast.Load()), n.id, ast.Load()), n)
                return n

        node = Parameters().visit(Qualifier().visit(node))
        for n in ast.walk(node):
            if isinstance(n, ast.Attribute):
                dotted = ast.unparse(n)
                top = dotted.split(".")[0]
                if not any(dotted == m or dotted.startswith(m + ".") for m in MODULE_IMPORTS):
                    raise StubError(f"{where}: the type '{dotted}' is from a module the stub does not import ({top})")
            elif isinstance(n, ast.Name):
                self.used_names.setdefault(n.id, where)
        return node

    def parse_signature(self, text, name, where, defaults=()):
        """A `def` from a signature text, with checked types and defaults a stub can hold."""
        text = re.sub(r"^def \(", f"def {name}(", text.strip())

        def substitute(match):
            index = int(match.group(2))
            value = defaults[index] if index < len(defaults) else ...
            if match.group(1) == "=" and isinstance(value, str):
                return value
            return literal_text(value)

        text = re.sub(r"\\(=?)(\d+)", substitute, text)
        try:
            tree = ast.parse(text + ": ...")
        except SyntaxError as e:
            raise StubError(f"{where}: cannot read the signature {text!r}: {e}") from None
        fn = tree.body[0]
        if not isinstance(fn, ast.FunctionDef):
            raise StubError(f"{where}: not a function signature: {text!r}")
        fn.name = name
        args = fn.args
        params = args.posonlyargs + args.args + args.kwonlyargs
        for p in params + [a for a in (args.vararg, args.kwarg) if a is not None]:
            if p.annotation is None:
                # What the argument parser takes unchecked, and the variadic parameters.
                if p.arg not in ("self", "cls") or p is args.vararg or p is args.kwarg:
                    p.annotation = ast.Name("Any", ast.Load())
            if p.annotation is not None:
                p.annotation = self.check_annotation(p.annotation, where)
        if params and params[0].arg == "self":
            params[0].annotation = None
        args.defaults = [stub_default(d) for d in args.defaults]
        args.kw_defaults = [None if d is None else stub_default(d) for d in args.kw_defaults]
        if fn.returns is None:
            raise StubError(f"{where}: the signature {text!r} has no result type")
        fn.returns = self.check_annotation(result_annotation(fn.returns), where)
        return fn

    def type_text(self, text, where):
        try:
            node = ast.parse(text, mode="eval").body
        except SyntaxError as e:
            raise StubError(f"{where}: cannot read the type {text!r}: {e}") from None
        return ast.unparse(self.check_annotation(node, where))

    # --- output -----------------------------------------------------------------------------

    def emit(self, depth, line=""):
        self.lines.append((INDENT * depth + line) if line else "")

    def emit_def(self, fn, depth, doc, decorators=()):
        for d in decorators:
            self.emit(depth, "@" + d)
        head = f"def {fn.name}({parameters_text(fn.args)}) -> {ast.unparse(fn.returns)}:"
        body = docstring(doc, depth + 1)
        if body:
            self.emit(depth, head)
            self.lines.extend(body)
        else:
            self.emit(depth, head + " ...")

    def nb_signatures(self, obj):
        """The binding library's own signatures of a function it made: [(text, doc, defaults)]."""
        for candidate in (obj, getattr(obj, "__self__", None)):
            sigs = getattr(candidate, "__nb_signature__", None)
            if isinstance(sigs, tuple) and sigs:
                return sigs
        return None

    def doc_of(self, obj):
        """The docstring a declaration gave: the binding library's own functions show their
        signature in `__doc__`, so theirs is read from the signature record."""
        sigs = self.nb_signatures(obj)
        if sigs is not None:
            return sigs[0][1]
        return getattr(obj, "__doc__", None)

    def put_callable(self, owner, name, obj, depth, kind):
        """A function, method or static method: its recorded entry, else the library's own."""
        where = f"{owner}.{name}" if owner else name
        doc = self.doc_of(obj)
        decorators = ["staticmethod"] if kind == "staticmethod" else []
        recorded = self.entries.get((owner, name, kind))
        if recorded is None and name == "__init__":
            recorded = self.entries.get((owner, name, "constructor"))
        if recorded is not None:
            # Several signatures, one a line, are the overloads of one parser (a decorator used
            # bare or with options).
            texts = [line for line in recorded.split("\n") if line.strip()]
            overload = ["overload"] if len(texts) > 1 else []
            for text in texts:
                self.emit_def(self.parse_signature(text, name, where), depth, doc, overload + decorators)
            return
        sigs = self.nb_signatures(obj)
        if sigs is None:
            # A function written against the interpreter's own interface: it takes any arguments
            # and checks them itself.
            receiver = "self, " if kind == "method" else ""
            result = "None" if name == "__init__" else "Any"
            fn = self.parse_signature(f"def {name}({receiver}*args: Any, **kwargs: Any) -> {result}", name, where)
            self.emit_def(fn, depth, doc, decorators)
            return
        for text, nb_doc, defaults in sigs:
            fn = self.parse_signature(text, name, where, defaults or ())
            if kind != "staticmethod" and depth > 0 and not (fn.args.posonlyargs + fn.args.args):
                decorators = ["staticmethod"]
            self.emit_def(fn, depth, nb_doc, (["overload"] if len(sigs) > 1 else []) + decorators)

    def put_property(self, owner, name, prop, depth):
        where = f"{owner}.{name}"
        getter = self.entries.get((owner, name, "getter"))
        if getter is None:
            sigs = self.nb_signatures(prop.fget)
            if sigs is None:
                raise StubError(f"{where}: a property without a signature")
            getter = ast.unparse(self.parse_signature(sigs[0][0], name, where).returns)
        self.emit(depth, "@property")
        doc = self.doc_of(prop.fget) if self.nb_signatures(prop.fget) else prop.__doc__
        self.emit_def(self.parse_signature(f"def {name}(self) -> {getter}", name, where), depth, doc)
        if prop.fset is None:
            return
        setter = self.entries.get((owner, name, "setter"))
        if setter is None:
            sigs = self.nb_signatures(prop.fset)
            if sigs is None:
                raise StubError(f"{where}: a property setter without a signature")
            fn = self.parse_signature(sigs[0][0], name, where)
            value = (fn.args.posonlyargs + fn.args.args)[1]
            setter = ast.unparse(value.annotation)
        self.emit(depth, f"@{name}.setter")
        self.emit_def(self.parse_signature(f"def {name}(self, value: {setter}) -> None", name, where), depth, None)

    def class_header(self, cls, name):
        bases = [b for b in cls.__bases__ if b is not object]
        names = []
        for base in bases:
            if base in self.class_names:
                names.append(self.class_names[base])
            elif base.__module__ == "builtins":
                names.append(base.__name__)
            else:
                raise StubError(f"{name}: the base class {base.__module__}.{base.__qualname__} is not in the stub")
        return f"class {name}({', '.join(names)}):" if names else f"class {name}:"

    def put_class(self, cls, name):
        if not cls.__flags__ & PY_TPFLAGS_BASETYPE:
            self.emit(0, "@final")
        self.emit(0, self.class_header(cls, name))
        start = len(self.lines)
        self.lines.extend(docstring(cls.__doc__, 1))
        self.scope = set(cls.__dict__)
        for member, value in cls.__dict__.items():
            self.put_member(cls, name, member, value)
        self.scope = set()
        if len(self.lines) == start:
            self.emit(1, "pass")
        self.emit(0)

    def put_member(self, cls, owner, member, value):
        if member in SKIPPED_MEMBERS:
            return
        if isinstance(value, property):
            self.put_property(owner, member, value, 1)
        elif isinstance(value, staticmethod):
            self.put_callable(owner, member, value.__func__, 1, "staticmethod")
        elif isinstance(value, (classmethod, types.WrapperDescriptorType)):
            return  # slots inherited from object and the subclass hook
        elif type(value).__name__ == "_static_method":
            self.put_callable(owner, member, value, 1, "staticmethod")
        elif callable(value) and not isinstance(value, type):
            self.put_callable(owner, member, value, 1, "method")
        elif value is None and member == "__hash__":
            self.emit(1, "__hash__: ClassVar[None]  # type: ignore[assignment]")
        elif isinstance(value, type) and value in self.class_names:
            self.emit(1, f"{member}: ClassVar[type[{self.class_names[value]}]]")
        elif type(value) in self.class_names:
            self.emit(1, f"{member}: ClassVar[{self.class_names[type(value)]}]")
        else:
            self.emit(1, f"{member}: ClassVar[{self.type_text(value_type(value), f'{owner}.{member}')}]")

    def put_exception(self, cls, name):
        base = cls.__bases__[0]
        base_name = self.class_names.get(base, base.__name__)
        self.emit(0, f"class {name}({base_name}):")
        lines = docstring(cls.__doc__, 1)
        self.lines.extend(lines or [INDENT + "pass"])
        self.emit(0)

    def write(self):
        self.lines.extend(docstring(self.module.__doc__, 0))
        header_at = len(self.lines)
        self.emit(0)
        self.emit(0, "__all__ = [")
        for name in self.module.__all__:
            self.emit(1, f"{name!r},")
        self.emit(0, "]")
        self.emit(0)
        for name in self.module.__all__:
            value = getattr(self.module, name)
            if isinstance(value, type):
                if self.class_names[value] != name:
                    self.emit(0, f"{name}: TypeAlias = {self.class_names[value]}")
                    self.emit(0)
                elif issubclass(value, BaseException):
                    self.put_exception(value, name)
                else:
                    self.put_class(value, name)
            elif callable(value):
                self.put_callable("", name, value, 0, "function")
                self.emit(0)
            else:
                self.emit(0, f"{name}: {self.type_text(value_type(value), name)}")
                self.emit(0)
        for cls in self.hidden:
            self.put_class(cls, self.class_names[cls])
        self.check_names()
        imports = [""] + [f"import {m}" for m in MODULE_IMPORTS]
        imports += [f"from {m} import {', '.join(names)}" for m, names in FROM_IMPORTS.items()]
        imports += [""] + [f"{name} = {value}" for name, value in TYPE_VARS.items()]
        self.lines[header_at:header_at] = imports
        return "\n".join(self.lines).rstrip("\n") + "\n"

    def check_names(self):
        imported = {n for names in FROM_IMPORTS.values() for n in names}
        imported |= {m.split(".")[0] for m in MODULE_IMPORTS}
        clash = sorted(imported & self.defined)
        if clash:
            raise StubError(f"the module defines names the stub imports: {clash}")
        for name, where in self.used_names.items():
            if name not in self.defined and name not in imported and not hasattr(builtins, name):
                raise StubError(f"{where}: the type '{name}' is not defined in the stub")


def parameters_text(args):
    """The parameter list of a `def`, as a stub writes it: "a: T, b: U = 0, *, c: V"."""

    def one(arg, default=None, prefix=""):
        text = prefix + arg.arg
        if arg.annotation is not None:
            text += ": " + ast.unparse(arg.annotation)
        if default is not None:
            text += (" = " if arg.annotation is not None else "=") + ast.unparse(default)
        return text

    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    out = [one(a, d) for a, d in zip(positional, defaults)]
    if args.posonlyargs:
        out.insert(len(args.posonlyargs), "/")
    if args.vararg is not None:
        out.append(one(args.vararg, prefix="*"))
    elif args.kwonlyargs:
        out.append("*")
    out += [one(a, d) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg is not None:
        out.append(one(args.kwarg, prefix="**"))
    return ", ".join(out)


def result_annotation(node):
    """A result the binding knows only as "some object" reads `Any`: `object` there means the
    type is not declared, not that callers must narrow it before use."""
    if isinstance(node, ast.Name) and node.id == "object":
        return ast.Name("Any", ast.Load())
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        left, right = result_annotation(node.left), result_annotation(node.right)
        for side in (left, right):
            if isinstance(side, ast.Name) and side.id == "Any":
                return side
        return ast.BinOp(left, ast.BitOr(), right)
    return node


def literal_text(value):
    """The source text of a default the stub can show, else `...`."""
    text = repr(value)
    try:
        ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return "..."
    return text


def stub_default(node):
    """A default as the stub writes it: a literal as it is, anything else as `...`."""
    try:
        ast.literal_eval(node)
        return node
    except (ValueError, SyntaxError, TypeError):
        return ast.Constant(...)


def value_type(value):
    """The type text of a constant's value."""
    if value is None:
        return "None"
    if isinstance(value, (bool, int, float, str, bytes)):
        return type(value).__name__
    if isinstance(value, tuple):
        return "tuple[" + ", ".join(value_type(v) for v in value) + "]" if value else "tuple[()]"
    if isinstance(value, (list, set, frozenset)):
        kinds = sorted({value_type(v) for v in value})
        inner = " | ".join(kinds) if kinds else "Any"
        return f"{type(value).__name__}[{inner}]"
    if isinstance(value, dict):
        keys = sorted({value_type(k) for k in value}) or ["Any"]
        values = sorted({value_type(v) for v in value.values()}) or ["Any"]
        return f"dict[{' | '.join(keys)}, {' | '.join(values)}]"
    return type(value).__name__


def main(argv):
    if len(argv) != 3:
        sys.exit(f"usage: {argv[0]} MODULE_DIR OUT_DIR")
    module_dir, out_dir = Path(argv[1]).resolve(), Path(argv[2])
    sys.path.insert(0, str(module_dir))
    module = importlib.import_module("vornex")
    if Path(module.__file__).resolve().parent != module_dir:
        sys.exit(f"write_stubs: imported {module.__file__}, not the module in {module_dir}")
    entries, classes = load_records(module)
    try:
        text = Writer(module, entries, classes).write()
    except StubError as e:
        sys.exit(f"write_stubs: {e}")
    target = out_dir / "vornex"
    target.mkdir(parents=True, exist_ok=True)
    # A partial stub must never look complete: write beside, then rename over.
    temporary = target / "__init__.pyi.tmp"
    temporary.write_text(text, encoding="utf-8")
    temporary.replace(target / "__init__.pyi")
    (target / "py.typed").write_text("", encoding="utf-8")


if __name__ == "__main__":
    main(sys.argv)
