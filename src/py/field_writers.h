// Writers of engine record fields into Python dicts: one member per kind of field value.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "py/pyerr.h"
#include "serde/json_value.h"

namespace vornex::py {

/// The record conversion error: the Python exception raised while storing an entry, or a
/// message text.
struct RecordConversionError {
  std::variant<PendingError, std::string> cause;
};

using FieldResult = std::expected<void, RecordConversionError>;

/// Stores `value` under `key` by dict item assignment (subclass overrides honoured).
FieldResult py_dict_write_object(nb::handle dict, std::string_view key, nb::object value);

// Members of `py_dict_write_field`, one per kind of field value.
FieldResult py_dict_write_json(nb::handle dict, std::string_view key, const json::Value& value);
FieldResult py_dict_write_optional_json(nb::handle dict, std::string_view key,
                                        const std::optional<json::Value>& value);
FieldResult py_dict_write_text(nb::handle dict, std::string_view key, std::string_view value);
FieldResult py_dict_write_optional_text(nb::handle dict, std::string_view key,
                                        const std::optional<std::string>& value);
FieldResult py_dict_write_text_list(nb::handle dict, std::string_view key, const std::vector<std::string>& value);
FieldResult py_dict_write_u64(nb::handle dict, std::string_view key, std::uint64_t value);
FieldResult py_dict_write_u32(nb::handle dict, std::string_view key, std::uint32_t value);
/// "path": the path's text; a path that is not valid UTF-8 fails with
/// "path contains invalid UTF-8 characters".
FieldResult py_dict_write_path(nb::handle dict, const std::filesystem::path& path);
/// "modalities": None, or the texts in order.
FieldResult py_dict_set_modalities(nb::handle dict, const std::optional<std::vector<std::string>>& modalities);
/// "pending_count": an int.
FieldResult py_dict_set_pending_count(nb::handle dict, std::uint64_t count);

/// Stores an int, or None when absent; reports the Python exception itself.
PyResult<void> dict_set_item_u64(nb::handle dict, std::string_view key, std::optional<std::uint64_t> value);
/// Stores a str, or None when absent; reports the Python exception itself.
PyResult<void> dict_set_item_str(nb::handle dict, std::string_view key, std::optional<std::string> value);

}  // namespace vornex::py
