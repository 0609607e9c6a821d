"""Every function and method of the module tells its signature to `inspect.signature`, and its
`__doc__` is the declared docstring alone, without the interpreter's raw text-signature header
("name($self, a)\\n--\\n\\n") that `help()` would otherwise show as a second signature."""

import ctypes
import inspect
import pydoc

import pytest

import vornex as v


def module_classes():
    fetch = ctypes.PyDLL(v.__file__).vornex_stub_records
    fetch.restype = ctypes.py_object
    classes = {cls.__name__: cls for cls in fetch()["classes"].values()}
    for name in dir(v):
        value = getattr(v, name)
        if isinstance(value, type):
            classes[value.__name__] = value
    return {name: cls for name, cls in classes.items() if not issubclass(cls, BaseException)}


def callables():
    """(where, object) of every public function, method and static method of the module."""
    out = []
    for name in dir(v):
        value = getattr(v, name)
        if callable(value) and not isinstance(value, type) and not name.startswith("_"):
            out.append((name, value))
    for cls_name, cls in sorted(module_classes().items()):
        for name, raw in vars(cls).items():
            if name.startswith("_") or isinstance(raw, (property, type)):
                continue
            value = getattr(cls, name)
            if callable(value):
                out.append((f"{cls_name}.{name}", value))
    return out


CALLABLES = callables()


CLASSES = sorted(module_classes().items())


def test_the_walk_sees_the_whole_module():
    assert len(CALLABLES) > 600 and len(CLASSES) > 200


@pytest.mark.parametrize("where, fn", CALLABLES, ids=[w for w, _ in CALLABLES])
def test_signature_and_docstring(where, fn):
    inspect.signature(fn)
    assert "\n--\n\n" not in (fn.__doc__ or "")


@pytest.mark.parametrize("where, fn", CALLABLES, ids=[w for w, _ in CALLABLES])
def test_help_shows_the_docstring(where, fn):
    # `help()` reads a docstring past the object's own attribute lookup, so a docstring given
    # only through that lookup never reaches the reader.
    declared = inspect.getdoc(fn) or ""
    assert pydoc.getdoc(fn) == declared
    page = pydoc.render_doc(fn, renderer=pydoc.plaintext)
    assert str(inspect.signature(fn)) in page
    if declared:
        assert declared.splitlines()[0] in page


# Methods that only a wrapper of the glue used to document, and the two calls whose docstrings
# only `AnthropicProvider` gives.
DOCUMENTED = [
    ("Workflow.run", "Execute the workflow"),
    ("Workflow.resume", None),
    ("Workflow.resume_with_session_refs", None),
    ("Workflow.resume_from_checkpoint", None),
    ("Workflow.builder", None),
    ("WorkflowBuilder.step", None),
    ("WorkflowBuilder.build", None),
    ("PipelineBuilder.stage", None),
    ("PipelineBuilder.build", None),
    ("Pipeline.start", None),
    ("PromptRegistry.render", "Render the latest version of the named template."),
    ("AnthropicProvider.complete", "Perform a chat completion.\n\nArgs:\n    messages: A list of ChatMessage objects."),
    ("AnthropicProvider.stream", "Stream a chat completion as an async iterator.\n\nArgs:"),
]


@pytest.mark.parametrize("where, begins", DOCUMENTED, ids=[w for w, _ in DOCUMENTED])
def test_help_of_a_method_shows_its_docstring(where, begins):
    fn = dict(CALLABLES)[where]
    shown = pydoc.getdoc(fn)
    assert shown
    if begins is not None:
        assert shown.startswith(begins)
    assert shown.splitlines()[0] in pydoc.render_doc(fn, renderer=pydoc.plaintext)


@pytest.mark.parametrize("name, cls", CLASSES, ids=[name for name, _ in CLASSES])
def test_a_class_that_can_be_called_tells_its_signature(name, cls):
    assert "\n--\n\n" not in (cls.__doc__ or "")
    try:
        inspect.signature(cls)
    except ValueError:
        # Only a class without a constructor has none.
        with pytest.raises(TypeError, match=rf"^(cannot create '{name}' instances|vornex\.{name}: no constructor defined!)$"):
            cls()


# (callable, its signature, how its docstring begins)
EXACT = [
    (lambda: v.step, "(func=None, *, accepts=None, emits=None, max_concurrency=0)", "Declare a workflow step"),
    (lambda: v.RedbCheckpointStore.save, "(self, /, checkpoint)",
     "Persist a checkpoint, overwriting any existing entry with the same ``run_id``."),
    (lambda: v.CheckpointStore.save, "(self, /, _checkpoint)",
     "Persist a checkpoint, overwriting any existing entry with the same ``run_id``."),
    (lambda: v.PipelineSnapshot.to_json, "(self, /)", "Serialize the snapshot to a JSON string."),
    (lambda: v.PipelineState.get, "(self, /, key)",
     "Get a value from the shared key/value store. Returns `None` if not set."),
    (lambda: v.ContentStore.put, "(self, /, body, *, kind=None, mime_type=None, display_name=None, byte_size=None)",
     None),
    (lambda: v.ContentStore.resolve, "(self, /, handle)", None),
    (lambda: v.PromptTemplate.render, "(self, /, **variables)", "Render the template with the given keyword arguments."),
    (lambda: v.PromptRegistry.render, "(self, name, /, **variables)", "Render the latest version of the named template."),
    (lambda: v.PromptRegistry().render, "(name, /, **variables)", "Render the latest version of the named template."),
    (lambda: v.Transcription, "(*_args, **_kwargs)", "An audio transcription provider."),
    (lambda: v.CustomProvider, "(provider_id, protocol=None)", None),
    (lambda: v.VornexState, "(**_kwargs)", "Base class for typed workflow state objects."),
]


@pytest.mark.parametrize("get, signature, doc", EXACT, ids=[s for _, s, _ in EXACT])
def test_the_declared_signature_and_docstring(get, signature, doc):
    fn = get()
    assert str(inspect.signature(fn)) == signature
    if doc is not None:
        assert fn.__doc__.startswith(doc)
