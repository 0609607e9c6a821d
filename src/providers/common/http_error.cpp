// The warning for provider files that cannot be sent to another provider.
#include "providers/common/http_error.h"

#include "runtime/log.h"

namespace vornex::providers {

// Reports one content part that cannot move between providers as a single warning event, with the
// kind both in the sentence and as a field of its own. It only logs: leaving the content out of
// the request is up to the caller.
void warn_provider_file_rehost(llm::ProviderId target, llm::ProviderId source,
                               std::string_view file_id, std::string_view kind) {
  VX_EVENT(Warn, "vornex::content",
           "ProviderFile from a different provider requires a wired ContentStore to rehost; " +
               std::string(kind) + " content dropped.",
           {{"target_provider", std::string(llm::provider_id_variant_name(target))},
            {"source_provider", std::string(llm::provider_id_variant_name(source))},
            {"file_id", std::string(file_id)},
            {"kind", std::string(kind)}});
}

}  // namespace vornex::providers
