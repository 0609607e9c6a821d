// What the local-model classes share: the Device and Quantization enumerations, the optional-text
// debug form and the plain 32-bit float form of their representations.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "py/debug_form.h"
#include "py/workflow/enums.h"

namespace vornex::py {

struct DeviceNames {
  static constexpr const char* name = "Device";
  static constexpr std::array<const char*, 5> members{"Cpu", "Cuda", "Metal", "Vulkan", "Rocm"};
  static constexpr std::array<const char*, 5> texts{"cpu", "cuda:0", "metal", "vulkan:0", "rocm:0"};
};
struct QuantizationNames {
  static constexpr const char* name = "Quantization";
  static constexpr std::array<const char*, 13> members{"F32",  "F16",  "BF16", "Q8_0", "Q6K",      "Q5KM",   "Q5KS",
                                                       "Q4KM", "Q4KS", "Q3KM", "Q2K",  "Gptq4Bit", "Awq4Bit"};
  static constexpr std::array<const char*, 13> texts{"f32",    "f16",    "bf16",   "q8_0", "q6_k",      "q5_k_m",  "q5_k_s",
                                                     "q4_k_m", "q4_k_s", "q3_k_m", "q2_k", "gptq-4bit", "awq-4bit"};
};
using PyDevice = PyEnumMember<DeviceNames>;
using PyQuantization = PyEnumMember<QuantizationNames>;

template <>
struct PyClass<PyDevice> {
  static constexpr const char* name = "Device";
  static constexpr const char* doc =
      "Hardware device selection for compute backends.\n\nExample:\n    >>> Device.Cpu\n    >>> Device.Metal\n"
      "    >>> Device.Cuda";
  static void declare(nb::class_<PyDevice>& cls) { declare_enum(cls); }
};
template <>
struct PyClass<PyQuantization> {
  static constexpr const char* name = "Quantization";
  static constexpr const char* doc =
      "Model quantization format.\n\nCovers IEEE floating-point formats, GGML k-quant levels, and the two\n"
      "most popular GPU quantization schemes (GPTQ, AWQ).\n\nExample:\n"
      "    >>> opts = MistralRsOptions(\"my-org/model\", quantization=Quantization.Q4KM)";
  static void declare(nb::class_<PyQuantization>& cls) { declare_enum(cls); }
};

/// "None", or "Some(" + the quoted text + ")".
inline std::string debug_text(const std::optional<std::string>& value) {
  return debug_optional(value, [](const std::string& s) { return quoted_form(s); });
}

/// The shortest decimal that reads back as the same 32-bit float, never in exponent form and
/// without a fraction when whole ("0", "1.5", "NaN", "inf").
inline std::string plain_f32(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[128];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, end);
}

}  // namespace vornex::py
