// Warnings for content a provider cannot send: another provider's file, or a content handle
// that no content store resolved. The content is dropped; the call goes on.
#pragma once

#include <string_view>

#include "llm/content_handle.h"
#include "llm/usage.h"

namespace vornex::providers {

/// The kind of dropped content as the warnings name it.
enum class DroppedKind { Image, Audio, Video, File, Document };

std::string_view dropped_kind_name(DroppedKind kind);

/// "ProviderFile from a different provider requires a wired ContentStore to rehost; <kind>
/// content dropped." under "vornex::content", with the target, source provider and file id.
void warn_content_dropped(llm::ProviderId target, llm::ProviderId source, std::string_view file_id,
                          DroppedKind kind);

/// "ContentHandle requires a wired ContentStore to resolve; <kind> content dropped." under
/// "vornex::content", with the target provider and the handle's id and kind.
void warn_unresolved_content_handle(llm::ProviderId target, const llm::ContentHandle& handle,
                                    DroppedKind kind);

}  // namespace vornex::providers
