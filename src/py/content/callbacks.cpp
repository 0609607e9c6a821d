// The callback adapters of `ContentStore.custom`.
#include "py/content/callbacks.h"

#include "base/utf8.h"
#include "py/content/byte_iter.h"
#include "py/content/handle.h"
#include "py/content/kind.h"
#include "py/convert.h"
#include "py/models/loop_call.h"
#include "py/py_ref.h"
#include "py/pyerr.h"
#include "py/to_py.h"
#include "serde/serde.h"

namespace vornex::py {

// Adapts Python callables to the engine's custom content-store callbacks, and converts media
// sources to JSON. `py_store_callbacks` captures each callable in a lambda, and calling that
// lambda starts one of the coroutines below. The coroutine prepares a start function, which builds
// the arguments and calls Python, and a decoder, which reads the awaited result; `call_python`
// runs both on the loop and turns a failure into a "custom" provider error. Where a value is
// returned, the decoder writes it to a shared slot, which may be read only after `call_python` has
// reported success.
std::expected<json::Value, std::string> media_source_json(const llm::MediaSource& source) {
  // Tested before serializing, so a bad path fails with this fixed text instead of a serializer
  // error.
  if (auto* file = std::get_if<llm::source::File>(&source))
    if (!base::utf8::valid(file->path.native()))
      return std::unexpected("path contains invalid UTF-8 characters");
  serde::Result<json::Value> value = serde::to_json_value(source);
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

namespace {

using content::Bytes;
using content::Result;
using llm::VornexError;

VornexError custom_error(std::string message) {
  return VornexError::provider("custom", std::move(message));
}

/// One call of `fn`: arguments built and the callable called on the loop's thread, the
/// awaitable awaited there, its result read by `decode`. Failures become the "custom"
/// provider's errors named after `op`.
rt::awaitable<Result<void>> call_python(std::string_view op, std::function<nb::object()> start,
                                        LoopDecoder decode) {
  // The loop context is looked up on each call, not when the store is built, so one store can
  // serve calls that arrive from different loops. `op` is a view used after this suspension, so
  // its text must outlive the call; the callers here pass string literals.
  std::optional<LoopCallFailure> failure =
      co_await run_on_loop(current_loop_context(), std::move(start), std::move(decode));
  if (!failure) co_return Result<void>();
  // Setup and Raised texts get the operation's name in front: text "boom" raised by put becomes
  // "put raised: boom".
  switch (failure->stage) {
    case LoopCallFailure::Stage::Setup:
      co_return std::unexpected(
          custom_error(std::string(op) + " dispatch failed: " + failure->text));
    case LoopCallFailure::Stage::Raised:
      co_return std::unexpected(custom_error(std::string(op) + " raised: " + failure->text));
    // Decoder texts already name the callback, so they leave the switch and are passed on without
    // a prefix.
    case LoopCallFailure::Stage::Decode:
      break;
  }
  co_return std::unexpected(custom_error(std::move(failure->text)));
}

// Creates a Python object, so it is called from inside the start functions, which run on the
// loop's thread, and not from the coroutine bodies.
nb::object handle_object(const content::ContentHandle& handle) {
  return to_py(PyContentHandle{handle});
}

// Takes a mutable body because the stream alternative is moved out of it. A streaming body can
// therefore be converted only once.
nb::object body_dict(content::ContentBody& body) {
  nb::dict d;
  std::visit(
      [&d](auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, content::body::Bytes>) {
          d["type"] = "bytes";
          // The data goes out as a list with one Python int per byte: the bytes 1 and 255 become
          // [1, 255], not a bytes object.
          nb::list data;
          for (std::uint8_t x : b.data) data.append(nb::int_(x));
          d["data"] = data;
        } else if constexpr (std::is_same_v<B, content::body::Url>) {
          d["type"] = "url";
          d["url"] = nb::str(b.url.data(), b.url.size());
        } else if constexpr (std::is_same_v<B, content::body::LocalPath>) {
          const std::string& text = b.path.native();
          if (!base::utf8::valid(text))
            raise_py(PyExc_ValueError,
                     "failed to convert the ContentBody to its Python form: path contains invalid "
                     "UTF-8 characters");
          d["type"] = "local_path";
          d["path"] = nb::str(text.data(), text.size());
        } else if constexpr (std::is_same_v<B, content::body::ProviderFile>) {
          d["type"] = "provider_file";
          d["provider"] = nb::str(std::string(llm::provider_id_name(b.provider)).c_str());
          d["id"] = nb::str(b.id.data(), b.id.size());
        } else {
          // The last branch takes whatever the tests above did not match, so a new body
          // alternative needs its own branch before this one.
          d["type"] = "stream";
          // The pump starts here, before the callable runs, and stops when the iterator goes.
          d["stream"] = new_async_byte_iter(content::spawn_byte_stream_pump(std::move(b.stream)));
          // The key is present for every stream, with None for an unknown size, whereas
          // `hint_dict` leaves unknown keys out.
          d["size_hint"] = b.size_hint ? to_py(*b.size_hint) : nb::none();
        }
      },
      body);
  return d;
}

// Only known hints become keys. A hint with nothing but a MIME type gives a dict with the single
// key "mime_type", and an empty hint gives an empty dict.
nb::object hint_dict(const content::ContentHint& hint) {
  nb::dict d;
  if (hint.mime_type) d["mime_type"] = to_py(*hint.mime_type);
  if (hint.kind_hint)
    d["kind_hint"] = nb::str(std::string(llm::content_kind_name(*hint.kind_hint)).c_str());
  if (hint.display_name) d["display_name"] = to_py(*hint.display_name);
  if (hint.byte_size) d["byte_size"] = to_py(*hint.byte_size);
  return d;
}

// Returns the failure text, or nullopt once `out` is filled. A str is refused first because it is
// itself a Python sequence, and `chunk_from_py` accepts sequences.
std::optional<std::string> bytes_result(nb::handle value, Bytes& out) {
  if (PyUnicode_Check(value.ptr()))
    return "TypeError: '" + type_qualname(value) + "' object cannot be converted to bytes";
  if (std::optional<std::string> failed = chunk_from_py(value, out)) return failed;
  return std::nullopt;
}

rt::awaitable<Result<content::ContentHandle>> py_put(PyRef fn, content::ContentBody body,
                                                     content::ContentHint hint) {
  // The slot is shared by the coroutine and the decoder, so the decoder's write stays valid even
  // if the coroutine frame is destroyed first.
  auto out = std::make_shared<content::ContentHandle>();
  // std::function needs a copyable target, so the body sits behind a shared pointer: copies of
  // `start` share one body and the stream itself is never copied.
  auto moved = std::make_shared<content::ContentBody>(std::move(body));
  std::function<nb::object()> start = [fn, moved, hint]() -> nb::object {
    nb::object b = body_dict(*moved);
    nb::object h = hint_dict(hint);
    return fn.object()(b, h);
  };
  LoopDecoder decode = [out](nb::handle result) -> std::optional<LoopCallFailure> {
    // The type lookup can fail and return null; that case skips the check and ends in the same
    // decode failure as a wrong type. Instances of subclasses pass the check.
    PyObject* type = lazy_type_object<PyContentHandle>();
    if (type != nullptr &&
        PyObject_TypeCheck(result.ptr(), reinterpret_cast<PyTypeObject*>(type))) {
      *out = nb::inst_ptr<PyContentHandle>(result)->value;
      return std::nullopt;
    }
    // Drops the Python error a failed type lookup may have left set; after a plain type mismatch
    // this does nothing.
    PyErr_Clear();
    return LoopCallFailure{LoopCallFailure::Stage::Decode,
                           "put() must return a ContentHandle: TypeError: '" +
                               type_qualname(result) +
                               "' object is not an instance of 'ContentHandle'"};
  };
  Result<void> called = co_await call_python("put", std::move(start), std::move(decode));
  if (!called) co_return std::unexpected(std::move(called.error()));
  co_return std::move(*out);
}

rt::awaitable<Result<llm::MediaSource>> py_resolve(PyRef fn, content::ContentHandle handle) {
  auto out = std::make_shared<llm::MediaSource>();
  std::function<nb::object()> start = [fn, handle]() -> nb::object {
    return fn.object()(handle_object(handle));
  };
  LoopDecoder decode = [out](nb::handle result) -> std::optional<LoopCallFailure> {
    json::Value value;
    // Reading the result takes two steps with separate messages: Python to JSON here, where
    // failure is an exception, then JSON to MediaSource, where failure is a returned error. A
    // readable dict can still fail the second step.
    try {
      value = py_to_json_plain(result);
    } catch (nb::python_error& e) {
      return LoopCallFailure{
          LoopCallFailure::Stage::Decode,
          "failed to read the resolve() result from its Python form: " + exception_text(e.value())};
    }
    serde::Result<llm::MediaSource> source = serde::from_json_value<llm::MediaSource>(value);
    if (!source)
      return LoopCallFailure{
          LoopCallFailure::Stage::Decode,
          "resolve() result is not a valid MediaSource: " + source.error().text()};
    *out = std::move(*source);
    return std::nullopt;
  };
  Result<void> called = co_await call_python("resolve", std::move(start), std::move(decode));
  if (!called) co_return std::unexpected(std::move(called.error()));
  co_return std::move(*out);
}

rt::awaitable<Result<Bytes>> py_fetch_bytes(PyRef fn, content::ContentHandle handle) {
  auto out = std::make_shared<Bytes>();
  std::function<nb::object()> start = [fn, handle]() -> nb::object {
    return fn.object()(handle_object(handle));
  };
  LoopDecoder decode = [out](nb::handle result) -> std::optional<LoopCallFailure> {
    // A str result ends as "fetch_bytes() must return bytes: TypeError: ..." and reaches the
    // caller in that form.
    if (std::optional<std::string> failed = bytes_result(result, *out))
      return LoopCallFailure{LoopCallFailure::Stage::Decode,
                             "fetch_bytes() must return bytes: " + *failed};
    return std::nullopt;
  };
  Result<void> called = co_await call_python("fetch_bytes", std::move(start), std::move(decode));
  if (!called) co_return std::unexpected(std::move(called.error()));
  co_return std::move(*out);
}

rt::awaitable<Result<content::ByteStream>> py_fetch_stream(PyRef fn,
                                                           content::ContentHandle handle) {
  // The optional stays empty until decoding succeeds. Each decoder path that reports success
  // assigns it first, which is what makes the double dereference at the end valid.
  auto out = std::make_shared<std::optional<content::ByteStream>>();
  // Kept for the decoder, so that the pump awaits `__anext__` through the loop context current
  // when the fetch began.
  LoopContextPtr loop = current_loop_context();
  std::function<nb::object()> start = [fn, handle]() -> nb::object {
    return fn.object()(handle_object(handle));
  };
  LoopDecoder decode = [out, loop](nb::handle result) -> std::optional<LoopCallFailure> {
    // Having `__aiter__` decides the form of the result: with it the object is streamed, without
    // it the object must be bytes-like and becomes a one-chunk stream.
    PyObject* attr = PyObject_GetAttrString(result.ptr(), "__aiter__");
    if (attr == nullptr) {
      // Only AttributeError means the attribute is absent. Another exception, such as one raised
      // by a property, is reported and not mistaken for a bytes result.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        nb::python_error e;
        return LoopCallFailure{
            LoopCallFailure::Stage::Decode,
            "fetch_stream() result hasattr probe failed: " + exception_text(e.value())};
      }
      PyErr_Clear();
      Bytes bytes;
      // The detailed reason is dropped here for a message that names both accepted forms.
      if (bytes_result(result, bytes))
        return LoopCallFailure{LoopCallFailure::Stage::Decode,
                               "fetch_stream() must return bytes or AsyncIterator[bytes]"};
      *out = content::ByteStream::single(std::move(bytes));
      return std::nullopt;
    }
    // PyObject_GetAttrString returned a new reference, so it is stolen; borrowing it would leak
    // one reference per fetch.
    nb::object method = nb::steal(attr);
    nb::object iterator;
    try {
      iterator = method();
    } catch (nb::python_error& e) {
      return LoopCallFailure{LoopCallFailure::Stage::Decode,
                             "fetch_stream() __aiter__() failed: " + exception_text(e.value())};
    }
    *out = spawn_py_async_iter_pump(PyRef(iterator), loop);
    return std::nullopt;
  };
  Result<void> called = co_await call_python("fetch_stream", std::move(start), std::move(decode));
  if (!called) co_return std::unexpected(std::move(called.error()));
  co_return std::move(**out);
}

rt::awaitable<Result<void>> py_remove(PyRef fn, content::ContentHandle handle) {
  std::function<nb::object()> start = [fn, handle]() -> nb::object {
    return fn.object()(handle_object(handle));
  };
  // Whatever the callable's awaitable yields is ignored; finishing without an exception counts as
  // success.
  LoopDecoder decode = [](nb::handle) -> std::optional<LoopCallFailure> { return std::nullopt; };
  // The operation is called "delete" in error texts, although the callback slot is named `remove`.
  Result<void> called = co_await call_python("delete", std::move(start), std::move(decode));
  co_return called;
}

}  // namespace

content::CustomCallbacks py_store_callbacks(nb::handle put, nb::handle resolve,
                                            nb::handle fetch_bytes, nb::handle fetch_stream,
                                            nb::handle remove) {
  content::CustomCallbacks cb;
  PyRef p(nb::borrow(put)), r(nb::borrow(resolve)), f(nb::borrow(fetch_bytes));
  // The lambdas are not coroutines themselves. They pass the callable by value into the
  // coroutine's frame, so a running call does not depend on the lambda still existing.
  cb.put = [p](content::ContentBody b, content::ContentHint h) {
    return py_put(p, std::move(b), std::move(h));
  };
  cb.resolve = [r](content::ContentHandle h) { return py_resolve(r, std::move(h)); };
  cb.fetch_bytes = [f](content::ContentHandle h) { return py_fetch_bytes(f, std::move(h)); };
  // A null handle and None both leave the slot empty, so the engine sees no callback instead of
  // one that fails when called.
  if (fetch_stream.is_valid() && !fetch_stream.is_none()) {
    PyRef s(nb::borrow(fetch_stream));
    cb.fetch_stream = [s](content::ContentHandle h) { return py_fetch_stream(s, std::move(h)); };
  }
  if (remove.is_valid() && !remove.is_none()) {
    PyRef d(nb::borrow(remove));
    cb.remove = [d](content::ContentHandle h) { return py_remove(d, std::move(h)); };
  }
  return cb;
}

}  // namespace vornex::py
