// The warning for content handles that a provider drops instead of sending.
#include "providers/common/dropped_content.h"

#include <string>
#include <vector>

#include "runtime/log.h"

namespace vornex::providers {

namespace {
// Turns a dropped content handle into one warning event, whose sentence and "kind" field take
// their word from the same name table.
constexpr std::string_view kTarget = "vornex::content";
}

std::string_view dropped_kind_name(DroppedKind kind) {
  // Indexed by the enumerator's numeric value, so the order must match DroppedKind: File is 3 and
  // gives "file". A new enumerator needs its name at the same position, or the lookup reads past
  // the array.
  static constexpr std::string_view names[] = {"image", "audio", "video", "file", "document"};
  return names[static_cast<int>(kind)];
}

void warn_unresolved_content_handle(llm::ProviderId target, const llm::ContentHandle& handle,
                                    DroppedKind kind) {
  VX_EVENT(Warn, kTarget,
           "ContentHandle requires a wired ContentStore to resolve; " +
               std::string(dropped_kind_name(kind)) + " content dropped.",
           {{"target_provider", std::string(llm::provider_id_variant_name(target))},
            {"handle_id", handle.id},
            {"handle_kind", std::string(llm::content_kind_name(handle.kind))},
            {"kind", std::string(dropped_kind_name(kind))}});
}

}  // namespace vornex::providers
