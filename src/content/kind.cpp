// The extension and MIME tables, and detection in its fixed order: declared type, bytes, name.
#include "content/kind.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/file.h"

namespace vornex::content {

namespace {

using K = ContentKind;

// Folds A to Z only, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One row of a lookup table. Keys must be lowercase, because callers fold their text first and the
// comparison is exact.
struct Entry {
  std::string_view key;
  ContentKind kind;
};

// Keys carry no dot and hold only the part after the last one: "a.tar.gz" is found as "gz", so a
// key such as "tar.gz" would never match.
constexpr Entry kExtensions[] = {
    {"png", K::Image},
    {"jpg", K::Image},
    {"jpeg", K::Image},
    {"gif", K::Image},
    {"webp", K::Image},
    {"tif", K::Image},
    {"tiff", K::Image},
    {"bmp", K::Image},
    {"svg", K::Image},
    {"ico", K::Image},
    {"avif", K::Image},
    {"heic", K::Image},
    {"heif", K::Image},
    {"mp3", K::Audio},
    {"wav", K::Audio},
    {"ogg", K::Audio},
    {"aac", K::Audio},
    {"m4a", K::Audio},
    {"wma", K::Audio},
    {"flac", K::Audio},
    {"opus", K::Audio},
    {"mp4", K::Video},
    {"mov", K::Video},
    {"mkv", K::Video},
    {"avi", K::Video},
    {"wmv", K::Video},
    {"flv", K::Video},
    {"m4v", K::Video},
    {"webm", K::Video},
    {"md", K::Document},
    {"markdown", K::Document},
    {"pdf", K::Document},
    {"doc", K::Document},
    {"docx", K::Document},
    {"ppt", K::Document},
    {"pptx", K::Document},
    {"xls", K::Document},
    {"xlsx", K::Document},
    {"odt", K::Document},
    {"ods", K::Document},
    {"odp", K::Document},
    {"rtf", K::Document},
    {"txt", K::Document},
    {"htm", K::Document},
    {"html", K::Document},
    {"epub", K::Document},
    {"glb", K::ThreeDModel},
    {"gltf", K::ThreeDModel},
    {"obj", K::ThreeDModel},
    {"fbx", K::ThreeDModel},
    {"usd", K::ThreeDModel},
    {"usdz", K::ThreeDModel},
    {"stl", K::ThreeDModel},
    {"ply", K::ThreeDModel},
    {"dae", K::ThreeDModel},
    {"3ds", K::ThreeDModel},
    {"abc", K::ThreeDModel},
    {"blend", K::ThreeDModel},
    {"stp", K::Cad},
    {"step", K::Cad},
    {"igs", K::Cad},
    {"iges", K::Cad},
    {"dwg", K::Cad},
    {"dxf", K::Cad},
    {"sat", K::Cad},
    {"x_t", K::Cad},
    {"x_b", K::Cad},
    {"ipt", K::Cad},
    {"iam", K::Cad},
    {"prt", K::Cad},
    {"asm", K::Cad},
    {"sldprt", K::Cad},
    {"sldasm", K::Cad},
    {"zip", K::Archive},
    {"tar", K::Archive},
    {"tgz", K::Archive},
    {"gz", K::Archive},
    {"bz2", K::Archive},
    {"xz", K::Archive},
    {"7z", K::Archive},
    {"rar", K::Archive},
    {"zst", K::Archive},
    {"ttf", K::Font},
    {"otf", K::Font},
    {"eot", K::Font},
    {"woff", K::Font},
    {"woff2", K::Font},
    {"c", K::Code},
    {"h", K::Code},
    {"rs", K::Code},
    {"py", K::Code},
    {"js", K::Code},
    {"ts", K::Code},
    {"go", K::Code},
    {"cc", K::Code},
    {"hh", K::Code},
    {"cs", K::Code},
    {"rb", K::Code},
    {"kt", K::Code},
    {"sh", K::Code},
    {"tsx", K::Code},
    {"jsx", K::Code},
    {"cpp", K::Code},
    {"cxx", K::Code},
    {"hpp", K::Code},
    {"php", K::Code},
    {"lua", K::Code},
    {"zsh", K::Code},
    {"ps1", K::Code},
    {"sql", K::Code},
    {"vue", K::Code},
    {"java", K::Code},
    {"bash", K::Code},
    {"fish", K::Code},
    {"swift", K::Code},
    {"scala", K::Code},
    {"astro", K::Code},
    {"svelte", K::Code},
    {"json", K::Data},
    {"jsonl", K::Data},
    {"ndjson", K::Data},
    {"yaml", K::Data},
    {"yml", K::Data},
    {"toml", K::Data},
    {"csv", K::Data},
    {"tsv", K::Data},
    {"xml", K::Data},
    {"ipc", K::Data},
    {"arrow", K::Data},
    {"parquet", K::Data},
    {"feather", K::Data},
};

// Whole subtypes, as they stand after "application/". They are tried before the substring search
// in application_kind, which is why "vnd.ms-pki.stl" gives Cad although it contains "stl".
constexpr Entry kApplicationSubtypes[] = {
    {"pdf", K::Document},
    {"rtf", K::Document},
    {"msword", K::Document},
    {"epub+zip", K::Document},
    {"vnd.oasis.opendocument.text", K::Document},
    {"vnd.oasis.opendocument.spreadsheet", K::Document},
    {"vnd.oasis.opendocument.presentation", K::Document},
    {"vnd.openxmlformats-officedocument.wordprocessingml.document", K::Document},
    {"vnd.openxmlformats-officedocument.spreadsheetml.sheet", K::Document},
    {"vnd.openxmlformats-officedocument.presentationml.presentation", K::Document},
    {"zip", K::Archive},
    {"gzip", K::Archive},
    {"x-tar", K::Archive},
    {"x-bzip", K::Archive},
    {"x-bzip2", K::Archive},
    {"vnd.rar", K::Archive},
    {"x-7z-compressed", K::Archive},
    {"x-zip-compressed", K::Archive},
    {"iges", K::Cad},
    {"step", K::Cad},
    {"acad", K::Cad},
    {"x-iges", K::Cad},
    {"x-step", K::Cad},
    {"x-acad", K::Cad},
    {"x-dxf", K::Cad},
    {"x-dwg", K::Cad},
    {"vnd.dxf", K::Cad},
    {"vnd.dwg", K::Cad},
    {"vnd.ms-pki.stl", K::Cad},
    {"json", K::Data},
    {"yaml", K::Data},
    {"toml", K::Data},
    {"x-yaml", K::Data},
    {"x-toml", K::Data},
    {"ld+json", K::Data},
    {"x-parquet", K::Data},
    {"vnd.apache.arrow.file", K::Data},
    {"vnd.apache.arrow.stream", K::Data},
    {"vnd.ms-fontobject", K::Font},
    {"octet-stream", K::Other},
};

// Scans in table order and the first equal key wins, so a second row with the same key would have
// no effect. A miss gives none rather than Other, which lets application_kind tell an unlisted
// subtype from one listed as Other.
template <std::size_t N>
std::optional<ContentKind> lookup(const Entry (&table)[N], std::string_view key) {
  for (const Entry& e : table)
    if (e.key == key) return e.kind;
  return std::nullopt;
}

// Subtypes not named here, "plain" and an empty one included, count as Code. A declared
// "text/plain" is therefore Code, while the extension "txt" gives Document.
ContentKind text_kind(std::string_view subtype) {
  if (subtype == "rtf" || subtype == "html" || subtype == "markdown" || subtype == "richtext")
    return K::Document;
  if (subtype == "csv" || subtype == "tab-separated-values") return K::Data;
  return K::Code;
}

ContentKind application_kind(std::string_view subtype) {
  if (std::optional<ContentKind> k = lookup(kApplicationSubtypes, subtype)) return *k;
  // Matches anywhere in the subtype, so "x-fbx" gives ThreeDModel. The order of the needles does
  // not matter, since they share one kind.
  for (std::string_view needle : {"gltf", "ply", "usdz", "fbx", "obj", "stl"})
    if (subtype.find(needle) != std::string_view::npos) return K::ThreeDModel;
  return K::Other;
}

}  // namespace

ContentKind content_kind_from_extension(std::string_view extension) {
  // An empty extension is what path_extension gives for a name ending in a dot, such as "notes.".
  if (extension.empty()) return K::Other;
  return lookup(kExtensions, ascii_lower(extension)).value_or(K::Other);
}

ContentKind content_kind_from_mime(std::string_view mime) {
  // The lowered copy must outlive type and subtype, which are views into it.
  const std::string lower = ascii_lower(mime);
  std::string_view type = lower;
  std::string_view subtype;
  // Splits at the first slash. Without one the whole text is the type and the subtype stays empty,
  // so a bare "image" still gives Image. Parameters after a semicolon stay in the subtype.
  if (std::size_t slash = type.find('/'); slash != std::string_view::npos) {
    // The subtype is cut first, because the next line shortens the view it is taken from.
    subtype = type.substr(slash + 1);
    type = type.substr(0, slash);
  }
  if (type == "font") return K::Font;
  if (type == "image") return K::Image;
  if (type == "audio") return K::Audio;
  if (type == "video") return K::Video;
  if (type == "model") return K::ThreeDModel;
  if (type == "text") return text_kind(subtype);
  if (type == "application") return application_kind(subtype);
  return K::Other;
}

// The result is a view into the caller's text and lives no longer than that. The loop keeps the
// last character, so "a/b//" gives "b", while "/" stays whole until the cut after its slash leaves
// it empty, hence none.
std::optional<std::string_view> path_file_name(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

std::optional<std::string_view> path_extension(std::string_view name) {
  std::optional<std::string_view> file = path_file_name(name);
  if (!file) return std::nullopt;
  std::size_t dot = file->rfind('.');
  // A dot at position 0 marks a hidden file, so ".profile" has no extension, while ".profile.txt"
  // has "txt". A dot at the end gives an extension that is present but empty.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file->substr(dot + 1);
}

namespace {

/// The kind the leading bytes give, with their MIME type; none when the first matching
/// signature's type is Other (sniffing stops there) or nothing matches.
std::optional<Detection> sniffed(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  std::optional<std::string_view> mime = sniff_mime(bytes);
  if (!mime) return std::nullopt;
  // The kind comes from the same MIME tables as a declared type, so a recognised signature and a
  // declaration of the same type agree.
  ContentKind kind = content_kind_from_mime(*mime);
  if (kind == K::Other) return std::nullopt;
  return Detection{kind, std::string(*mime)};
}

// Turns Other into none, so that callers can tell a name that decides nothing from one that does
// and go on to their own fallback.
std::optional<ContentKind> kind_of_name(std::string_view name) {
  std::optional<std::string_view> ext = path_extension(name);
  if (!ext) return std::nullopt;
  ContentKind kind = content_kind_from_extension(*ext);
  if (kind == K::Other) return std::nullopt;
  return kind;
}

}  // namespace

Detection detect_content(std::optional<std::span<const std::uint8_t>> bytes,
                         std::optional<std::string_view> mime_hint,
                         std::optional<std::string_view> file_name) {
  // An owned copy, because it may be moved into the result, which outlives the caller's view.
  std::optional<std::string> hint;
  if (mime_hint) hint.emplace(*mime_hint);
  if (hint) {
    ContentKind kind = content_kind_from_mime(*hint);
    // A declared type that maps to Other, such as "application/octet-stream", does not settle the
    // kind; the bytes and then the name are still tried.
    if (kind != K::Other) return {kind, std::move(hint)};
  }
  // When the bytes decide, the MIME type they show replaces the declared one. When the name
  // decides below, the declared one is kept: "application/octet-stream" with "a.png" and
  // unrecognised bytes gives Image, still with "application/octet-stream".
  if (bytes)
    if (std::optional<Detection> d = sniffed(*bytes)) return std::move(*d);
  if (file_name)
    if (std::optional<ContentKind> kind = kind_of_name(*file_name)) return {*kind, std::move(hint)};
  // Even when nothing decides the kind, the declared MIME type is handed back.
  return {K::Other, std::move(hint)};
}

Detection detect_from_path(const std::string& path) {
  // Only a regular file is sniffed: a FIFO or a device is left to its name, never waited on.
  if (path.find('\0') == std::string::npos) {
    if (auto file = base::ReadableFile::open(path)) {
      std::array<std::uint8_t, 8192> buffer;
      std::size_t n = 0;
      // One read may give fewer bytes than asked for, so reading goes on until the buffer is full,
      // the file ends or a read fails. After a failure the bytes already read are still sniffed.
      while (n < buffer.size()) {
        auto got = file->read_some(buffer.data() + n, buffer.size() - n);
        if (!got || *got == 0) break;
        n += *got;
      }
      // Only the n bytes read are passed on; the rest of the buffer is uninitialised.
      if (n > 0)
        if (std::optional<Detection> d = sniffed(std::span<const std::uint8_t>(buffer.data(), n)))
          return std::move(*d);
    }
  }
  // Reached when the path holds a NUL, the file cannot be opened or read, or its bytes are not
  // recognised. The name gives a kind but no MIME type.
  if (std::optional<ContentKind> kind = kind_of_name(path)) return {*kind, std::nullopt};
  // The default Detection: Other, without a MIME type.
  return {};
}

}  // namespace vornex::content
