// File-type signatures over leading bytes: an ordered table, first match wins. Each test checks
// the format's published magic number.
#include <cstring>

#include "content/kind.h"

namespace vornex::content {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Names the MIME type of a file from its leading bytes. sniff_mime walks kSignatures from the top
// and returns the type of the first row whose test accepts the bytes, so a narrow format has to
// stand above the container it lives in. The tests share no state. Fixed-offset tests go through
// this helper, which checks the length before comparing, so input too short for a magic is a plain
// mismatch.
bool at(Bytes b, std::size_t offset, std::string_view magic) {
  return b.size() >= offset + magic.size() &&
         std::memcmp(b.data() + offset, magic.data(), magic.size()) == 0;
}
// A magic that holds a zero byte must come with an explicit length, as in string_view("II*\0", 4);
// a plain literal would be cut at its first NUL.
bool starts(Bytes b, std::string_view magic) {
  return at(b, 0, magic);
}
bool contains(Bytes b, std::string_view needle) {
  std::string_view hay(reinterpret_cast<const char*>(b.data()), b.size());
  return hay.find(needle) != std::string_view::npos;
}

// --- ISO base media ("ftyp") brands
std::string_view major_brand(Bytes b) {
  // Bytes 0 to 3 hold the box size, 4 to 7 the tag and 8 to 11 the brand. The tag match proves
  // only 8 bytes, so the second check keeps the view below inside the input.
  if (!at(b, 4, "ftyp") || b.size() < 12) return {};
  return {reinterpret_cast<const char*>(b.data() + 8), 4};
}
// Looks at the major brand alone, not at the compatible brands after it. Trailing spaces count: an
// entry must be written "M4A " to match.
bool brand_in(Bytes b, std::initializer_list<std::string_view> brands) {
  std::string_view brand = major_brand(b);
  if (brand.empty()) return false;
  for (std::string_view want : brands)
    if (brand == want) return true;
  return false;
}

// --- containers that other formats live in
bool zip(Bytes b) {
  // A zip can open with a local file header, with the end record of an archive without entries, or
  // with the marker of a split archive. The narrower tests take only the first, since they need an
  // entry.
  return starts(b, "PK\x03\x04") || starts(b, "PK\x05\x06") || starts(b, "PK\x07\x08");
}
/// A zip whose first entry is the uncompressed "mimetype" file naming `mime`.
bool zip_mimetype(Bytes b, std::string_view mime) {
  // A local file header has 30 fixed bytes, then the entry name, an optional extra field and the
  // data. "mimetype" takes 8 bytes, so `mime` sits at 30 + 8 = 38 only when there is no extra
  // field and the data is stored uncompressed.
  return starts(b, "PK\x03\x04") && at(b, 30, "mimetype") && at(b, 38, mime);
}
/// An Office Open XML package holding an entry under `folder`.
bool ooxml(Bytes b, std::string_view folder) {
  // Entry names are not compressed, which is why a raw search finds them. The folder name could
  // occur in any zip, so a part typical of the package is required too. If the given bytes end
  // before these names, the plain zip row can still match.
  return starts(b, "PK\x03\x04") && contains(b, folder) &&
         (contains(b, "[Content_Types].xml") || contains(b, "_rels/.rels"));
}
constexpr std::string_view kOle("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
bool ole(Bytes b) {
  return starts(b, kOle);
}
/// An OLE compound file whose directory names `stream` (UTF-16LE).
bool ole_stream(Bytes b, std::string_view stream) {
  if (!ole(b)) return false;
  std::string wide;
  // Widens ASCII to UTF-16LE with a zero byte after each character: "Book" becomes 42 00 6F 00 6F
  // 00 6B 00. Case counts, so "Book" is not found inside "Workbook".
  for (char c : stream) {
    wide += c;
    wide += '\0';
  }
  return contains(b, wide);
}
bool riff(Bytes b, std::string_view form) {
  return starts(b, "RIFF") && at(b, 8, form);
}
bool ebml_doc(Bytes b, std::string_view doc_type) {
  // Matroska and WebM share this magic and differ in the document type named in the header. The
  // 64-byte window keeps a chance match in later data from deciding, and the min keeps subspan
  // valid for shorter input.
  return starts(b, "\x1A\x45\xDF\xA3") &&
         contains(b.subspan(0, std::min<std::size_t>(b.size(), 64)), doc_type);
}

bool html(Bytes b) {
  std::size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r')) ++i;
  // Entries must be in upper case, because the input is folded to upper case before it is
  // compared.
  static constexpr std::string_view tags[] = {"<!DOCTYPE HTML",
                                              "<HTML",
                                              "<HEAD",
                                              "<SCRIPT",
                                              "<IFRAME",
                                              "<H1",
                                              "<DIV",
                                              "<FONT",
                                              "<TABLE",
                                              "<A",
                                              "<STYLE",
                                              "<TITLE",
                                              "<B",
                                              "<BODY",
                                              "<BR",
                                              "<P",
                                              "<!--"};
  for (std::string_view tag : tags) {
    // Room is needed for the tag and the byte after it: "<b>" at offset 0 needs 2 + 1 = 3 bytes. A
    // tag that does not fit is skipped, since a shorter one later in the list may still fit.
    if (b.size() < i + tag.size() + 1) continue;
    bool match = true;
    for (std::size_t k = 0; k < tag.size() && match; ++k) {
      char c = static_cast<char>(b[i + k]);
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      match = c == tag[k];
    }
    std::uint8_t next = b[i + tag.size()];
    // The next byte must end the tag, so "<A" accepts "<a href" but not "<article", and "<B" does
    // not claim "<body".
    if (match && (next == ' ' || next == '>')) return true;
  }
  return false;
}

bool xml(Bytes b) {
  std::size_t i = starts(b, "\xEF\xBB\xBF") ? 3 : 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r')) ++i;
  // The trailing space is part of the match, so "<?xml-stylesheet" does not count as a
  // declaration.
  return at(b, i, "<?xml ");
}

// The layer bits keep this apart from AAC, which shares the 0xFF sync byte: 0xFB & 0x06 is 0x02
// and matches, while 0xF1 & 0x06 is 0 and is left to `aac` further down the table.
bool mp3(Bytes b) {
  if (starts(b, "ID3")) return true;
  // An MPEG-1/2 layer III frame header: sync bits, then layer bits 01.
  return b.size() >= 2 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0 && (b[1] & 0x06) == 0x02;
}

bool aac(Bytes b) {
  return b.size() >= 2 && b[0] == 0xFF && (b[1] == 0xF1 || b[1] == 0xF9);
}

bool eot(Bytes b) {
  // The length check covers index 35, the highest one read, so the byte tests after it need no
  // checks of their own.
  return b.size() >= 36 && b[34] == 'L' && b[35] == 'P' &&
         ((b[8] == 0x02 && b[9] == 0x00 && b[10] == 0x01) ||
          (b[8] == 0x01 && b[9] == 0x00 && b[10] == 0x00) ||
          (b[8] == 0x02 && b[9] == 0x00 && b[10] == 0x02));
}

bool mach(Bytes b) {
  return starts(b, "\xFE\xED\xFA\xCE") || starts(b, "\xFE\xED\xFA\xCF") ||
         starts(b, "\xCE\xFA\xED\xFE") || starts(b, "\xCF\xFA\xED\xFE");
}

// The machine number is weak evidence by itself, so the high byte of the little-endian section
// count at offset 2 must be zero as well, which means fewer than 256 sections. The file header is
// 20 bytes long.
bool coff(Bytes b) {
  // x86-64 and i386 COFF objects: machine type, then a small section count.
  return b.size() >= 20 && ((b[0] == 0x64 && b[1] == 0x86) || (b[0] == 0x4C && b[1] == 0x01)) &&
         b[3] == 0x00;
}

bool cpio(Bytes b) {
  // The binary form stores octal 070707, which is 0x71C7, in the writer's byte order, hence both
  // orders. The ASCII forms spell their number out in six digits.
  return starts(b, "\xC7\x71") || starts(b, "\x71\xC7") || starts(b, "070701") ||
         starts(b, "070702") || starts(b, "070707");
}

// `test` is a plain function pointer, so a row takes a named test or a lambda without captures. It
// must cope with any length, since sniff_mime rules out only empty input.
struct Signature {
  std::string_view mime;
  bool (*test)(Bytes);
};

constexpr std::string_view kPe = "application/vnd.microsoft.portable-executable";

// The order is part of the contract: the first match decides.
const Signature kSignatures[] = {
    {"application/wasm", [](Bytes b) { return starts(b, std::string_view("\0asm\x01\0\0\0", 8)); }},
    {"application/x-executable",
     [](Bytes b) {
       // The literal is split because E is a hex digit and would otherwise be read into the \x7F
       // escape.
       return starts(b,
                     "\x7F"
                     "ELF");
     }},
    {kPe, [](Bytes b) { return starts(b, "MZ"); }},
    {kPe, [](Bytes b) { return starts(b, "MZ"); }},
    {"application/java", [](Bytes b) { return starts(b, "\xCA\xFE\xBA\xBE"); }},
    {"application/x-llvm", [](Bytes b) { return starts(b, "BC\xC0\xDE"); }},
    {"application/x-mach-binary", mach},
    {"application/vnd.android.dex",
     [](Bytes b) { return starts(b, "dex\n") && at(b, 7, std::string_view("\0", 1)); }},
    {"application/vnd.android.dey",
     [](Bytes b) { return starts(b, "dey\n") && at(b, 7, std::string_view("\0", 1)); }},
    {"application/x-x509-ca-cert", [](Bytes b) { return starts(b, "\x30\x82"); }},
    {"application/x-executable", coff},
    {"application/x-x509-ca-cert", [](Bytes b) { return starts(b, "-----BEGIN "); }},
    {"application/epub+zip", [](Bytes b) { return zip_mimetype(b, "application/epub+zip"); }},
    {"application/x-mobipocket-ebook", [](Bytes b) { return at(b, 60, "BOOKMOBI"); }},
    {"image/jpeg", [](Bytes b) { return starts(b, "\xFF\xD8\xFF"); }},
    {"image/jp2",
     [](Bytes b) { return starts(b, std::string_view("\0\0\0\x0CjP  \r\n\x87\n", 12)); }},
    {"image/png", [](Bytes b) { return starts(b, "\x89PNG\r\n\x1A\n"); }},
    {"image/gif", [](Bytes b) { return starts(b, "GIF87a") || starts(b, "GIF89a"); }},
    {"image/webp", [](Bytes b) { return riff(b, "WEBP"); }},
    {"image/x-canon-cr2",
     [](Bytes b) {
       // These files also carry the TIFF magic, so this row has to stay above image/tiff.
       return (starts(b, std::string_view("II*\0", 4)) ||
               starts(b, std::string_view("MM\0*", 4))) &&
              at(b, 8, "CR");
     }},
    {"image/tiff",
     [](Bytes b) {
       return starts(b, std::string_view("II*\0", 4)) || starts(b, std::string_view("MM\0*", 4));
     }},
    {"image/bmp", [](Bytes b) { return starts(b, "BM") && b.size() >= 14; }},
    {"image/vnd.ms-photo", [](Bytes b) { return starts(b, "II\xBC"); }},
    {"image/vnd.adobe.photoshop", [](Bytes b) { return starts(b, "8BPS"); }},
    {"image/vnd.microsoft.icon",
     [](Bytes b) { return starts(b, std::string_view("\0\0\x01\0", 4)); }},
    {"image/heif",
     [](Bytes b) {
       return brand_in(b, {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"});
     }},
    {"image/avif",
     [](Bytes b) {
       return brand_in(b, {"avif", "avis"});
     }},
    {"image/jxl",
     [](Bytes b) {
       return starts(b, "\xFF\x0A") || starts(b, std::string_view("\0\0\0\x0CJXL \r\n\x87\n", 12));
     }},
    {"image/openraster", [](Bytes b) { return zip_mimetype(b, "image/openraster"); }},
    {"image/vnd.djvu", [](Bytes b) { return starts(b, "AT&TFORM") && at(b, 12, "DJV"); }},
    {"video/mp4",
     [](Bytes b) {
       return brand_in(
           b, {"avc1", "dash", "iso2", "iso3", "iso4", "iso5", "iso6", "isom", "mmp4", "mp41",
               "mp42", "mp4v", "mp71", "MSNV", "NDAS", "NDSC", "NSDC", "NDSH", "NDSM", "NDSP",
               "NDSS", "NDXC", "NDXH", "NDXM", "NDXP", "NDXS", "F4V ", "F4P "});
     }},
    {"video/x-m4v",
     [](Bytes b) {
       return brand_in(b, {"M4V ", "M4VH", "M4VP"});
     }},
    {"video/x-matroska", [](Bytes b) { return ebml_doc(b, "matroska"); }},
    {"video/webm", [](Bytes b) { return ebml_doc(b, "webm"); }},
    {"video/quicktime",
     [](Bytes b) {
       // Older QuickTime files have no ftyp box, so other kinds of first box are accepted too; the
       // name follows the 4-byte box size.
       return brand_in(b, {"qt  "}) || at(b, 4, "moov") || at(b, 4, "mdat") || at(b, 4, "wide") ||
              at(b, 4, "free");
     }},
    {"video/x-msvideo", [](Bytes b) { return riff(b, "AVI "); }},
    {"video/x-ms-wmv", [](Bytes b) { return starts(b, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"); }},
    {"video/mpeg",
     [](Bytes b) {
       return starts(b, std::string_view("\0\0\x01\xBA", 4)) ||
              starts(b, std::string_view("\0\0\x01\xB3", 4));
     }},
    {"video/x-flv", [](Bytes b) { return starts(b, "FLV\x01"); }},
    {"audio/midi", [](Bytes b) { return starts(b, "MThd"); }},
    {"audio/mpeg", mp3},
    {"audio/m4a", [](Bytes b) { return brand_in(b, {"M4A "}); }},
    {"audio/opus", [](Bytes b) { return starts(b, "OggS") && at(b, 28, "OpusHead"); }},
    {"audio/ogg", [](Bytes b) { return starts(b, "OggS"); }},
    {"audio/x-flac", [](Bytes b) { return starts(b, "fLaC"); }},
    {"audio/x-wav", [](Bytes b) { return riff(b, "WAVE"); }},
    {"audio/amr", [](Bytes b) { return starts(b, "#!AMR\n"); }},
    {"audio/aac", aac},
    {"audio/x-aiff", [](Bytes b) { return starts(b, "FORM") && at(b, 8, "AIFF"); }},
    {"audio/x-dsf", [](Bytes b) { return starts(b, "DSD "); }},
    {"audio/x-ape", [](Bytes b) { return starts(b, "MAC "); }},
    {"application/font-woff", [](Bytes b) { return starts(b, "wOFF"); }},
    {"application/font-woff", [](Bytes b) { return starts(b, "wOF2"); }},
    {"application/font-sfnt",
     [](Bytes b) { return starts(b, std::string_view("\0\x01\0\0\0", 5)); }},
    {"application/font-sfnt", [](Bytes b) { return starts(b, "OTTO"); }},
    {"application/msword", [](Bytes b) { return ole_stream(b, "WordDocument"); }},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     [](Bytes b) { return ooxml(b, "word/"); }},
    {"application/vnd.ms-excel",
     [](Bytes b) { return ole_stream(b, "Workbook") || ole_stream(b, "Book"); }},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     [](Bytes b) { return ooxml(b, "xl/"); }},
    {"application/vnd.ms-powerpoint", [](Bytes b) { return ole_stream(b, "PowerPoint Document"); }},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
     [](Bytes b) { return ooxml(b, "ppt/"); }},
    {"application/vnd.oasis.opendocument.text",
     [](Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.text"); }},
    {"application/vnd.oasis.opendocument.spreadsheet",
     [](Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.spreadsheet"); }},
    {"application/vnd.oasis.opendocument.presentation",
     [](Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.presentation"); }},
    {"application/epub+zip", [](Bytes b) { return zip_mimetype(b, "application/epub+zip"); }},
    {"application/zip", zip},
    {"application/x-tar", [](Bytes b) { return at(b, 257, "ustar"); }},
    {"application/vnd.rar",
     [](Bytes b) {
       return starts(b, std::string_view("Rar!\x1A\x07\x00", 7)) ||
              starts(b, std::string_view("Rar!\x1A\x07\x01\x00", 8));
     }},
    {"application/gzip", [](Bytes b) { return starts(b, "\x1F\x8B\x08"); }},
    {"application/x-bzip2", [](Bytes b) { return starts(b, "BZh"); }},
    {"application/x-7z-compressed", [](Bytes b) { return starts(b, "7z\xBC\xAF\x27\x1C"); }},
    {"application/x-xz",
     [](Bytes b) {
       // Split because 7 is a hex digit and would be read into the \xFD escape. The length of 6
       // makes the closing zero byte count.
       return starts(b, std::string_view("\xFD"
                                         "7zXZ\0",
                                         6));
     }},
    {"application/pdf", [](Bytes b) { return starts(b, "%PDF"); }},
    {"application/x-shockwave-flash",
     [](Bytes b) { return at(b, 1, "WS") && (b[0] == 'C' || b[0] == 'F' || b[0] == 'Z'); }},
    {"application/rtf", [](Bytes b) { return starts(b, "{\\rtf"); }},
    {"application/octet-stream", eot},
    {"application/postscript", [](Bytes b) { return starts(b, "%!"); }},
    {"application/vnd.sqlite3",
     [](Bytes b) { return starts(b, std::string_view("SQLite format 3\0", 16)); }},
    {"application/x-nintendo-nes-rom", [](Bytes b) { return starts(b, "NES\x1A"); }},
    {"application/x-google-chrome-extension", [](Bytes b) { return starts(b, "Cr24"); }},
    {"application/vnd.ms-cab-compressed",
     [](Bytes b) { return starts(b, "MSCF") || starts(b, "ISc("); }},
    {"application/vnd.debian.binary-package",
     [](Bytes b) { return starts(b, "!<arch>\ndebian-binary"); }},
    {"application/x-unix-archive", [](Bytes b) { return starts(b, "!<arch>\n"); }},
    {"application/x-compress",
     [](Bytes b) { return starts(b, "\x1F\xA0") || starts(b, "\x1F\x9D"); }},
    {"application/x-lzip", [](Bytes b) { return starts(b, "LZIP"); }},
    {"application/x-rpm", [](Bytes b) { return starts(b, "\xED\xAB\xEE\xDB"); }},
    {"application/dicom", [](Bytes b) { return at(b, 128, "DICM"); }},
    {"application/zstd", [](Bytes b) { return starts(b, "\x28\xB5\x2F\xFD"); }},
    {"application/x-ole-storage", ole},
    {"application/x-cpio", cpio},
    {"text/html", html},
    {"text/xml", xml},
    {"text/x-shellscript", [](Bytes b) { return starts(b, "#!/"); }},
};

}  // namespace

// The answer depends on how many leading bytes are passed: tar needs at least 257 + 5 = 262. The
// returned view points at a string literal and stays valid after `bytes` is gone.
std::optional<std::string_view> sniff_mime(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  // Order settles overlaps: Opus comes before plain Ogg, a Debian package before a Unix archive,
  // and the bare OLE test after those that look for a stream. A new row placed below a broader one
  // is not reached for files the broader one accepts.
  for (const Signature& s : kSignatures)
    if (s.test(bytes)) return s.mime;
  return std::nullopt;
}

}  // namespace vornex::content
