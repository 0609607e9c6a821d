// The field writers: each converts one field value and stores it in the dict.
#include "py/field_writers.h"

#include "base/utf8.h"
#include "py/convert.h"

namespace vornex::py {
namespace {

// Converts C++ field values to Python objects and stores them in a dict under a text key. The
// `py_dict_write_*` and `py_dict_set_*` functions end in `py_dict_write_object`, which builds the
// key and reports a failed store as a `RecordConversionError`. The two `dict_set_item_*` functions
// store directly and return the Python exception itself. The interpreter lock must be held
// throughout, since Python objects are created and stored.
nb::object str_of(std::string_view text) { return nb::str(text.data(), text.size()); }

// Turns a thrown Python error into an error result, so that a failed conversion and a failed store
// look alike to the caller. Other exception types pass through.
template <typename F>
FieldResult guarded(F&& make_and_store) {
  try {
    return make_and_store();
  } catch (nb::python_error& e) {
    return std::unexpected(RecordConversionError{PendingError::captured(std::move(e))});
  }
}

}  // namespace

FieldResult py_dict_write_object(nb::handle dict, std::string_view key, nb::object value) {
  nb::object k = str_of(key);
  if (PyObject_SetItem(dict.ptr(), k.ptr(), value.ptr()) < 0) {
    return std::unexpected(RecordConversionError{PendingError::fetch()});
  }
  return {};
}

FieldResult py_dict_write_json(nb::handle dict, std::string_view key, const json::Value& value) {
  // The conversion runs inside the lambda so that its Python error is caught; it ends before the
  // store begins, so a failure there leaves the dict unchanged.
  return guarded([&] { return py_dict_write_object(dict, key, json_to_py(value, Markers::None)); });
}

FieldResult py_dict_write_optional_json(nb::handle dict, std::string_view key,
                                        const std::optional<json::Value>& value) {
  if (!value) return py_dict_write_object(dict, key, nb::none());
  return py_dict_write_json(dict, key, *value);
}

FieldResult py_dict_write_text(nb::handle dict, std::string_view key, std::string_view value) {
  return py_dict_write_object(dict, key, str_of(value));
}

FieldResult py_dict_write_optional_text(nb::handle dict, std::string_view key,
                                        const std::optional<std::string>& value) {
  return py_dict_write_object(dict, key, value ? str_of(*value) : nb::none());
}

FieldResult py_dict_write_text_list(nb::handle dict, std::string_view key, const std::vector<std::string>& value) {
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(value.size())));
  if (!list.is_valid()) fatal("could not allocate a list");
  for (std::size_t i = 0; i < value.size(); ++i) {
    // `PyList_SET_ITEM` takes over the reference, hence `release()`. It does not drop an old item,
    // which is fine while each slot of the new list is filled once.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), str_of(value[i]).release().ptr());
  }
  return py_dict_write_object(dict, key, std::move(list));
}

FieldResult py_dict_write_u64(nb::handle dict, std::string_view key, std::uint64_t value) {
  return py_dict_write_object(dict, key, nb::steal(PyLong_FromUnsignedLongLong(value)));
}

FieldResult py_dict_write_u32(nb::handle dict, std::string_view key, std::uint32_t value) {
  return py_dict_write_u64(dict, key, value);
}

FieldResult py_dict_write_path(nb::handle dict, const std::filesystem::path& path) {
  const std::string& text = path.native();
  // Checked before the store, so a bad path leaves the dict unchanged.
  if (!base::utf8::valid(text))
    return std::unexpected(
        RecordConversionError{std::string("path contains invalid UTF-8 characters")});
  return py_dict_write_text(dict, "path", text);
}

FieldResult py_dict_set_modalities(nb::handle dict, const std::optional<std::vector<std::string>>& modalities) {
  // An absent list becomes None; a present but empty one becomes `[]`.
  if (!modalities) return py_dict_write_object(dict, "modalities", nb::none());
  return py_dict_write_text_list(dict, "modalities", *modalities);
}

FieldResult py_dict_set_pending_count(nb::handle dict, std::uint64_t count) {
  return py_dict_write_u64(dict, "pending_count", count);
}

PyResult<void> dict_set_item_u64(nb::handle dict, std::string_view key, std::optional<std::uint64_t> value) {
  nb::object v = value ? nb::steal(PyLong_FromUnsignedLongLong(*value)) : nb::none();
  // Writes to the dict storage itself, bypassing a subclass's `__setitem__`. The call takes its
  // own references, so the temporary key may go afterwards.
  if (PyDict_SetItem(dict.ptr(), str_of(key).ptr(), v.ptr()) < 0) return std::unexpected(PendingError::fetch());
  return {};
}

PyResult<void> dict_set_item_str(nb::handle dict, std::string_view key, std::optional<std::string> value) {
  nb::object v = value ? str_of(*value) : nb::none();
  if (PyDict_SetItem(dict.ptr(), str_of(key).ptr(), v.ptr()) < 0) return std::unexpected(PendingError::fetch());
  return {};
}

}  // namespace vornex::py
