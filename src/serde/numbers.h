// Number texts: shortest round-trip floats for JSON text, and the plain decimal form
// that reader messages use.
#pragma once

#include <cstdint>
#include <string>

namespace vornex::serde {

/// How a number in exponent form writes its exponent's sign: only a minus (1e16, 1e-7), or
/// always one (1e+16, 1e-7), as some documents' readers expect.
enum class ExponentSign : std::uint8_t { MinusOnly, Always };

/// Appends a finite double as the shortest JSON text that reads back to it
/// (1.5, 3.0, 1e300, 1.2e-7).
void append_f64(std::string& out, double value, ExponentSign sign = ExponentSign::MinusOnly);

/// Appends a finite 32-bit float as the shortest text that reads back to the same
/// 32-bit value (1.1 stays 1.1, 3 is written 3.0).
void append_f32(std::string& out, float value, ExponentSign sign = ExponentSign::MinusOnly);

/// Plain decimal without exponent, shortest digits, integral values keeping ".0";
/// "NaN", "inf" and "-inf" for non-finite values. Used for "floating point `{}`".
std::string display_float(double value);

}  // namespace vornex::serde
