import pytest


@pytest.mark.parametrize(
    "env, expected",
    [
        ({}, None),
        ({"VORNEX_PEER_TOKEN": ""}, None),
        ({"VORNEX_PEER_TOKEN": "secret "}, "secret "),
        ({"VORNEX_PEER_TOKEN": " a\tb"}, " a\tb"),
    ],
)
def test_resolve_peer_token(run_python, env, expected):
    code = (
        "import os, vornex\n"
        "if 'VORNEX_PEER_TOKEN' not in "
        + repr(env)
        + ": os.environ.pop('VORNEX_PEER_TOKEN', None)\n"
        "print(repr(vornex.resolve_peer_token()))\n"
    )
    proc = run_python(code, env=env)
    assert proc.stdout.strip() == repr(expected)


def test_resolve_peer_token_rejects_undecodable_bytes(run_python):
    code = (
        "import os, vornex\n"
        "os.environb[b'VORNEX_PEER_TOKEN'] = b'\\xff\\xfe'\n"
        "print(repr(vornex.resolve_peer_token()))\n"
    )
    assert run_python(code).stdout.strip() == "None"


def test_functions_belong_to_the_module():
    import vornex

    fn = vornex.resolve_peer_token
    assert fn.__name__ == "resolve_peer_token"
    assert fn.__module__ == "vornex"
    assert "Read the peer authentication token from the environment." in fn.__doc__
    assert "resolve_peer_token" in vornex.__all__
    with pytest.raises(TypeError):
        fn(1)


def test_second_import_gets_the_same_objects(run_python):
    code = (
        "import sys, vornex\n"
        "first = vornex.resolve_peer_token\n"
        "del sys.modules['vornex']\n"
        "import vornex as again\n"
        "assert again is not sys.modules.get('__never__')\n"
        "assert again.resolve_peer_token is first\n"
        "assert again.VornexError is vornex.VornexError\n"
        "print('ok')\n"
    )
    assert run_python(code).stdout.strip() == "ok"
