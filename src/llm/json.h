// The JSON forms of the LLM data model: every record reads and writes through the
// serialisation engine (serde::from_json_text / from_json_value / to_json_text /
// to_json_value); this header gathers the records and adds the few entry points that are
// more than a generic read.
#pragma once

#include <cstddef>

#include "llm/artifact.h"
#include "llm/content_part.h"
#include "llm/media.h"
#include "llm/media_source.h"
#include "llm/message.h"
#include "llm/request.h"
#include "llm/response.h"
#include "llm/tool.h"
#include "llm/usage.h"
#include "serde/serde.h"

namespace vornex::llm {

/// The variant a media source's "type" value names: its index 0 ("url") to 4 ("handle").
serde::Result<std::size_t> image_source_variant_from_json(const json::Value& value);

}  // namespace vornex::llm
