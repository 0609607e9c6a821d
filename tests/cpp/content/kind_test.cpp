// Kinds from extensions and MIME types, and detection in its order.
#include "content/kind.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "content/tool_input.h"

namespace vornex::content {
namespace {

using K = ContentKind;

// A literal passed directly is cut at its first NUL; data with NULs inside must come as a
// std::string with its length.
std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(ContentKindTest, Extensions) {
  // The lookup takes the extension without its dot, ignores case and matches the whole text:
  // "tar.gz" is Other, while detection below splits "a.tar.gz" at its last dot, looks up "gz" and
  // finds Archive.
  const std::pair<std::string_view, K> cases[] = {
      {"png", K::Image},  {"JPG", K::Image},       {"Jpg", K::Image},   {"", K::Other},
      {".png", K::Other}, {"tar.gz", K::Other},    {"asm", K::Cad},     {"sql", K::Code},
      {"vue", K::Code},   {"stl", K::ThreeDModel}, {"xml", K::Data},    {"woff2", K::Font},
      {"x_t", K::Cad},    {"md", K::Document},     {"zst", K::Archive}, {"flac", K::Audio},
      {"m4v", K::Video},  {"exe", K::Other},
  };
  for (auto [ext, kind] : cases) EXPECT_EQ(content_kind_from_extension(ext), kind) << ext;
}

TEST(ContentKindTest, MimeTypes) {
  // Case is ignored but nothing is trimmed, so a parameter or a leading blank keeps an exact entry
  // from matching. An exact entry goes before the family: text/html is Document although text
  // alone is Code. Families such as model/ also cover unlisted subtypes. One format can differ by
  // route: the stl extension is ThreeDModel, its vendor MIME type Cad.
  const std::pair<std::string_view, K> cases[] = {
      {"IMAGE/PNG", K::Image},
      {"image", K::Image},
      {"text", K::Code},
      {"text/plain", K::Code},
      {"text/xml", K::Code},
      {"text/html", K::Document},
      {"text/csv", K::Data},
      {"application/json", K::Data},
      {"application/json; charset=utf-8", K::Other},
      {" image/png", K::Other},
      {"application/x-tgif-obj", K::ThreeDModel},
      {"application/vnd.ms-pki.stl", K::Cad},
      {"application/octet-stream", K::Other},
      {"model/anything", K::ThreeDModel},
      {"font/woff2", K::Font},
      {"application/vnd.ms-fontobject", K::Font},
      {"application", K::Other},
      {"message/rfc822", K::Other},
  };
  for (auto [mime, kind] : cases) EXPECT_EQ(content_kind_from_mime(mime), kind) << mime;
}

const std::vector<std::uint8_t> kPng = bytes_of(std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));
const std::vector<std::uint8_t> kPdf = bytes_of("%PDF-1.7\n");
// Stands for bytes that yield no type: the table below expects Font only when the file name says
// so.
const std::vector<std::uint8_t> kWoff = bytes_of(std::string("wOFF\0\x01\0\0", 8));
const std::vector<std::uint8_t> kUnknown = bytes_of("just some text");

TEST(ContentKindTest, DetectionOrder) {
  struct Case {
    // Null means that the caller has no bytes at all, which is not the same as having empty ones.
    const std::vector<std::uint8_t>* bytes;
    std::optional<std::string_view> hint;
    std::optional<std::string_view> name;
    Detection want;
  };
  // The order, by its rows: a specific hint beats bytes and name; otherwise recognised bytes
  // decide; then the name. An octet-stream or empty hint gives way to recognised bytes but is
  // handed back as the type when there are none. An unknown hint, as with m.glb, keeps its type
  // while the name supplies the kind. Names with no text before or after the dot have no
  // extension, and a URL's query spoils it.
  const Case cases[] = {
      {&kPdf, "image/png", "a.zip", {K::Image, "image/png"}},
      {&kPng, "application/octet-stream", std::nullopt, {K::Image, "image/png"}},
      {&kPng, std::nullopt, std::nullopt, {K::Image, "image/png"}},
      {&kPdf, std::nullopt, std::nullopt, {K::Document, "application/pdf"}},
      {&kWoff, std::nullopt, "font.woff", {K::Font, std::nullopt}},
      {&kWoff, std::nullopt, std::nullopt, {K::Other, std::nullopt}},
      {&kUnknown, "application/x-custom", "m.glb", {K::ThreeDModel, "application/x-custom"}},
      {nullptr, std::nullopt, std::nullopt, {K::Other, std::nullopt}},
      {nullptr, "application/octet-stream", std::nullopt, {K::Other, "application/octet-stream"}},
      {nullptr, "", "a.png", {K::Image, ""}},
      {&kPng, "", std::nullopt, {K::Image, "image/png"}},
      {nullptr, std::nullopt, ".png", {K::Other, std::nullopt}},
      {nullptr, std::nullopt, "..", {K::Other, std::nullopt}},
      {nullptr, std::nullopt, "noext", {K::Other, std::nullopt}},
      {nullptr, std::nullopt, "name.", {K::Other, std::nullopt}},
      {nullptr, std::nullopt, "a.tar.gz", {K::Archive, std::nullopt}},
      {nullptr, std::nullopt, "X.JPEG", {K::Image, std::nullopt}},
      {nullptr, std::nullopt, "dir/photo.png/", {K::Image, std::nullopt}},
      {nullptr, std::nullopt, "https://x.test/a.png?x=1", {K::Other, std::nullopt}},
  };
  for (const Case& c : cases) {
    // Left unset for a null pointer, so detection can tell absent bytes from an empty span.
    std::optional<std::span<const std::uint8_t>> bytes;
    if (c.bytes) bytes = *c.bytes;
    EXPECT_EQ(detect_content(bytes, c.hint, c.name), c.want)
        << c.hint.value_or("-") << " " << c.name.value_or("-");
  }
}

TEST(ContentKindTest, Signatures) {
  // RIFF and ftyp files share their first tag, so the four characters at offset 8 decide: WEBP is
  // an image, WAVE is audio. Rows whose NULs matter give a length; in the others the text ends at
  // the first NUL, so the ID3 row passes four bytes. The literals are split after \x18 because the
  // f of ftyp would count as a further hex digit.
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {std::string("\xFF\xD8\xFF\xE0", 4), "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\0\0\0\0WAVEfmt ", 16), "audio/x-wav"},
      {std::string("\0\0\0\x18"
                   "ftypisom\0\0\0\0",
                   16),
       "video/mp4"},
      {std::string("\0\0\0\x18"
                   "ftypM4A \0\0\0\0",
                   16),
       "audio/m4a"},
      {std::string("\0\0\0\x18"
                   "ftypavif\0\0\0\0",
                   16),
       "image/avif"},
      {"ID3\x03\0\0\0", "audio/mpeg"},
      {"OggS\0\x02", "audio/ogg"},
      {"fLaC\0\0\0\x22", "audio/x-flac"},
      {std::string("\x1F\x8B\x08\0", 4), "application/gzip"},
      {"<?xml version=\"1.0\"?><a/>", "text/xml"},
      {"  <!DOCTYPE html><html>", "text/html"},
      {"#!/bin/sh\necho", "text/x-shellscript"},
      {"PK\x03\x04rest", "application/zip"},
      {std::string("\0asm\x01\0\0\0", 8), "application/wasm"},
      {"plain words", std::nullopt},
  };
  for (const auto& [data, mime] : cases) EXPECT_EQ(sniff_mime(bytes_of(data)), mime) << data;
}

TEST(ContentKindTest, DetectFromPath) {
  const std::string dir = ::testing::TempDir();
  // A file that cannot be read is no error: the name alone decides and no type is reported.
  EXPECT_EQ(detect_from_path(dir + "/missing-file.csv"), (Detection{K::Data, std::nullopt}));
  { std::ofstream(dir + "/empty.png"); }
  // An empty file exists but has no signature to find, so again the name decides.
  EXPECT_EQ(detect_from_path(dir + "/empty.png"), (Detection{K::Image, std::nullopt}));
  {
    // The .bin extension says nothing about the kind, so the result can come only from the bytes.
    // The inner block closes the stream, which flushes it before the file is read.
    std::ofstream out(dir + "/real.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(kPng.data()),
              static_cast<std::streamsize>(kPng.size()));
  }
  EXPECT_EQ(detect_from_path(dir + "/real.bin"), (Detection{K::Image, "image/png"}));
  // The length 12 keeps the NUL inside the path. Detection must neither fail nor stop at it: the
  // .png behind it still gives the kind.
  EXPECT_EQ(detect_from_path(std::string("bad\0path.png", 12)),
            (Detection{K::Image, std::nullopt}));
  std::remove((dir + "/empty.png").c_str());
  std::remove((dir + "/real.bin").c_str());
}

TEST(ContentRefTest, SchemaShapes) {
  // The extra properties hold a "photo" of their own, of type integer. The expected schema shows
  // that the content reference replaces it, while "page" is kept and is not made required.
  json::Value extra = {{"photo", {{"type", "integer"}}}, {"page", {{"type", "integer"}}}};
  json::Value schema = content_ref_tool_input("photo", K::Image, "Input photo", extra);
  EXPECT_EQ(schema.dump(),
            R"({"properties":{"page":{"type":"integer"},"photo":{"description":"Input photo",)"
            R"("type":"string","x-vornex-content-ref":{"kind":"image"}}},"required":["photo"],)"
            R"("type":"object"})");
}

}  // namespace
}  // namespace vornex::content
