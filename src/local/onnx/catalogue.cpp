// The catalogue of ONNX sentence-embedding models, in the order users see it.
#include <array>

#include "local/onnx/embed.h"

namespace vornex::local {
namespace {

// Holds a fixed table of embedding models and looks rows up by name. Each row pairs a name with a
// repository, the model file inside it and any further files that model needs. Callers either take
// the whole table as a span or search it for one name without regard to ASCII case. The data is
// constant and lives as long as the program, so the spans and pointers handed out stay valid and
// need no locking.
constexpr std::string_view kBgeM3Extra[] = {"onnx/model.onnx_data", "onnx/Constant_7_attr__value"};
// ONNX can keep tensor data in files beside the model file. The paths start at the repository
// root, so this list suits a row whose model file is `model.onnx`, while the next one suits
// `onnx/model.onnx`.
constexpr std::string_view kModelData[] = {"model.onnx_data"};
constexpr std::string_view kOnnxModelData[] = {"onnx/model.onnx_data"};

// Row order is visible to callers, so a new row's place matters. The name is what identifies a
// row: several repositories appear twice, as with AllMiniLML12V2 and AllMiniLML12V2Q, which differ
// only in the file they name. Other Q rows point to a different repository, so neither the
// repository nor the file can be derived from the name. Names must stay distinct even when case is
// ignored, or the later row could never be found. An empty list means that the row names no
// further files.
constexpr TractModelInfo kModels[] = {
    {"AllMiniLML6V2", "Qdrant/all-MiniLM-L6-v2-onnx", "model.onnx", {}, 384, false},
    {"AllMiniLML6V2Q", "Xenova/all-MiniLM-L6-v2", "onnx/model_quantized.onnx", {}, 384, false},
    {"AllMiniLML12V2", "Xenova/all-MiniLM-L12-v2", "onnx/model.onnx", {}, 384, false},
    {"AllMiniLML12V2Q", "Xenova/all-MiniLM-L12-v2", "onnx/model_quantized.onnx", {}, 384, false},
    {"AllMpnetBaseV2", "Xenova/all-mpnet-base-v2", "onnx/model.onnx", {}, 768, false},
    {"BGEBaseENV15", "Xenova/bge-base-en-v1.5", "onnx/model.onnx", {}, 768, true},
    {"BGEBaseENV15Q", "Qdrant/bge-base-en-v1.5-onnx-Q", "model_optimized.onnx", {}, 768, true},
    {"BGELargeENV15", "Xenova/bge-large-en-v1.5", "onnx/model.onnx", {}, 1024, true},
    {"BGELargeENV15Q", "Qdrant/bge-large-en-v1.5-onnx-Q", "model_optimized.onnx", {}, 1024, true},
    {"BGESmallENV15", "Xenova/bge-small-en-v1.5", "onnx/model.onnx", {}, 384, true},
    {"BGESmallENV15Q", "Qdrant/bge-small-en-v1.5-onnx-Q", "model_optimized.onnx", {}, 384, true},
    {"NomicEmbedTextV1", "nomic-ai/nomic-embed-text-v1", "onnx/model.onnx", {}, 768, false},
    {"NomicEmbedTextV15", "nomic-ai/nomic-embed-text-v1.5", "onnx/model.onnx", {}, 768, false},
    {"NomicEmbedTextV15Q",
     "nomic-ai/nomic-embed-text-v1.5",
     "onnx/model_quantized.onnx",
     {},
     768,
     false},
    {"ParaphraseMLMiniLML12V2",
     "Xenova/paraphrase-multilingual-MiniLM-L12-v2",
     "onnx/model.onnx",
     {},
     384,
     false},
    {"ParaphraseMLMiniLML12V2Q",
     "Qdrant/paraphrase-multilingual-MiniLM-L12-v2-onnx-Q",
     "model_optimized.onnx",
     {},
     384,
     false},
    {"ParaphraseMLMpnetBaseV2",
     "Xenova/paraphrase-multilingual-mpnet-base-v2",
     "onnx/model.onnx",
     {},
     768,
     false},
    {"BGESmallZHV15", "Xenova/bge-small-zh-v1.5", "onnx/model.onnx", {}, 512, true},
    {"BGELargeZHV15", "Xenova/bge-large-zh-v1.5", "onnx/model.onnx", {}, 1024, true},
    {"BGEM3", "BAAI/bge-m3", "onnx/model.onnx", kBgeM3Extra, 1024, true},
    {"ModernBertEmbedLarge",
     "lightonai/modernbert-embed-large",
     "onnx/model.onnx",
     {},
     1024,
     false},
    {"MultilingualE5Small", "intfloat/multilingual-e5-small", "onnx/model.onnx", {}, 384, false},
    {"MultilingualE5Base", "intfloat/multilingual-e5-base", "onnx/model.onnx", {}, 768, false},
    {"MultilingualE5Large", "Qdrant/multilingual-e5-large-onnx", "model.onnx", kModelData, 1024,
     false},
    {"MxbaiEmbedLargeV1", "mixedbread-ai/mxbai-embed-large-v1", "onnx/model.onnx", {}, 1024, true},
    {"MxbaiEmbedLargeV1Q",
     "mixedbread-ai/mxbai-embed-large-v1",
     "onnx/model_quantized.onnx",
     {},
     1024,
     true},
    {"GTEBaseENV15", "Alibaba-NLP/gte-base-en-v1.5", "onnx/model.onnx", {}, 768, true},
    {"GTEBaseENV15Q", "Alibaba-NLP/gte-base-en-v1.5", "onnx/model_quantized.onnx", {}, 768, true},
    {"GTELargeENV15", "Alibaba-NLP/gte-large-en-v1.5", "onnx/model.onnx", {}, 1024, true},
    {"GTELargeENV15Q",
     "Alibaba-NLP/gte-large-en-v1.5",
     "onnx/model_quantized.onnx",
     {},
     1024,
     true},
    {"ClipVitB32", "Qdrant/clip-ViT-B-32-text", "model.onnx", {}, 512, false},
    {"JinaEmbeddingsV2BaseCode",
     "jinaai/jina-embeddings-v2-base-code",
     "onnx/model.onnx",
     {},
     768,
     false},
    {"JinaEmbeddingsV2BaseEN", "jinaai/jina-embeddings-v2-base-en", "model.onnx", {}, 768, false},
    {"EmbeddingGemma300M", "onnx-community/embeddinggemma-300m-ONNX", "onnx/model.onnx",
     kOnnxModelData, 768, false},
    {"SnowflakeArcticEmbedXS",
     "snowflake/snowflake-arctic-embed-xs",
     "onnx/model.onnx",
     {},
     384,
     true},
    {"SnowflakeArcticEmbedXSQ",
     "snowflake/snowflake-arctic-embed-xs",
     "onnx/model_quantized.onnx",
     {},
     384,
     true},
    {"SnowflakeArcticEmbedS",
     "snowflake/snowflake-arctic-embed-s",
     "onnx/model.onnx",
     {},
     384,
     true},
    {"SnowflakeArcticEmbedSQ",
     "snowflake/snowflake-arctic-embed-s",
     "onnx/model_quantized.onnx",
     {},
     384,
     true},
    {"SnowflakeArcticEmbedM",
     "Snowflake/snowflake-arctic-embed-m",
     "onnx/model.onnx",
     {},
     768,
     true},
    {"SnowflakeArcticEmbedMQ",
     "Snowflake/snowflake-arctic-embed-m",
     "onnx/model_quantized.onnx",
     {},
     768,
     true},
    {"SnowflakeArcticEmbedMLong",
     "snowflake/snowflake-arctic-embed-m-long",
     "onnx/model.onnx",
     {},
     768,
     true},
    {"SnowflakeArcticEmbedMLongQ",
     "snowflake/snowflake-arctic-embed-m-long",
     "onnx/model_quantized.onnx",
     {},
     768,
     true},
    {"SnowflakeArcticEmbedL",
     "snowflake/snowflake-arctic-embed-l",
     "onnx/model.onnx",
     {},
     1024,
     true},
    {"SnowflakeArcticEmbedLQ",
     "snowflake/snowflake-arctic-embed-l",
     "onnx/model_quantized.onnx",
     {},
     1024,
     true},
};

}  // namespace

// Returns a view of the table itself, not a copy, in the order written above.
std::span<const TractModelInfo> tract_embed_models() {
  return kModels;
}

// Scans the rows in order and returns a pointer into the table, which the caller must not free, or
// null when no name matches. The whole name has to match: "bgem3" finds BGEM3, but "bge" finds
// nothing.
const TractModelInfo* find_tract_embed_model(std::string_view name) {
  // Folds only A to Z, where the lower-case letter lies 32 higher: 'B' is 66 and becomes 'b', 98.
  // Other characters, digits included, compare exactly, and the result does not depend on the
  // locale.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (const auto& m : kModels) {
    // Equal lengths are required before comparing, since the loop below uses one index for both
    // strings; this also keeps a prefix such as BGEBaseENV15 from matching BGEBaseENV15Q.
    if (m.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) same = fold(m.name[k]) == fold(name[k]);
    // The loop variable is a reference, so this is the address of the table's own row and not of a
    // local copy.
    if (same) return &m;
  }
  return nullptr;
}

}  // namespace vornex::local
