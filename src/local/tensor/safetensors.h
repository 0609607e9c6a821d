// A safetensors file, memory-mapped: its header read and checked against the bytes present, its
// tensors handed out as views (32-bit floats) or converted from half precision.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vornex::local {

struct SafetensorsEntry {
  std::string dtype;  // "F32", "F16", "BF16", ...
  std::vector<std::uint64_t> shape;
  std::size_t begin = 0, end = 0;  // byte range within the data section
};

class Safetensors {
 public:
  /// Maps the file and reads its header; every entry's range lies inside the file and matches
  /// its shape and type.
  static std::expected<Safetensors, std::string> open(const std::filesystem::path& path);
  /// Reads a header and data from memory (the bytes must outlive the object).
  static std::expected<Safetensors, std::string> from_bytes(std::span<const std::byte> bytes);

  const std::map<std::string, SafetensorsEntry>& entries() const { return entries_; }
  bool contains(const std::string& name) const { return entries_.contains(name); }
  /// An F32 tensor's values in place in the mapped file (empty for another type or a misaligned
  /// tensor, which `floats` copies instead).
  std::span<const float> f32_view(const std::string& name) const;
  /// The tensor's values as 32-bit floats (F32 copied, F16 and BF16 widened).
  std::expected<std::vector<float>, std::string> floats(const std::string& name) const;

 private:
  struct Mapping;
  std::shared_ptr<Mapping> mapping_;
  std::span<const std::byte> data_;
  std::map<std::string, SafetensorsEntry> entries_;
};

}  // namespace vornex::local
