// AsyncByteIter and the pump from Python async iterators.
#include "py/content/byte_iter.h"

#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/call.h"
#include "py/llm/class_util.h"
#include "py/llm_glue.h"
#include "py/pyerr.h"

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

// The receiver was free at the call: its turn is kept from then on, so a later `__anext__` cannot
// take an item first.
rt::awaitable<NextChunk> next_chunk_in_turn(content::SharedChunkReceiver receiver,
                                            rt::MutexGuard<content::ChunkReceiver> turn) {
  // Held in the body, so that it is let go before the receiver it guards when the call is dropped
  // while it waits: the compiler destroys a coroutine's parameters in declaration order.
  rt::MutexGuard<content::ChunkReceiver> guard = std::move(turn);
  std::optional<content::ByteStream::Item> item = co_await guard->recv();
  co_return NextChunk{std::move(item)};
}

// ---- An awaitable that is done when made ---------------------------------------------------
//
// Awaiting it gives its value at once (through `am_send`, without raising StopIteration), with no
// asyncio future to make and resolve and no trip through the event loop: `async for` over chunks
// that are already here costs about what a plain loop does.

struct ReadyValue {
  PyObject ob_base;  // what PyObject_HEAD declares
  PyObject* value;   // owned; taken by the first send
};

PySendResult ready_send(PyObject* self, PyObject*, PyObject** result) {
  auto* r = reinterpret_cast<ReadyValue*>(self);
  *result = r->value != nullptr ? std::exchange(r->value, nullptr) : Py_NewRef(Py_None);
  return PYGEN_RETURN;
}

// For callers that step it as a plain iterator: the value travels in StopIteration.
PyObject* ready_next(PyObject* self) {
  PyObject* value = nullptr;
  ready_send(self, Py_None, &value);
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
  Py_DECREF(value);
  if (stop != nullptr) {
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
  }
  return nullptr;
}

PyObject* ready_self(PyObject* self) {
  return Py_NewRef(self);
}

void ready_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<ReadyValue*>(self)->value);
  type->tp_free(self);
  Py_DECREF(type);
}

PyTypeObject* ready_type() {
  static PyTypeObject* type = [] {
    static PyType_Slot slots[] = {
        {Py_am_await, reinterpret_cast<void*>(&ready_self)},
        {Py_am_send, reinterpret_cast<void*>(&ready_send)},
        {Py_tp_iter, reinterpret_cast<void*>(&ready_self)},
        {Py_tp_iternext, reinterpret_cast<void*>(&ready_next)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&ready_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec ready_type = {"vornex._ReadyChunk", sizeof(ReadyValue), 0,
                                     Py_TPFLAGS_DEFAULT, slots};
    // Kept for the life of the process, like the module's other types.
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&ready_type));
  }();
  if (type == nullptr) throw nb::python_error();
  return type;
}

/// Raises asyncio's RuntimeError when the calling thread runs no event loop, as the awaitable
/// bridge does.
void require_running_loop() {
  static PyObject* get_running_loop = [] {
    nb::object f = asyncio_module().attr("get_running_loop");
    return f.release().ptr();  // kept for the life of the process
  }();
  nb::object loop = nb::steal(PyObject_CallNoArgs(get_running_loop));
  if (!loop.is_valid()) throw nb::python_error();
}

/// A done awaitable holding `value`.
nb::object ready_awaitable(nb::object value) {
  PyTypeObject* type = ready_type();
  auto* r = reinterpret_cast<ReadyValue*>(type->tp_alloc(type, 0));
  if (r == nullptr) throw nb::python_error();
  r->value = value.release().ptr();
  return nb::steal(reinterpret_cast<PyObject*>(r));
}

nb::object next_awaitable(const PyAsyncByteIter& self) {
  // Checked first: a call that cannot make its awaitable must not take an item.
  require_running_loop();
  // An item already waiting is handed over at once, without a runtime task or a thread hop; the
  // lock is free only when no earlier `__anext__` is still waiting, so order is kept.
  if (auto guard = self.receiver->try_lock()) {
    if (std::optional<std::optional<content::ByteStream::Item>> item = (*guard)->try_recv()) {
      if (*item && (*item)->has_value()) {
        const content::Bytes& b = ***item;
        nb::object chunk = nb::steal(PyBytes_FromStringAndSize(
            reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
        if (!chunk.is_valid()) throw nb::python_error();
        return ready_awaitable(std::move(chunk));
      }
      // The end and errors go through a future, which raises them when awaited.
      return ToPy<Awaitable<NextChunk>>::convert(
          Awaitable<NextChunk>{{}, NextChunk{std::move(*item)}});
    }
    return ToPy<Awaitable<NextChunk>>::convert(
        Awaitable<NextChunk>{next_chunk_in_turn(self.receiver, std::move(*guard))});
  }
  return ToPy<Awaitable<NextChunk>>::convert(Awaitable<NextChunk>{next_chunk(self.receiver)});
}

/// What `__anext__` gives Python: an awaitable of the next chunk.
struct NextAwaitable {
  nb::object awaitable;
};

}  // namespace

template <>
struct ToPy<NextAwaitable> {
  static nb::object convert(NextAwaitable&& next) { return std::move(next.awaitable); }
  static std::string stub() { return "Awaitable[bytes]"; }
};

namespace {

NextAwaitable anext(const PyAsyncByteIter& self) {
  return {next_awaitable(self)};
}

// The type's `am_anext` slot, which `async for` calls: straight to the work, without looking
// `__anext__` up by name and forwarding its call twice.
PyObject* anext_slot(PyObject* self) {
  try {
    return next_awaitable(downcast_class<PyAsyncByteIter>(self)).release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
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
  cls.def("__aiter__", &aiter);
  bind::method<&anext>(cls, "__anext__");
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_as_async->am_anext = &anext_slot;
  PyType_Modified(type);
}

namespace {
const bool registered = register_additions({{"AsyncByteIter", &class_getter<PyAsyncByteIter>}});
}

}  // namespace vornex::py
