// The warning for a content handle that no content store resolved: the content is dropped and
// the call goes on. (Another provider's files: `warn_provider_file_rehost` in http_error.h.)
#pragma once

#include <string_view>

#include "llm/content_handle.h"
#include "llm/usage.h"

namespace vornex::providers {

/// The kind of dropped content as the warnings name it.
enum class DroppedKind { Image, Audio, Video, File, Document };

std::string_view dropped_kind_name(DroppedKind kind);

/// "ContentHandle requires a wired ContentStore to resolve; <kind> content dropped." under
/// "vornex::content", with the target provider and the handle's id and kind.
void warn_unresolved_content_handle(llm::ProviderId target, const llm::ContentHandle& handle,
                                    DroppedKind kind);

}  // namespace vornex::providers
