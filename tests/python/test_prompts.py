"""Prompt templates, registries and prompt files from Python."""

import json

import pytest

import vornex
from vornex import ChatMessage, PromptError, PromptFile, PromptRegistry, PromptTemplate, TemplateRole


def test_template_defaults_properties_and_repr():
    t = PromptTemplate("Hello {{name}}!")
    assert (t.name, t.version, t.description, t.template, t.variables) == ("unnamed", "1.0", None, "Hello {{name}}!", ["name"])
    assert t.role is TemplateRole.User
    assert repr(t) == "PromptTemplate(name='unnamed', role='user', version='1.0')"
    s = PromptTemplate("{{b}} {{a}} {{b}}", role=TemplateRole.System, name="n", description="d", version="2")
    assert (s.name, s.version, s.description, s.variables) == ("n", "2", "d", ["a", "b"])
    assert repr(s) == "PromptTemplate(name='n', role='system', version='2')"
    with pytest.raises(AttributeError):
        t.name = "x"
    with pytest.raises(TypeError):
        class Sub(PromptTemplate):  # noqa: F811
            pass
    assert PromptTemplate.__text_signature__ == "(template, *, role=None, name=None, description=None, version=None)"


@pytest.mark.parametrize("args, kwargs", [
    (("x",), {"role": 1}),
    (("x", TemplateRole.User), {}),  # role is keyword-only
    ((3,), {}),
    ((), {}),
    (("x",), {"name": 3}),
    (("x",), {"colour": "red"}),
])
def test_template_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        PromptTemplate(*args, **kwargs)


@pytest.mark.parametrize("text, values, expected", [
    ("Hello {{name}}!", {"name": "world"}, "Hello world!"),
    ("{{b}} {{a}} {{b}}", {"a": "1", "b": "2"}, "2 1 2"),
    ("{{ name }}", {}, "{{ name }}"),
    ("{{{a}}}", {"a": "v"}, "{v}"),
    ("", {}, ""),
    ("[{{a}}]", {"a": ""}, "[]"),
    ("{{a}}", {"a": "x", "extra": "y"}, "x"),
    ("{{a}} {{b}}", {"a": "1", "b": "{{a}}"}, "1 {{a}}"),
    # values are never expanded again, whichever placeholder they hold
    ("{{a}} {{b}}", {"a": "{{b}}", "b": "x"}, "{{b}} x"),
    ("{{q}}", {"q": "{{secret}}", "secret": "s"}, "{{secret}}"),
])
def test_render_table(text, values, expected):
    m = PromptTemplate(text).render(**values)
    assert isinstance(m, ChatMessage)
    assert (m.role, m.content) == ("user", expected)


def test_render_roles_and_errors():
    assert PromptTemplate("x", role=TemplateRole.System).render().role == "system"
    assert PromptTemplate("x", role=TemplateRole.Assistant).render().role == "assistant"
    with pytest.raises(PromptError, match=r"^missing variable 'y' in template 'unnamed'$"):
        PromptTemplate("{{z}} {{y}}").render()
    assert vornex.PromptError is vornex.PromptError and issubclass(PromptError, vornex.VornexError)
    with pytest.raises(TypeError, match=r"^variable 'count' must be a string, got int$"):
        PromptTemplate("{{count}}").render(count=3)
    for bad in (None, 1.5, b"x", ["x"]):
        with pytest.raises(TypeError, match="must be a string"):
            PromptTemplate("{{v}}").render(v=bad)

    class S(str):
        pass
    assert PromptTemplate("{{count}}").render(count=S("3")).content == "3"


def test_template_role_members():
    assert [int(r) for r in (TemplateRole.System, TemplateRole.User, TemplateRole.Assistant)] == [0, 1, 2]
    assert repr(TemplateRole.Assistant) == str(TemplateRole.Assistant) == "TemplateRole.Assistant"
    assert TemplateRole.User == 1 and TemplateRole.User == True and TemplateRole.System == 0  # noqa: E712
    assert TemplateRole.User != TemplateRole.System and TemplateRole.User != "user"
    with pytest.raises(TypeError):
        hash(TemplateRole.User)
    with pytest.raises(TypeError):
        TemplateRole.User < TemplateRole.Assistant
    with pytest.raises(TypeError):
        TemplateRole()


def test_registry_register_get_list_render():
    reg = PromptRegistry()
    assert reg.list() == [] and repr(reg) == "PromptRegistry(templates=0)"
    b = PromptTemplate("Hi {{who}}", name="b")
    reg.register("a", b)
    assert b.name == "b"
    assert reg.get("a").name == "a" and reg.get("b") is None
    assert reg.get("a") is not reg.get("a")
    for v in ("1.0", "2.0", "1.5"):
        reg.register("v", PromptTemplate("v" + v, version=v))
    reg.register("v", PromptTemplate("replaced", version="1.5"))
    reg.register("B", PromptTemplate("x", version="1.10"))
    reg.register("B", PromptTemplate("y", version="1.9"))
    assert reg.list() == ["B", "a", "v"]
    assert repr(reg) == "PromptRegistry(templates=3)"  # names, not versions
    assert reg.get("v").version == "2.0" and reg.get("B").template == "y"
    assert reg.render("a", who="w").content == "Hi w"
    assert reg.render("B").content == "y"
    reg.register("greet", PromptTemplate("Hello {{name}}"))
    # the template name is positional-only: a variable called name is a variable
    assert reg.render("greet", name="world").content == "Hello world"
    assert reg.get("greet").render(name="world").content == "Hello world"
    with pytest.raises(TypeError, match="variable 'x' must be a string"):
        reg.render("nope", x=1)
    with pytest.raises(PromptError, match=r"^prompt 'nope' not found$"):
        reg.render("nope")
    with pytest.raises(PromptError, match="missing variable 'who' in template 'a'"):
        reg.render("a")
    with pytest.raises(TypeError):
        reg.register("a", "not a template")


def sample_registry():
    reg = PromptRegistry()
    reg.register("b", PromptTemplate("b text"))
    reg.register("a", PromptTemplate('Hi "{{who}}"\n\tü', role=TemplateRole.System, description="null", version="2.0"))
    reg.register("a", PromptTemplate("", role=TemplateRole.Assistant, version="1.0"))
    reg.register("yes", PromptTemplate("yes", description="", version="1.10"))
    return reg


def fields(reg):
    return [(n, t.version, int(t.role), t.template, t.description, t.variables)
            for n in reg.list() for t in [reg.get(n)]]


@pytest.mark.parametrize("suffix", ["yaml", "yml", "json"])
def test_files_round_trip(tmp_path, suffix):
    path = tmp_path / f"prompts.{suffix}"
    reg = sample_registry()
    assert reg.to_file(path) is None
    back = PromptRegistry.from_file(str(path))
    assert fields(back) == fields(reg)
    assert [p.name for p in tmp_path.iterdir()] == [path.name]


def test_json_file_layout(tmp_path):
    reg = PromptRegistry()
    reg.register("b", PromptTemplate("t"))
    reg.register("a", PromptTemplate("t", version="2.0"))
    reg.register("a", PromptTemplate("t", version="1.0"))
    reg.to_file(tmp_path / "o.json")
    text = (tmp_path / "o.json").read_text()
    data = json.loads(text)
    assert [(p["name"], p["version"]) for p in data["prompts"]] == [("a", "1.0"), ("a", "2.0"), ("b", "1.0")]
    assert list(data["prompts"][0]) == ["name", "version", "role", "template", "description", "metadata"]
    assert not text.endswith("\n")
    PromptRegistry().to_file(tmp_path / "e.json")
    assert (tmp_path / "e.json").read_text() == '{\n  "prompts": []\n}'


def test_file_metadata_survives_get_and_save(tmp_path):
    (tmp_path / "in.yaml").write_text(
        "prompts:\n  - name: a\n    role: user\n    template: t\n    version: 1.0\n    metadata: {owner: me}\n")
    reg = PromptRegistry.from_file(tmp_path / "in.yaml")
    assert reg.get("a").version == "1.0"
    reg.register("copy", reg.get("a"))
    reg.to_file(tmp_path / "out.json")
    data = json.loads((tmp_path / "out.json").read_text())
    assert [p["metadata"] for p in data["prompts"]] == [{"owner": "me"}, {"owner": "me"}]


@pytest.mark.parametrize("name, text, message", [
    ("p.yaml", "prompts:\n  - {name: a, template: t}\n", "missing field `role`"),
    ("p.yaml", "prompts:\n  - {name: a, role: User, template: t}\n", "unknown variant `User`"),
    ("p.yaml", "a: 1\n---\nb: 2\n", "YAML parse error: "),
    ("p.json", '{"prompts": [{"name": "a", "role": "user", "template": "t", "version": 2}]}', "JSON parse error: "),
    ("p.json", '{"prompts": []} trailing', "JSON parse error: "),
    ("p.txt", "prompts: []", "validation error: unsupported file extension: "),
])
def test_file_errors(tmp_path, name, text, message):
    (tmp_path / name).write_text(text)
    with pytest.raises(PromptError, match=message.replace("`", ".")):
        PromptRegistry.from_file(tmp_path / name)


def test_file_io_errors(tmp_path):
    with pytest.raises(PromptError, match="^IO error: "):
        PromptRegistry.from_file(tmp_path / "missing.txt")
    with pytest.raises(PromptError, match="^validation error: unsupported file extension: "):
        sample_registry().to_file(tmp_path / "out.txt")
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(TypeError):
        PromptRegistry.from_file(3)
    # bytes name a file as they do for Python's own file functions
    with pytest.raises(PromptError, match="^IO error: "):
        PromptRegistry.from_file(bytes(tmp_path / "missing.yaml"))


def test_from_dir(tmp_path):
    (tmp_path / "b.yaml").write_text("prompts:\n  - {name: p, role: user, template: from b}\n")
    (tmp_path / "a.json").write_text('{"prompts": [{"name": "p", "role": "user", "template": "from a"},'
                                     ' {"name": "q", "role": "system", "template": "q"}]}')
    (tmp_path / "c.txt").write_text("ignored")
    (tmp_path / "d.JSON").write_text("ignored")
    (tmp_path / ".json").write_text("ignored")
    reg = PromptRegistry.from_dir(tmp_path)
    assert reg.list() == ["p", "q"]
    assert reg.get("p").template == "from b"  # the later file in name order wins
    (tmp_path / "e.yml").write_text("prompts: [")
    with pytest.raises(PromptError, match="^YAML parse error: "):
        PromptRegistry.from_dir(str(tmp_path))
    with pytest.raises(PromptError, match="^IO error: "):
        PromptRegistry.from_dir(tmp_path / "missing")
    (tmp_path / "empty").mkdir()
    assert PromptRegistry.from_dir(tmp_path / "empty").list() == []


def test_prompt_file():
    a, b = PromptTemplate("Hi {{n}}", name="a"), PromptTemplate("Bye", name="b")
    pf = PromptFile((a, b))
    got = pf.prompts
    assert [t.name for t in got] == ["a", "b"] and got[0] is not a
    assert repr(pf) == "PromptFile(prompts=2)"
    assert pf.init() is None and pf.prompts[0].variables == ["n"]
    assert repr(PromptFile()) == repr(PromptFile(None)) == "PromptFile(prompts=0)"
    for bad in ("abc", [a, 3], 5):
        with pytest.raises(TypeError):
            PromptFile(bad)
    reg = PromptRegistry()
    for t in PromptFile([a, b]).prompts:
        reg.register(t.name, t)
    assert reg.list() == ["a", "b"]


def test_module_names():
    for name in ("TemplateRole", "PromptTemplate", "PromptRegistry", "PromptFile", "PromptError"):
        assert name in vornex.__all__
