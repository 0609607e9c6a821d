// ContentHandle: constructor, read-only properties, representation.
#include "py/content/handle.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "py/additions.h"
#include "py/bind.h"
#include "py/content/kind.h"
#include "py/debug_form.h"
#include "py/llm/class_util.h"

namespace vornex::py {

// Exposes the engine's content handle to Python with a constructor, read-only properties and a
// text form. The binding functions work on the wrapped engine value, and `declare` attaches them
// to the class. The text form is built outside the anonymous namespace because the header offers
// it to other code that holds an engine handle.
std::string content_handle_repr(const llm::ContentHandle& h) {
  return "ContentHandle(id='" + h.id + "', kind=" + std::string(llm::content_kind_name(h.kind)) +
         ", mime_type=" + debug_optional(h.mime_type, quoted_form) + ", byte_size=" +
         debug_optional(h.byte_size, [](std::uint64_t n) { return std::to_string(n); }) +
         ", display_name=" + debug_optional(h.display_name, quoted_form) + ")";
}

namespace {
namespace handle {

// The initializers follow the field order of the engine struct. `mime_type` and `display_name`
// have the same type, so swapping them would still compile.
PyContentHandle make(std::string id, const PyContentKind& kind,
                     std::optional<std::string> mime_type, std::optional<std::uint64_t> byte_size,
                     std::optional<std::string> display_name) {
  return {llm::ContentHandle{std::move(id), kind.value, std::move(mime_type), byte_size,
                             std::move(display_name)}};
}
// Goes through `content_kind_member` to return the shared member object, so `handle.kind is
// ContentKind.Image` works in Python.
nb::object kind(const PyContentHandle& self) {
  return content_kind_member(self.value.kind);
}
std::string repr(const PyContentHandle& self) {
  return content_handle_repr(self.value);
}

}  // namespace handle
}  // namespace

void PyClass<PyContentHandle>::declare(nb::class_<PyContentHandle>& cls) {
  // Arguments after `kind` are keyword-only and default to None, which arrives in `make` as an
  // empty optional.
  bind::constructor<&handle::make>(
      cls, nb::arg("id"), nb::arg("kind"), nb::kw_only(), nb::arg("mime_type") = nb::none(),
      nb::arg("byte_size") = nb::none(), nb::arg("display_name") = nb::none());
  bind::field<&PyContentHandle::value, &llm::ContentHandle::id>(
      cls, "id",
      "Opaque, stable identifier. Format is store-defined; treat as a\n"
      "black box.");
  bind::getter<&handle::kind>(cls, "kind", "What kind of content this handle refers to.");
  bind::field<&PyContentHandle::value, &llm::ContentHandle::mime_type>(cls, "mime_type",
                                                                       "MIME type if known.");
  bind::field<&PyContentHandle::value, &llm::ContentHandle::byte_size>(cls, "byte_size",
                                                                       "Byte size if known.");
  bind::field<&PyContentHandle::value, &llm::ContentHandle::display_name>(
      cls, "display_name", "Human-readable display name (e.g. original filename) if known.");
  bind::method<&handle::repr>(cls, "__repr__");
}

namespace {
// The initializer does the work: it registers the class while static objects are being set up, and
// the constant itself is not read here.
const bool registered = register_additions({{"ContentHandle", &class_getter<PyContentHandle>}});
}

}  // namespace vornex::py
