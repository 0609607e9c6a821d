// The serialisation protocol of live objects (`__vornex_serialize__` / `__vornex_deserialize__`): the
// type-tag pool and the rebuilding of an object from the framed bytes a snapshot recorded.
#include <fmt/format.h>

#include <mutex>
#include <string>
#include <unordered_set>

#include "base/utf8.h"
#include "py/context/class_lookup.h"
#include "py/context/context.h"
#include "py/engine_registry.h"
#include "py/gil.h"
#include "py/pyerr.h"

namespace vornex::py {
namespace {

using Result = std::expected<std::shared_ptr<core::SessionRefSerializable>, core::SessionRefError>;

Result failed(std::string type_tag, std::string message) {
  return std::unexpected(core::SessionRefError(core::SessionRefError::DeserializationFailed{
      core::BoxedError(std::move(message)), std::move(type_tag)}));
}

Result rebuild(const std::string& tag, std::span<const std::uint8_t> data) {
  // Data never chooses what is imported: the class must live in a module the program loaded.
  std::expected<nb::object, std::string> found = find_loaded_attribute(tag);
  if (!found) return failed(tag, fmt::format("cannot rebuild {}: {}", tag, found.error()));
  nb::object current = std::move(*found);
  // A recorded tag can name any attribute of any module: only classes that take part in the protocol
  // (both hooks) are called, and only an instance of that class is accepted back.
  if (!PyType_Check(current.ptr()) || PyObject_HasAttrString(current.ptr(), "__vornex_serialize__") != 1 ||
      PyObject_HasAttrString(current.ptr(), "__vornex_deserialize__") != 1) {
    PyErr_Clear();
    return failed(tag, fmt::format("{} is not a class with __vornex_serialize__ and __vornex_deserialize__; "
                                   "refusing to rebuild it",
                                   tag));
  }
  nb::object payload = nb::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
  if (!payload.is_valid()) return failed(tag, current_exception_message());
  nb::object rebuilt = nb::steal(PyObject_CallMethod(current.ptr(), "__vornex_deserialize__", "O", payload.ptr()));
  if (!rebuilt.is_valid()) {
    return failed(tag, fmt::format("__vornex_deserialize__ raised while reconstructing {}: {}", tag,
                                   current_exception_message()));
  }
  int is_instance = PyObject_IsInstance(rebuilt.ptr(), current.ptr());
  if (is_instance != 1) {
    PyErr_Clear();
    return failed(tag, fmt::format("__vornex_deserialize__ of {} did not return an instance of it", tag));
  }
  std::string interned(intern_type_tag(tag));
  return std::make_shared<PySerializableObject>(PyRef(rebuilt), std::vector<std::uint8_t>(data.begin(), data.end()),
                                                std::move(interned));
}

}  // namespace

std::string_view intern_type_tag(std::string_view tag) {
  static std::mutex mutex;
  static auto* pool = new std::unordered_set<std::string>();  // never freed: pooled texts live for the process
  std::lock_guard lock(mutex);
  return *pool->emplace(tag).first;
}

std::expected<std::shared_ptr<core::SessionRefSerializable>, core::SessionRefError> deserialize_protocol_lookup(
    std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) return failed("<unknown>", "payload too short to contain type tag prefix");
  std::size_t length = (std::size_t{payload[0]} << 24) | (std::size_t{payload[1]} << 16) |
                       (std::size_t{payload[2]} << 8) | std::size_t{payload[3]};
  if (payload.size() - 4 < length) return failed("<unknown>", "payload shorter than declared type tag length");
  std::string tag(reinterpret_cast<const char*>(payload.data() + 4), length);
  if (auto fault = base::utf8::find_fault(tag)) return failed("<unknown>", fault->message());
  GilScope gil;
  Result result = rebuild(tag, payload.subspan(4 + length));
  return result;
}

}  // namespace vornex::py
