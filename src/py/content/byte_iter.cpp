// AsyncByteIter and the pump from Python async iterators.
#include "py/content/byte_iter.h"

#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/llm/class_util.h"
#include "py/llm_glue.h"
#include "py/pyerr.h"
#include "py/workflow/runner.h"

namespace vornex::py {

namespace {

/// What one `__anext__` ends with: a chunk, an error, or the end (none).
struct NextChunk {
  std::optional<content::ByteStream::Item> item;
};

}  // namespace

template <>
struct ToPy<NextChunk> {
  static nb::object convert(NextChunk&& next) {
    if (!next.item) raise_py(PyExc_StopAsyncIteration, "stream exhausted");
    if (!next.item->has_value()) llm_error_to_py_err(next.item->error()).raise();
    const content::Bytes& b = **next.item;
    return nb::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                               static_cast<Py_ssize_t>(b.size())));
  }
  static std::string stub() { return "bytes"; }
};

nb::object new_async_byte_iter(content::SharedChunkReceiver receiver) {
  return new_class_object(PyAsyncByteIter{std::move(receiver)});
}

std::optional<std::string> chunk_from_py(nb::handle value, content::Bytes& out) {
  if (PyBytes_Check(value.ptr())) {
    const char* data = PyBytes_AS_STRING(value.ptr());
    out.assign(data, data + PyBytes_GET_SIZE(value.ptr()));
    return std::nullopt;
  }
  if (!PyUnicode_Check(value.ptr()) &&
      (PyByteArray_Check(value.ptr()) || PySequence_Check(value.ptr()))) {
    try {
      out = extract_bytes(value);
      return std::nullopt;
    } catch (nb::python_error& e) {
      return exception_text(e.value());
    }
  }
  return "TypeError: async iterator must yield bytes, bytearray, or a buffer-protocol object";
}

namespace {

rt::awaitable<NextChunk> next_chunk(content::SharedChunkReceiver receiver) {
  auto guard = co_await receiver->lock();
  std::optional<content::ByteStream::Item> item = co_await guard->recv();
  co_return NextChunk{std::move(item)};
}

Awaitable<NextChunk> anext(const PyAsyncByteIter& self) {
  // A chunk already waiting is handed over at once, without a runtime task or a thread hop;
  // the lock is free only when no earlier `__anext__` is still waiting, so order is kept.
  if (auto guard = self.receiver->try_lock()) {
    if (std::optional<std::optional<content::ByteStream::Item>> item = (*guard)->try_recv())
      return {next_chunk(self.receiver), NextChunk{std::move(*item)}};
  }
  return {next_chunk(self.receiver)};
}

nb::object aiter(nb::handle self) {
  return nb::borrow(self);
}

rt::awaitable<void> pump_py_iterator(PyRef iterator, LoopContextPtr loop,
                                     content::ChunkSender sender) {
  for (;;) {
    auto chunk = std::make_shared<content::Bytes>();
    auto start = [iterator]() -> nb::object { return iterator.object().attr("__anext__")(); };
    auto decode = [chunk](nb::handle value) -> std::optional<LoopCallFailure> {
      if (std::optional<std::string> failed = chunk_from_py(value, *chunk))
        return LoopCallFailure{LoopCallFailure::Stage::Decode, std::move(*failed)};
      return std::nullopt;
    };
    std::function<nb::object()> start_fn = std::move(start);
    LoopDecoder decode_fn = std::move(decode);
    std::optional<LoopCallFailure> failure =
        co_await run_on_loop(loop, std::move(start_fn), std::move(decode_fn));
    if (failure) {
      if (failure->stop_async_iteration) co_return;
      std::string message;
      switch (failure->stage) {
        case LoopCallFailure::Stage::Setup:
          message = "__anext__ dispatch failed: " + failure->text;
          break;
        case LoopCallFailure::Stage::Raised:
          message = "Python async iterator raised: " + failure->text;
          break;
        case LoopCallFailure::Stage::Decode:
          message = "failed to extract chunk: " + failure->text;
          break;
      }
      content::ByteStream::Item error =
          std::unexpected(llm::VornexError::request(std::move(message)));
      co_await sender.send(std::move(error));
      co_return;
    }
    content::ByteStream::Item item = std::move(*chunk);
    bool sent = co_await sender.send(std::move(item));
    if (!sent) co_return;
  }
}

}  // namespace

content::ByteStream spawn_py_async_iter_pump(PyRef iterator, LoopContextPtr loop) {
  auto [tx, rx] = content::chunk_channel();
  rt::Task<void> task =
      rt::spawn(pump_py_iterator(std::move(iterator), std::move(loop), std::move(tx)));
  rx.attach_producer(task.abort_handle());
  return content::receiver_stream(std::move(rx));
}

void PyClass<PyAsyncByteIter>::declare(nb::class_<PyAsyncByteIter>& cls) {
  make_final(cls);
  cls.def("__aiter__", &aiter);
  bind::method<&anext>(cls, "__anext__");
}

namespace {
const bool registered = register_additions({{"AsyncByteIter", &class_getter<PyAsyncByteIter>}});
}

}  // namespace vornex::py
