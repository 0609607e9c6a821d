// Binding errors, their texts, and engine errors raised as Python exceptions.
#include <gtest/gtest.h>

#include <thread>

#include "embedded.h"
#include "py/binding_error.h"
#include "py/pyerr.h"

namespace vornex::py {
namespace {

using Kind = BindingError::Kind;

// The message holds a quote and a newline, so the two forms differ visibly: display() adds a
// prefix and leaves the message raw, while debug() quotes it and escapes both characters.
TEST(BindingErrorText, DisplayAndDebugForms) {
  struct Case {
    Kind kind;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {Kind::Workflow, "Workflow error: m\"x\n", "Workflow(\"m\\\"x\\n\")"},
      {Kind::Llm, "LLM error: m\"x\n", "Llm(\"m\\\"x\\n\")"},
      {Kind::Timeout, "Timeout: m\"x\n", "Timeout(\"m\\\"x\\n\")"},
      {Kind::InvalidArgument, "Invalid argument: m\"x\n", "InvalidArgument(\"m\\\"x\\n\")"},
      {Kind::Event, "Event error: m\"x\n", "Event(\"m\\\"x\\n\")"},
      {Kind::Serialization, "Serialization error: m\"x\n", "Serialization(\"m\\\"x\\n\")"},
  };
  for (const Case& c : cases) {
    BindingError error(c.kind, "m\"x\n");
    EXPECT_EQ(error.display(), c.display);
    EXPECT_EQ(error.debug(), c.debug);
  }
  // An empty message still keeps the prefix and its trailing space.
  EXPECT_EQ(BindingError::timeout("").display(), "Timeout: ");
  // debug(true) spreads the value over several lines, with a four-space indent and a trailing
  // comma.
  EXPECT_EQ(BindingError::event("e").debug(true), "Event(\n    \"e\",\n)");
  // Pins the enumerator's number, so reordering the kinds or inserting one before Event fails
  // here.
  EXPECT_EQ(static_cast<int>(Kind::Event), 4);
  EXPECT_EQ(cache_strategy_debug_name(0), "None");
  EXPECT_EQ(cache_strategy_debug_name(3), "Auto");
}

// Takes the error by value because restore() consumes it. The nb::python_error constructor then
// fetches the pending exception, which also clears it for the next check.
std::string raised(PendingError error) {
  std::move(error).restore();
  return test::describe(nb::python_error());
}

// Time-outs and invalid arguments have a fitting built-in class and carry the bare message. The
// other kinds share RuntimeError, so they keep the display prefix that tells them apart.
TEST(ErrorConversion, BindingErrorsBecomeBuiltins) {
  EXPECT_EQ(raised(error_to_py_err(BindingError::timeout("slow"))), "TimeoutError: slow");
  EXPECT_EQ(raised(error_to_py_err(BindingError::timeout(""))), "TimeoutError: ");
  EXPECT_EQ(raised(error_to_py_err(BindingError::invalid_argument("m"))), "ValueError: m");
  EXPECT_EQ(raised(error_to_py_err(BindingError::workflow("w"))), "RuntimeError: Workflow error: w");
  EXPECT_EQ(raised(error_to_py_err(BindingError::llm("l"))), "RuntimeError: LLM error: l");
  EXPECT_EQ(raised(error_to_py_err(BindingError::event("e"))), "RuntimeError: Event error: e");
  EXPECT_EQ(raised(error_to_py_err(BindingError::serialization("s"))),
            "RuntimeError: Serialization error: s");
  // The built-in TimeoutError, not the module's class of the same attribute name.
  error_to_py_err(BindingError::timeout("t")).restore();
  nb::python_error e;
  // The described text holds only the class's `__name__`, which could read the same for two
  // classes, so the type object itself is checked.
  EXPECT_TRUE(PyErr_GivenExceptionMatches(e.type().ptr(), PyExc_TimeoutError));
  EXPECT_FALSE(PyErr_GivenExceptionMatches(e.type().ptr(), exception_type(Exc::VornexException)));
}

// The caller picks the class and the message passes through without a prefix.
TEST(ErrorConversion, FeatureErrorsUseTheirClasses) {
  const std::pair<Exc, const char*> cases[] = {
      {Exc::CacheException, "CacheException: download failed"},
      {Exc::PeerException, "PeerException: download failed"},
      {Exc::MemoryException, "MemoryException: download failed"},
      {Exc::PromptException, "PromptException: download failed"},
      {Exc::PipelineException, "PipelineException: download failed"},
      {Exc::PersistException, "PersistException: download failed"},
  };
  for (const auto& [cls, text] : cases) {
    EXPECT_EQ(raised(feature_error_to_py_err(cls, "download failed")), text);
  }
}

TEST(ErrorConversion, MadeOnAnotherThreadRaisedOnTheCaller) {
  // Built on a thread that never holds the interpreter lock, raised here.
  std::optional<PendingError> pending;
  // This macro opens a block that Py_END_ALLOW_THREADS closes, so `pending` has to be declared
  // before it to be usable afterwards. The lock is given up while this thread waits in join().
  Py_BEGIN_ALLOW_THREADS
  std::thread([&] { pending.emplace(error_to_py_err(BindingError::invalid_argument("from worker"))); }).join();
  Py_END_ALLOW_THREADS
  EXPECT_EQ(raised(std::move(*pending)), "ValueError: from worker");

  std::optional<PendingError> provider;
  Py_BEGIN_ALLOW_THREADS
  std::thread([&] {
    // Fields left out of the initializer (request_id, detail, retry_after_ms) must show up as None
    // in Python. The 5000-character body checks that long bodies are not cut.
    provider.emplace(provider_error_to_exception({.message = "openai: HTTP 500",
                                            .provider = "openai",
                                            .status = 500,
                                            .endpoint = "/v1/chat",
                                            .raw_body = std::string(5000, 'x')}));
  }).join();
  Py_END_ALLOW_THREADS
  std::move(*provider).restore();
  nb::python_error e;
  EXPECT_EQ(test::describe(e), "ProviderError: openai: HTTP 500");
  test::Snippet s;
  // Hands over the exception instance itself, so the script can read its attributes as an `except`
  // block would.
  s.with("e", e.value());
  s.run(R"(
assert e.provider == 'openai' and e.status == 500 and e.endpoint == '/v1/chat'
assert e.request_id is None and e.detail is None and e.retry_after_ms is None
assert e.raw_body == 'x' * 5000
assert isinstance(e, vornex.VornexError)
)");
}

// Checks two mappings of the same error. The Python class decides whether the inner message ("m")
// or the display text ("D: m") is shown, whereas the binding error keeps the display text in each
// case. For example, kind 0 is raised as "AuthError: m" but becomes InvalidArgument with "D: m".
// Kind 3 needs provider fields and is checked separately below.
TEST(ErrorConversion, LlmErrorKindsToClassesAndTexts) {
  struct Case {
    std::uint16_t kind;
    const char* raised;
    BindingError::Kind binding;
  };
  // inner message "m", display text "D: m"
  const Case cases[] = {
      {0, "AuthError: m", BindingError::Kind::InvalidArgument},
      {1, "RateLimitError: D: m", BindingError::Kind::Llm},
      {2, "VornexTimeoutError: D: m", BindingError::Kind::Timeout},
      {5, "ValidationError: D: m", BindingError::Kind::InvalidArgument},
      {6, "ContentPolicyError: m", BindingError::Kind::Llm},
      {7, "UnsupportedError: m", BindingError::Kind::Llm},
      {8, "VornexException: D: m", BindingError::Kind::Llm},
      {9, "VornexException: D: m", BindingError::Kind::Llm},
      {10, "VornexException: D: m", BindingError::Kind::Llm},
      {11, "ComputeError: D: m", BindingError::Kind::Llm},
      {12, "MediaError: D: m", BindingError::Kind::Llm},
      {13, "VornexException: D: m", BindingError::Kind::Llm},
  };
  for (const Case& c : cases) {
    // The last field holds the provider's details, which the kinds in this table do not have.
    LlmErrorView view{c.kind, "m", "D: m", std::nullopt};
    EXPECT_EQ(raised(llm_error_to_py_err(view)), c.raised) << c.kind;
    BindingError binding = binding_error_from_llm_error(view);
    EXPECT_EQ(binding.kind(), c.binding) << c.kind;
    // Compared with message(), not display(), so the "LLM error: " style of prefix is not part of
    // the text here.
    EXPECT_EQ(binding.message(), "D: m");
  }
  // The serialisation kind is the root class itself, not a subclass.
  llm_error_to_py_err({8, "m", "D: m", std::nullopt}).restore();
  // Compares the type pointer for equality, since a match against the class would also accept its
  // subclasses.
  nb::python_error e;
  EXPECT_EQ(e.type().ptr(), exception_type(Exc::VornexException));
  // Binding time-outs are the built-in TimeoutError, LLM time-outs the module's own class.
  EXPECT_EQ(raised(error_to_py_err(binding_error_from_llm_error({2, "", "timed out after 5ms", std::nullopt}))),
            "TimeoutError: timed out after 5ms");
  // The provider kind without HTTP details: every optional attribute is None.
  llm_error_to_py_err({3, "", "openai: boom", ProviderErrorFields{.message = "openai: boom", .provider = "openai"}})
      .restore();
  // Fetches the exception just restored. Its text comes from the provider fields; the inner
  // message passed in is empty.
  nb::python_error p;
  test::Snippet s;
  // `type(e) is` demands the exact class, while the None checks show that unset fields exist as
  // attributes and do not raise AttributeError.
  s.with("e", p.value()).run(
      "assert type(e) is vornex.ProviderError and str(e) == 'openai: boom'\n"
      "assert e.status is None and e.endpoint is None and e.raw_body is None and e.provider == 'openai'");
}

TEST(ErrorConversion, FetchWithoutPendingExceptionIsSystemError) {
  // An exception left over from earlier would be fetched in place of the fallback, so the test
  // stops here if there is one.
  ASSERT_FALSE(PyErr_Occurred());
  // Fetching with nothing pending yields a real error object that can be raised, not an empty one.
  EXPECT_EQ(raised(PendingError::fetch()), "SystemError: attempted to fetch exception but none was set");
}

}  // namespace
}  // namespace vornex::py
