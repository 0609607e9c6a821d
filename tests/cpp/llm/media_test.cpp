// Media types to and from MIME texts.
#include "llm/media.h"

#include <gtest/gtest.h>

namespace vornex::llm {
namespace {

using F = MediaFormat;

// Matching ignores case but does not trim: a parameter or a leading space makes the text an
// `other` type. Unknown texts are kept in lower case, as `Application/X-Thing` shows.
TEST(MediaType, FromMimeTable) {
  struct Case {
    const char* mime;
    MediaType expected;
  };
  const Case cases[] = {
      {"IMAGE/PNG", F::Png},
      {"image/jpg", F::Jpeg},
      {"image/jpeg", F::Jpeg},
      {"audio/x-wav", F::Wav},
      {"audio/wave", F::Wav},
      {"image/vnd.microsoft.icon", F::Ico},
      {"image/x-icon", F::Ico},
      {"audio/mp4", F::M4a},
      {"video/mp4", F::Mp4},
      {"audio/webm", F::WebmAudio},
      {"audio/mp3", F::Mp3},
      {"model/gltf+json", F::Gltf},
      {"application/octet-stream", MediaType::other("application/octet-stream")},
      {"Application/X-Thing", MediaType::other("application/x-thing")},
      {"image/png; q=1", MediaType::other("image/png; q=1")},
      {" image/png", MediaType::other(" image/png")},
      {"", MediaType::other("")},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaType::from_mime(c.mime), c.expected) << c.mime;
}

TEST(MediaType, MimeTypeRoundTripsExceptFbx) {
  // The bound `i + 1` leaves out the last index, kFormatCount - 1.
  for (std::size_t i = 0; i + 1 < MediaType::kFormatCount; ++i) {
    MediaType t(static_cast<F>(i));
    // Fbx is written as the generic octet-stream type, which from_mime reads as `other`, so it
    // cannot come back as Fbx.
    if (t.format() == F::Fbx) {
      EXPECT_EQ(t.mime_type(), "application/octet-stream");
      continue;
    }
    EXPECT_EQ(MediaType::from_mime(t.mime_type()), t) << t.name();
  }
  EXPECT_EQ(MediaType(F::M4a).mime_type(), "audio/mp4");
  EXPECT_EQ(MediaType(F::WebP).name(), "web_p");
  // other() keeps the case it was given; only from_mime lowers it.
  EXPECT_EQ(MediaType::other("Text/X-Custom").mime_type(), "Text/X-Custom");
}

}  // namespace
}  // namespace vornex::llm
