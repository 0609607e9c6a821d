// The item type of provider streams: a chunk, or an error met while reading the stream.
#pragma once

#include <expected>

#include "llm/error.h"
#include "llm/response.h"

namespace vornex::providers {

using ProviderStreamItem = std::expected<llm::StreamChunk, llm::VornexError>;

}  // namespace vornex::providers
