// Host dispatch: one generic host call (method lookup, request dict, the coroutine run on the
// caller's loop, the result read back) and the operations built on it.
#include "py/providers/host_dispatch.h"

#include "llm/json.h"
#include "py/call.h"
#include "py/convert.h"
#include "py/models/loop_call.h"
#include "py/providers/custom_provider.h"
#include "py/py_sink.h"
#include "py/py_source.h"
#include "py/pyerr.h"

namespace vornex::py {

// Accepts either a plain attribute or a method without arguments, so provider_id may be "x" or a
// function returning "x". Every failure gives an empty optional and leaves no Python error
// pending, which lets callers simply fall back.
std::optional<std::string> read_py_text_attribute(nb::handle object, const char* name) {
  PyObject* value = PyObject_GetAttrString(object.ptr(), name);
  if (value == nullptr) {
    // The error must be cleared, or it would stay pending and surface in some later, unrelated
    // Python call.
    PyErr_Clear();
    return std::nullopt;
  }
  nb::object owned = nb::steal(value);
  if (PyCallable_Check(value)) {
    PyObject* called = PyObject_CallNoArgs(value);
    if (called == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    // The attribute stays owned until the call has returned; only then is it released in favour of
    // the call's result.
    owned = nb::steal(called);
  }
  // Other types are not converted, so a provider_id of 5 counts as absent and does not become "5".
  if (!PyUnicode_Check(owned.ptr())) return std::nullopt;
  Py_ssize_t size = 0;
  // This can fail even for a real str, for instance one that holds a lone surrogate with no UTF-8
  // form.
  const char* text = PyUnicode_AsUTF8AndSize(owned.ptr(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The buffer belongs to the str object, so it is copied before that is released. Passing the
  // size keeps embedded null characters.
  return std::string(text, static_cast<std::size_t>(size));
}

// Both ids are read once, at construction, so later changes on the host are not seen. With
// fallback "my-tts" and a host that offers neither id, both become "my-tts". Because model_id_
// falls back on provider_id_, the class must declare provider_id_ first.
PyCustomProviderAdapter::PyCustomProviderAdapter(nb::handle host, std::string fallback)
    : provider_id_(read_py_text_attribute(host, "provider_id").value_or(std::move(fallback))),
      model_id_(read_py_text_attribute(host, "model_id").value_or(provider_id_)),
      host_(host) {}

namespace {

/// Whether `found` (the host's attribute `name`) is the host's own, not the method that the native
/// provider classes define under that name (which would call back into the dispatch).
bool is_own_operation(nb::handle host, const char* name, nb::handle found) {
  // Both native classes are checked, since an operation may be defined on either one. A host that
  // derives from neither skips the loop body, and all its attributes count as its own.
  for (nb::handle native : {nb::handle(lazy_type_object<PyCustomProvider>()),
                            nb::handle(lazy_type_object<PyBaseProvider>())}) {
    if (!native.is_valid() ||
        !PyObject_TypeCheck(host.ptr(), reinterpret_cast<PyTypeObject*>(native.ptr())))
      continue;
    // Looks only in the dict of the native type itself and returns a borrowed reference, or null
    // without an error when the name is not there.
    PyObject* descriptor =
        PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(native.ptr())->tp_dict, name);
    if (descriptor == nullptr) continue;
    // Binding the native descriptor to the host gives what plain lookup would yield had nothing
    // overridden it. Bound methods compare equal when function and instance agree, so a subclass
    // that defines only text_to_speech passes for that name and fails for an inherited embed.
    nb::object bound =
        nb::borrow(descriptor)
            .attr("__get__")(host, nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(host.ptr()))));
    if (found.equal(bound)) return false;
  }
  return true;
}

/// Reads a returned object as `R`: first into JSON, then by the record's JSON form.
template <class R>
std::optional<LoopCallFailure> read_result(nb::handle result, R& out) {
  // The plain mapping: bytes, integers beyond 64 bits and other objects fail with the
  // mapper's own message.
  serde::Result<json::Value> value = json_value_from_py(result);
  // No Python exception is raised for either failure here; the "ValueError: " prefix is part of
  // the text that ends up in the engine error.
  if (!value) {
    return LoopCallFailure{LoopCallFailure::Stage::Decode,
                           "ValueError: failed to depythonize result: " + value.error().text()};
  }
  // The second step checks the shape: a value that is valid JSON but does not fit R fails here,
  // with a different message from the one above.
  serde::Result<R> read = serde::from_json_value<R>(*value);
  if (!read) {
    return LoopCallFailure{
        LoopCallFailure::Stage::Decode,
        "ValueError: result did not match expected schema: " + read.error().text()};
  }
  // The output is written only on full success.
  out = std::move(*read);
  return std::nullopt;
}

/// The request's dict form: its JSON form as plain Python values, keys in declaration order.
template <class Request>
std::function<nb::object()> request_dict(Request request) {
  // The closure owns the request and converts it only when called, so the Python dict is created
  // inside the start callback and not when the operation is set up.
  return [request = std::move(request)]() -> nb::object {
    serde::Result<nb::object> dict = record_to_py(request);
    if (!dict) raise_py(PyExc_ValueError, "failed to pythonize request: " + dict.error().text());
    return std::move(*dict);
  };
}

/// One host call: look the method up, build its argument, call it, run its coroutine on the loop of
/// the awaiting Python code and read its result with `read`. Every failure becomes an engine error:
/// a missing method the unsupported kind, anything else a provider error of "custom".
template <class R>
rt::awaitable<llm::Result<R>> call_host_method(
    PyRef host, std::string method, std::function<nb::object()> argument,
    std::function<std::optional<LoopCallFailure>(nb::handle, R&)> read) {
  // Set by the start callback just before it raises, and read after the wait. It tells a missing
  // operation apart from an AttributeError that the host's own code raises.
  auto missing = std::make_shared<bool>(false);
  LoopContextPtr loop = current_loop_context();
  std::function<nb::object()> start = [host, method, argument = std::move(argument),
                                       missing]() -> nb::object {
    nb::handle object = host.get();
    PyObject* found = PyObject_GetAttrString(object.ptr(), method.c_str());
    if (found == nullptr) {
      // Only AttributeError means that the method is absent. Another exception, say from a
      // property or __getattr__, is a real failure and is passed on as it is.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
      PyErr_Clear();
      *missing = true;
      raise_py(PyExc_AttributeError, "missing method `" + method + "`");
    }
    nb::object attr = nb::steal(found);
    // An inherited native method would call back into this dispatch without end, so it is treated
    // just like a missing one.
    if (!is_own_operation(object, method.c_str(), attr)) {
      *missing = true;
      raise_py(PyExc_AttributeError, "missing method `" + method + "`");
    }
    // An empty function means that the operation takes no argument. The argument is built outside
    // the try below, so a conversion error keeps its own message and is not blamed on the host
    // method.
    nb::object arg = argument ? argument() : nb::object();
    nb::object result;
    try {
      // Calling an async def method only creates its coroutine, so an exception here comes from a
      // wrong signature or from a plain function's body. Errors from inside the coroutine appear
      // later, as the Raised stage.
      result = arg.is_valid() ? attr(arg) : attr();
    } catch (nb::python_error& e) {
      raise_py(PyExc_RuntimeError,
               "host method `" + method +
                   "` raised before yielding a coroutine: " + exception_text(e.value()));
    }
    // Stricter than the defaults hooks, which also accept plain functions: here the returned value
    // is the result, and it has to be awaitable.
    if (!is_awaitable(result)) {
      raise_py(PyExc_TypeError,
               "host method `" + method +
                   "` did not return an awaitable coroutine (custom providers require `async def` "
                   "methods): TypeError: got " +
                   type_qualname(result));
    }
    return result;
  };
  // The decoder writes into this shared value and the code after the wait moves it out, which is
  // why R must be default constructible.
  auto value = std::make_shared<R>();
  LoopDecoder decode = [value, read = std::move(read)](nb::handle result) {
    return read(result, *value);
  };
  std::optional<LoopCallFailure> failure =
      co_await run_on_loop(loop, std::move(start), std::move(decode));
  if (!failure) co_return std::move(*value);
  // Tested before the stage, because a missing method also arrives as an ordinary failure and
  // would otherwise be reported as a provider error.
  if (*missing)
    co_return std::unexpected(llm::VornexError::unsupported("CustomProvider::" + method +
                                                            " not implemented on Python class"));
  // The stage selects the message: problems before the coroutine runs, exceptions from the
  // coroutine, or, after the break, a result that could not be read.
  switch (failure->stage) {
    case LoopCallFailure::Stage::Setup:
      co_return std::unexpected(
          llm::VornexError::provider("custom", "dispatch setup failed: " + failure->text));
    case LoopCallFailure::Stage::Raised:
      co_return std::unexpected(llm::VornexError::provider(
          "custom", "host method `" + method + "` raised: " + failure->text));
    case LoopCallFailure::Stage::Decode:
      break;
  }
  co_return std::unexpected(llm::VornexError::provider(
      "custom", "failed to decode result of `" + method + "`: " + failure->text));
}

/// An operation read back as `R` by its JSON form.
template <class R>
rt::awaitable<llm::Result<R>> host_operation(PyRef host, std::string method,
                                             std::function<nb::object()> argument) {
  // Combines the generic call with read_result, so an operation built on it needs only a method
  // name, an argument builder and a result type.
  std::function<std::optional<LoopCallFailure>(nb::handle, R&)> read = &read_result<R>;
  llm::Result<R> out = co_await call_host_method<R>(std::move(host), std::move(method),
                                                    std::move(argument), std::move(read));
  co_return out;
}

}  // namespace

// Not a coroutine itself: it passes copies of the host reference and the moved request to
// host_operation, so the awaitable it returns does not refer back to this adapter.
rt::awaitable<llm::Result<llm::CompletionResponse>> PyCustomProviderAdapter::complete(
    llm::CompletionRequest request) const {
  return host_operation<llm::CompletionResponse>(host_, "complete",
                                                 request_dict(std::move(request)));
}

// Always fails with the unsupported kind and never looks at the host, even if the host defines a
// stream method.
rt::awaitable<llm::Result<llm::ChunkStreamPtr>> PyCustomProviderAdapter::stream(
    llm::CompletionRequest) const {
  co_return std::unexpected(
      llm::VornexError::unsupported("CustomProvider::stream() over a Python instance is not yet "
                                    "supported; call stream() directly on the Python "
                                    "object"));
}

rt::awaitable<llm::Result<llm::EmbeddingResponse>> PyCustomProviderAdapter::embed(
    std::vector<std::string> texts) const {
  // The host receives a list of str and not a dict: the texts "a" and "b" arrive as embed(["a",
  // "b"]).
  std::function<nb::object()> argument = [texts = std::move(texts)]() -> nb::object {
    nb::list list;
    for (const std::string& t : texts) list.append(nb::str(t.data(), t.size()));
    return list;
  };
  return host_operation<llm::EmbeddingResponse>(host_, "embed", std::move(argument));
}

rt::awaitable<llm::Result<llm::AudioResult>> PyCustomProviderAdapter::text_to_speech(
    llm::SpeechRequest request) const {
  return host_operation<llm::AudioResult>(host_, "text_to_speech",
                                          request_dict(std::move(request)));
}

rt::awaitable<llm::Result<llm::AudioResult>> PyCustomProviderAdapter::generate_music(
    llm::MusicRequest request) const {
  return host_operation<llm::AudioResult>(host_, "generate_music",
                                          request_dict(std::move(request)));
}

// Sound effects share the request and result types of generate_music; only the host method name
// tells the two apart.
rt::awaitable<llm::Result<llm::AudioResult>> PyCustomProviderAdapter::generate_sfx(
    llm::MusicRequest request) const {
  return host_operation<llm::AudioResult>(host_, "generate_sfx", request_dict(std::move(request)));
}

rt::awaitable<llm::Result<llm::VoiceHandle>> PyCustomProviderAdapter::clone_voice(
    llm::VoiceCloneRequest request) const {
  return host_operation<llm::VoiceHandle>(host_, "clone_voice", request_dict(std::move(request)));
}

rt::awaitable<llm::Result<llm::ImageResult>> PyCustomProviderAdapter::generate_image(
    llm::ImageRequest request) const {
  return host_operation<llm::ImageResult>(host_, "generate_image",
                                          request_dict(std::move(request)));
}

rt::awaitable<llm::Result<llm::ImageResult>> PyCustomProviderAdapter::upscale_image(
    llm::UpscaleRequest request) const {
  return host_operation<llm::ImageResult>(host_, "upscale_image", request_dict(std::move(request)));
}

rt::awaitable<llm::Result<llm::VideoResult>> PyCustomProviderAdapter::text_to_video(
    llm::VideoRequest request) const {
  return host_operation<llm::VideoResult>(host_, "text_to_video", request_dict(std::move(request)));
}

// Takes the same request type as text_to_video, so the host sees the same dict layout under a
// different method name.
rt::awaitable<llm::Result<llm::VideoResult>> PyCustomProviderAdapter::image_to_video(
    llm::VideoRequest request) const {
  return host_operation<llm::VideoResult>(host_, "image_to_video",
                                          request_dict(std::move(request)));
}

rt::awaitable<llm::Result<llm::TranscriptionResult>> PyCustomProviderAdapter::transcribe(
    llm::TranscriptionRequest request) const {
  return host_operation<llm::TranscriptionResult>(host_, "transcribe",
                                                  request_dict(std::move(request)));
}

rt::awaitable<llm::Result<llm::ThreeDResult>> PyCustomProviderAdapter::generate_3d(
    llm::ThreeDRequest request) const {
  return host_operation<llm::ThreeDResult>(host_, "generate_3d", request_dict(std::move(request)));
}

rt::awaitable<llm::Result<llm::ImageResult>> PyCustomProviderAdapter::remove_background(
    llm::BackgroundRemovalRequest request) const {
  return host_operation<llm::ImageResult>(host_, "remove_background",
                                          request_dict(std::move(request)));
}

rt::awaitable<llm::Result<std::vector<llm::VoiceHandle>>> PyCustomProviderAdapter::list_voices()
    const {
  // The null argument becomes an empty function, so the host method is called with no arguments.
  // Its result is read as a whole vector of voice handles.
  return host_operation<std::vector<llm::VoiceHandle>>(host_, "list_voices", nullptr);
}

namespace {
struct Ignored {};
}  // namespace

rt::awaitable<llm::Result<void>> PyCustomProviderAdapter::delete_voice(
    llm::VoiceHandle voice) const {
  PyRef host = host_;
  std::string method = "delete_voice";
  std::function<nb::object()> argument = request_dict(std::move(voice));
  // Accepts whatever the coroutine returns, None included, so a deletion fails only if the call
  // itself fails. The method must still return an awaitable.
  std::function<std::optional<LoopCallFailure>(nb::handle, Ignored&)> ignore =
      [](nb::handle, Ignored&) -> std::optional<LoopCallFailure> { return std::nullopt; };
  llm::Result<Ignored> out = co_await call_host_method<Ignored>(
      std::move(host), std::move(method), std::move(argument), std::move(ignore));
  // Converts the placeholder result into a void one, passing an error on unchanged.
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return llm::Result<void>{};
}

}  // namespace vornex::py
