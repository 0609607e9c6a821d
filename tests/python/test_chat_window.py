"""The chat window and the list estimate: eviction, budgets, copies."""
import pytest

import vornex
from vornex import ChatMessage, ChatWindow, ContentPart


def texts(window):
    return [(m.role, m.content) for m in window.messages()]


def test_count_message_tokens_function():
    assert vornex.count_message_tokens([]) == 3
    two = [ChatMessage.system("You are helpful."), ChatMessage.user("Hello!")]
    assert vornex.count_message_tokens(two) == 18
    assert vornex.count_message_tokens(two, context_size=1) == 18
    assert vornex.count_message_tokens([ChatMessage.user_image_url(text="", url="https://x/y.png")]) == 3 + 4
    parts = ChatMessage.user_parts(parts=[ContentPart.text(text="ab"), ContentPart.text(text="cd")])
    assert vornex.count_message_tokens([parts]) == 3 + 6
    with pytest.raises(TypeError, match="argument 'messages'"):
        vornex.count_message_tokens("hello")
    with pytest.raises(OverflowError):
        vornex.count_message_tokens([], context_size=-1)


def test_window_budget_and_repr():
    window = ChatWindow(20)
    assert repr(window) == "ChatWindow(messages=0, tokens=3)"
    assert (len(window), window.token_count(), window.remaining_tokens()) == (0, 3, 17)
    window.add(ChatMessage.system("You are helpful."))
    window.add(ChatMessage.user("Hello!"))
    assert repr(window) == "ChatWindow(messages=2, tokens=18)"
    assert window.remaining_tokens() == 2
    assert vornex.count_message_tokens(window.messages()) == window.token_count()
    window.clear()
    assert (len(window), window.token_count()) == (0, 3)


def test_zero_budget():
    window = ChatWindow(max_tokens=0)
    window.add(ChatMessage.user("hi"))
    assert len(window) == 0
    window.add(ChatMessage.system("rules"))
    assert texts(window) == [("system", "rules")]
    assert window.remaining_tokens() == 0


def test_new_message_is_evicted_when_only_system_messages_precede_it():
    window = ChatWindow(20)
    window.add(ChatMessage.system("s" * 16))  # 4 + 5 -> 12 with the list
    window.add(ChatMessage.user("u" * 35))    # 4 + 10 -> 26 > 20
    assert texts(window) == [("system", "s" * 16)]


def test_oldest_non_system_messages_go_first():
    window = ChatWindow(3 + 5 + 5 + 5)
    window.add(ChatMessage.system("sys"))
    window.add(ChatMessage.user("A"))
    window.add(ChatMessage.assistant("B"))
    assert len(window) == 3
    window.add(ChatMessage.user("C"))  # over by one message: A goes
    assert texts(window) == [("system", "sys"), ("assistant", "B"), ("user", "C")]
    window.add(ChatMessage.user("D" * 8))  # 4 + 3: B and C go
    assert texts(window) == [("system", "sys"), ("user", "D" * 8)]
    window.add(ChatMessage.user("E" * 40))  # too big alone: everything but the system message goes
    assert texts(window) == [("system", "sys")]


def test_copies_in_and_out():
    window = ChatWindow(100)
    message = ChatMessage.user("hi")
    window.add(message)
    first = window.messages()
    assert first[0] is not message and first[0].content == "hi"
    assert window.messages()[0] is not first[0]


def test_arguments():
    with pytest.raises(OverflowError):
        ChatWindow(-1)
    with pytest.raises(TypeError, match="argument 'max_tokens'"):
        ChatWindow("10")
    with pytest.raises(TypeError, match="argument 'message'"):
        ChatWindow(10).add("hello")
    with pytest.raises(TypeError):
        type("Sub", (ChatWindow,), {})
