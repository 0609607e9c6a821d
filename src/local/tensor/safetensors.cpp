// Reading safetensors files.
#include "local/tensor/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "serde/serde.h"

namespace vornex::local {

// Parses the JSON header of a tensor file and hands out the tensor bytes behind it. `open` maps
// the file and passes the bytes to `from_bytes`, which checks each entry before storing it, so the
// accessors can index `data_` without checking ranges again. `data_` points into the mapping, and
// the shared `mapping_` keeps that memory alive across copies of the object. Spans from `f32_view`
// do not hold the mapping, so they must not outlive the last copy.
struct Safetensors::Mapping {
  void* addr = nullptr;
  std::size_t size = 0;
  ~Mapping() {
    // A failed mmap leaves MAP_FAILED here and an empty file leaves null; neither may reach
    // munmap.
    if (addr != nullptr && addr != MAP_FAILED) munmap(addr, size);
  }
};

namespace {

// A header larger than this is refused: real headers are a few hundred kilobytes at most.
constexpr std::uint64_t kMaxHeader = 100u << 20;

// Bytes per element. Zero marks an unknown type, which `from_bytes` turns into an error.
std::size_t dtype_size(const std::string& t) {
  if (t == "F64" || t == "I64" || t == "U64") return 8;
  if (t == "F32" || t == "I32" || t == "U32") return 4;
  if (t == "F16" || t == "BF16" || t == "I16" || t == "U16") return 2;
  if (t == "I8" || t == "U8" || t == "BOOL" || t == "F8_E4M3" || t == "F8_E5M2") return 1;
  return 0;
}

// Widens a half float by moving its fields. The exponent bias goes from 15 to 127, hence the 112:
// 0x3C00 has exponent 15, which becomes 127 and gives 1.0.
float half(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
  // Zero and subnormals have no implicit leading bit, so the value is the mantissa times 2^-24.
  if (exp == 0) {
    const float v = static_cast<float>(mant) * (1.0f / 16777216.0f);
    return sign ? -v : v;
  }
  // Exponent 31 means infinity or NaN and must map to the all-ones exponent; adding 112 would give
  // a finite number.
  std::uint32_t bits =
      exp == 31 ? sign | 0x7F800000u | (mant << 13) : sign | ((exp + 112) << 23) | (mant << 13);
  float out;
  std::memcpy(&out, &bits, 4);
  return out;
}

}  // namespace

std::expected<Safetensors, std::string> Safetensors::from_bytes(std::span<const std::byte> bytes) {
  if (bytes.size() < 8)
    return std::unexpected(std::string("file too short for a safetensors header"));
  std::uint64_t n = 0;
  std::memcpy(&n, bytes.data(), 8);
  // The size was checked above, so the subtraction cannot wrap.
  if (n > kMaxHeader || n > bytes.size() - 8)
    return std::unexpected("header length " + std::to_string(n) + " exceeds the file");
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + 8, n);
  auto header = serde::parse_json_text(text);
  if (!header) return std::unexpected("bad header: " + header.error().text());
  if (!header->is_object()) return std::unexpected(std::string("bad header: expected an object"));
  Safetensors out;
  out.data_ = bytes.subspan(8 + n);
  for (auto it = header->begin(); it != header->end(); ++it) {
    if (it.key() == "__metadata__") continue;
    const auto& v = it.value();
    const std::string where = "tensor `" + it.key() + "`: ";
    if (!v.is_object() || !v.contains("dtype") || !v["dtype"].is_string() || !v.contains("shape") ||
        !v["shape"].is_array() || !v.contains("data_offsets") || !v["data_offsets"].is_array() ||
        v["data_offsets"].size() != 2) {
      return std::unexpected(where + "expected dtype, shape and data_offsets");
    }
    SafetensorsEntry e;
    e.dtype = v["dtype"].get<std::string>();
    const std::size_t size = dtype_size(e.dtype);
    if (size == 0) return std::unexpected(where + "unknown dtype " + e.dtype);
    // The element count must fit the bytes present, checked without overflow.
    std::uint64_t count = 1;
    for (const auto& d : v["shape"]) {
      if (!d.is_number_unsigned()) return std::unexpected(where + "bad shape");
      const auto dim = d.get<std::uint64_t>();
      // Dividing instead of multiplying keeps the test free of overflow. A zero dimension skips
      // it, since it makes the count zero and would divide by zero.
      if (dim != 0 && count > out.data_.size() / dim)
        return std::unexpected(where + "shape larger than the file");
      count *= dim;
      e.shape.push_back(dim);
    }
    const auto& o = v["data_offsets"];
    if (!o[0].is_number_unsigned() || !o[1].is_number_unsigned())
      return std::unexpected(where + "bad data_offsets");
    const auto b = o[0].get<std::uint64_t>(), end = o[1].get<std::uint64_t>();
    if (b > end || end > out.data_.size())
      return std::unexpected(where + "data_offsets outside the file");
    // An F32 tensor of shape [2, 3] has 6 elements, so its offsets must lie 24 bytes apart. The
    // accessors rely on this when they divide the range by the element size.
    if (end - b != count * size)
      return std::unexpected(where + "data_offsets do not match the shape");
    e.begin = b;
    e.end = end;
    out.entries_.emplace(it.key(), std::move(e));
  }
  return out;
}

std::expected<Safetensors, std::string> Safetensors::open(const std::filesystem::path& path) {
  auto file = base::ReadableFile::open(path);
  if (!file) return std::unexpected("cannot open " + path.string() + ": " + file.error().text());
  auto mapping = std::make_shared<Mapping>();
  mapping->size = static_cast<std::size_t>(file->size());
  // mmap rejects a zero length, so an empty file keeps a null address and `from_bytes` reports it
  // as too short.
  if (mapping->size > 0) {
    mapping->addr = mmap(nullptr, mapping->size, PROT_READ, MAP_PRIVATE, file->fd(), 0);
  }
  if (mapping->addr == MAP_FAILED)
    return std::unexpected("cannot map " + path.string() + ": " + base::os_error_text(errno));
  auto out = from_bytes({static_cast<const std::byte*>(mapping->addr), mapping->size});
  if (!out) return std::unexpected(path.string() + ": " + out.error());
  // Attached last, once parsing has succeeded; on the error paths the local pointer unmaps the
  // file.
  out->mapping_ = std::move(mapping);
  return out;
}

std::span<const float> Safetensors::f32_view(const std::string& name) const {
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.dtype != "F32") return {};
  const std::byte* p = data_.data() + it->second.begin;
  // The data section starts at 8 plus the header length, so a header of 61 bytes puts it at offset
  // 69, where floats would be misaligned.
  if (reinterpret_cast<std::uintptr_t>(p) % alignof(float) != 0) return {};
  return {reinterpret_cast<const float*>(p), (it->second.end - it->second.begin) / sizeof(float)};
}

std::expected<std::vector<float>, std::string> Safetensors::floats(const std::string& name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::unexpected("cannot find tensor " + name);
  const SafetensorsEntry& e = it->second;
  const std::byte* p = data_.data() + e.begin;
  const std::size_t bytes = e.end - e.begin;
  std::vector<float> out;
  if (e.dtype == "F32") {
    out.resize(bytes / 4);
    std::memcpy(out.data(), p, bytes);
  } else if (e.dtype == "F16" || e.dtype == "BF16") {
    out.resize(bytes / 2);
    for (std::size_t k = 0; k < out.size(); ++k) {
      std::uint16_t h;
      // Copied bytewise because the tensor may start at an odd address.
      std::memcpy(&h, p + 2 * k, 2);
      if (e.dtype == "F16") {
        out[k] = half(h);
      } else {
        // BF16 is the upper half of a 32-bit float: 0x3F80 becomes 0x3F800000, which is 1.0.
        const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
        std::memcpy(&out[k], &bits, 4);
      }
    }
  } else {
    return std::unexpected("tensor " + name + " has dtype " + e.dtype + ", not a float type");
  }
  return out;
}

}  // namespace vornex::local
