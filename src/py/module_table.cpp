// The table of every module addition in order, and the operation that adds one.
#include "py/module_table.h"

#include <string>

#include "llm/provider_env.h"
#include "py/context/getters.h"
#include "py/exceptions.h"
#include "py/fatal.h"
#include "py/llm/token_usage.h"
#include "py/tokens/counters.h"
#include "py/module_functions.h"
#include "py/telemetry/getters.h"
#include "py/workflow/getters.h"
#include "py/workflow/peer_messages.h"

namespace vornex::py {
namespace constants {

// Host of the default pricing catalogue; the paths are fixed.
constexpr const char* kPricingHost = "https://pricing.vornex.dev";

// A getter returns a new reference that its caller must release or hand on, and the next four
// getters keep the same rule. If Python cannot create the object, the result is null with an
// exception set, so a caller has to test it before use. The literal here stands alone: it is not
// built from VORNEX_VERSION, which the getter registered under the same attribute name in
// module.cpp uses.
PyObject* version() { return PyUnicode_FromString("0.5.1"); }
// The text is the value Python code sees under FINISH_WORKFLOW_TOOL_NAME. It is a plain literal in
// this getter, so a change here does not reach any other place that spells the same name out.
PyObject* finish_workflow_tool_name() { return PyUnicode_FromString("finish_workflow"); }
// Returns the name itself and reads no environment, so the result is the same whether or not a
// variable of that name is set.
PyObject* peer_token_env() { return PyUnicode_FromString("VORNEX_PEER_TOKEN"); }
// Made as a Python int, not a str, so Python code compares it with 1 and not with "1".
PyObject* envelope_version() { return PyLong_FromLong(1); }
PyObject* default_pricing_url() {
  // The joined std::string is a temporary that lives until the end of the full expression. Its
  // c_str() is therefore valid for the whole call, and PyUnicode_FromString copies the bytes
  // before the temporary goes away. Splitting this into a stored c_str() pointer and a later call
  // would leave the pointer dangling.
  return PyUnicode_FromString((std::string(kPricingHost) + "/api/pricing.json").c_str());
}
// Shares kPricingHost with default_pricing_url, so a change of host moves both constants together
// while their paths stay separate literals.
PyObject* default_model_pricing_url_base() {
  // The trailing slash is part of the published value: text appended directly becomes the next
  // path segment, so "abc" gives a path ending in /api/pricing/model/abc. Without the slash the
  // same append would run into the word "model".
  return PyUnicode_FromString((std::string(kPricingHost) + "/api/pricing/model/").c_str());
}

// Builds a list of (str, str) tuples in the order in which llm::provider_env_var_pairs yields
// them; no pairs give an empty list. Each call makes a fresh list, so Python code that mutates one
// result does not change what a later call returns. Unlike the string getters above, a failed
// allocation here goes to fatal and is not reported as null.
PyObject* provider_env_vars() {
  // The pairs are kept in a local for the whole function because the loop takes c_str() pointers
  // from their strings, and because the list size and the loop bound must come from the same
  // sequence.
  auto pairs = llm::provider_env_var_pairs();
  // The list is created at its final length with every slot still null. It must not reach Python
  // code until the loop has filled all the slots; with 3 pairs, indexes 0, 1 and 2 have to be set.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(pairs.size()));
  // The code below uses the list without another test, so it relies on fatal not returning.
  if (list == nullptr) fatal("could not create PROVIDER_ENV_VARS");
  for (size_t i = 0; i < pairs.size(); ++i) {
    // The format "(ss)" makes a two-element tuple and decodes both C strings as UTF-8 into new str
    // objects, so the tuple does not point into the pair. Bytes that are not valid UTF-8 make the
    // call return null, just as a failed allocation does.
    PyObject* item = Py_BuildValue("(ss)", pairs[i].first.c_str(), pairs[i].second.c_str());
    // There is no path that releases the half-filled list, because a failure here ends in fatal
    // and not in a return to the caller.
    if (item == nullptr) fatal("could not create PROVIDER_ENV_VARS");
    // PyList_SET_ITEM takes over the reference to item, so there is no Py_DECREF after it; adding
    // one would free a tuple the list still points to. It checks no bounds and does not release an
    // old entry, which is right only for the empty slots of a newly made list.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  // Every slot is filled by now, since the loop ran over the same size the list was created with.
  // The caller receives the only reference.
  return list;
}

}  // namespace constants

namespace {

// Each row holds the Python name, its kind and the getter for the object. A null getter means this
// table has no function to make that object, so code that walks the rows must test the pointer
// before calling it. The Python name is the first column and may differ from the C++ one:
// "TimeoutError" comes from Exc::VornexTimeoutError and "PipelineError" from
// Exc::PipelineException. The array is constexpr, so a row can hold only constant expressions such
// as literals and function addresses. Rows keep their written order, which the numbered groups
// follow.
constexpr Addition kAdditions[] = {
    // 1. version
    {"__version__", Kind::Constant, &constants::version},
    // 2. usage and progress records
    {"Modality", Kind::Class, &workflow_getters::modality},
    {"UsageEvent", Kind::Class, nullptr},
    {"ProgressKind", Kind::Class, &workflow_getters::progress_kind},
    {"ProgressEvent", Kind::Class, &workflow_getters::progress_event},
    {"ProgressSnapshot", Kind::Class, nullptr},
    {"FINISH_WORKFLOW_TOOL_NAME", Kind::Constant, &constants::finish_workflow_tool_name},
    // 3. blocking model wrappers
    {"BlockingCompletionModel", Kind::Class, nullptr},
    {"BlockingEmbeddingModel", Kind::Class, nullptr},
    // 4. events
    {"Event", Kind::Class, &workflow_getters::event},
    {"StartEvent", Kind::Class, &workflow_getters::start_event},
    {"StopEvent", Kind::Class, &workflow_getters::stop_event},
    {"DynamicEvent", Kind::Class, &workflow_getters::dynamic_event},
    {"EventEnvelope", Kind::Class, &workflow_getters::event_envelope},
    {"InputRequestEvent", Kind::Class, &workflow_getters::input_request_event},
    {"InputResponseEvent", Kind::Class, &workflow_getters::input_response_event},
    {"register_event_deserializer", Kind::Function, &workflow_getters::register_event_deserializer},
    {"try_deserialize_event", Kind::Function, &workflow_getters::try_deserialize_event},
    {"intern_event_type", Kind::Function, &workflow_getters::intern_event_type},
    // 5. workflow core
    {"Context", Kind::Class, &context_class_getter},
    {"StateNamespace", Kind::Class, &state_namespace_class_getter},
    {"SessionNamespace", Kind::Class, &session_namespace_class_getter},
    {"VornexState", Kind::Class, &vornex_state_class_getter},
    {"CallbackFieldStore", Kind::Class, &callback_field_store_class_getter},
    {"step", Kind::Function, &workflow_getters::step},
    {"_StepWrapper", Kind::Class, &workflow_getters::step_wrapper},
    {"Workflow", Kind::Class, &workflow_getters::workflow},
    {"SessionPausePolicy", Kind::Class, &workflow_getters::session_pause_policy},
    {"WorkflowBuilder", Kind::Class, &workflow_getters::workflow_builder},
    {"SubWorkflowStep", Kind::Class, &workflow_getters::subworkflow_step},
    {"ParallelSubWorkflowsStep", Kind::Class, &workflow_getters::parallel_subworkflows_step},
    {"WorkflowHandler", Kind::Class, &workflow_getters::workflow_handler},
    {"_EventStream", Kind::Class, &workflow_getters::event_stream},
    {"SessionRefRegistry", Kind::Class, &session_ref_registry_class_getter},
    {"RegistryKey", Kind::Class, &registry_key_class_getter},
    {"RemoteRefDescriptor", Kind::Class, &remote_ref_descriptor_class_getter},
    {"RefLifetime", Kind::Class, &ref_lifetime_class_getter},
    {"BytesWrapper", Kind::Class, &bytes_wrapper_class_getter},
    {"StateValue", Kind::Class, &state_value_class_getter},
    {"StepDeserializerRegistry", Kind::Class, &workflow_getters::step_deserializer_registry},
    {"StepOutput", Kind::Class, &workflow_getters::step_output},
    {"StepRegistration", Kind::Class, &workflow_getters::step_registration},
    {"WorkflowSnapshot", Kind::Class, &workflow_getters::workflow_snapshot},
    {"WorkflowResult", Kind::Class, &workflow_getters::workflow_result},
    {"register_step_builder", Kind::Function, &workflow_getters::register_step_builder},
    {"lookup_step_builder", Kind::Function, &workflow_getters::lookup_step_builder},
    {"registered_step_ids", Kind::Function, &workflow_getters::registered_step_ids},
    // 6. peer messages
    {"RemoteWorkflowRequest", Kind::Class, nullptr},
    {"RemoteWorkflowResponse", Kind::Class, nullptr},
    {"PeerClient", Kind::Class, nullptr},
    // 7. pipelines
    {"PipelineBuilder", Kind::Class, nullptr},
    {"Pipeline", Kind::Class, nullptr},
    {"PipelineHandler", Kind::Class, nullptr},
    {"_PipelineEventStream", Kind::Class, nullptr},
    {"PipelineEvent", Kind::Class, nullptr},
    {"PipelineSnapshot", Kind::Class, nullptr},
    {"PipelineResult", Kind::Class, nullptr},
    {"StageResult", Kind::Class, nullptr},
    {"ActiveWorkflowSnapshot", Kind::Class, nullptr},
    {"PipelineState", Kind::Class, nullptr},
    {"Stage", Kind::Class, nullptr},
    {"ParallelStage", Kind::Class, nullptr},
    {"JoinStrategy", Kind::Class, &workflow_getters::join_strategy},
    {"StageKind", Kind::Class, nullptr},
    {"PipelineError", Kind::Exception, &exception_getter<Exc::PipelineException>},
    // 8. persistence
    {"WorkflowCheckpoint", Kind::Class, nullptr},
    {"PersistedEvent", Kind::Class, nullptr},
    {"CheckpointStore", Kind::Class, nullptr},
    {"RedbCheckpointStore", Kind::Class, nullptr},
    {"ValkeyCheckpointStore", Kind::Class, nullptr},
    {"PersistError", Kind::Exception, &exception_getter<Exc::PersistException>},
    // 9. peer
    {"VornexPeerServer", Kind::Class, nullptr},
    {"VornexPeerClient", Kind::Class, nullptr},
    {"HttpPeerClient", Kind::Class, nullptr},
    {"SubWorkflowRequest", Kind::Class, &workflow_getters::subworkflow_request},
    {"SubWorkflowResponse", Kind::Class, &subworkflow_response_class_getter},
    {"DerefRequest", Kind::Class, nullptr},
    {"DerefResponse", Kind::Class, nullptr},
    {"ReleaseRequest", Kind::Class, nullptr},
    {"ReleaseResponse", Kind::Class, nullptr},
    {"PeerRemoteRefDescriptor", Kind::Class, &peer_remote_ref_descriptor_class_getter},
    {"resolve_peer_token", Kind::Function, &resolve_peer_token_getter},
    {"load_server_tls", Kind::Function, nullptr},
    {"load_client_tls", Kind::Function, nullptr},
    {"PEER_TOKEN_ENV", Kind::Constant, &constants::peer_token_env},
    {"ENVELOPE_VERSION", Kind::Constant, &constants::envelope_version},
    {"PeerError", Kind::Exception, &exception_getter<Exc::PeerException>},
    // 10. LLM types
    {"Role", Kind::Class, nullptr},
    {"ContentPart", Kind::Class, nullptr},
    {"ChatMessage", Kind::Class, nullptr},
    {"CompletionResponse", Kind::Class, nullptr},
    {"CompletionRequest", Kind::Class, nullptr},
    {"Artifact", Kind::Class, nullptr},
    {"Citation", Kind::Class, nullptr},
    {"ReasoningTrace", Kind::Class, nullptr},
    {"TokenUsage", Kind::Class, &token_usage_class_getter},
    {"FinishReason", Kind::Class, nullptr},
    {"ResponseFormat", Kind::Class, nullptr},
    {"ToolOutput", Kind::Class, nullptr},
    {"LlmPayload", Kind::Class, nullptr},
    {"ToolCall", Kind::Class, nullptr},
    {"ToolDefinition", Kind::Class, nullptr},
    {"HttpClient", Kind::Class, nullptr},
    {"HttpClientConfig", Kind::Class, nullptr},
    {"HttpClientHandle", Kind::Class, nullptr},
    {"ProviderId", Kind::Class, nullptr},
    {"PricingEntry", Kind::Class, nullptr},
    {"MessageContent", Kind::Class, nullptr},
    {"ImageContent", Kind::Class, nullptr},
    {"AudioContent", Kind::Class, nullptr},
    {"VideoContent", Kind::Class, nullptr},
    {"FileContent", Kind::Class, nullptr},
    {"ImageSource", Kind::Class, nullptr},
    {"MediaSource", Kind::Alias, nullptr},
    {"StreamChunk", Kind::Class, nullptr},
    {"StreamChunkEvent", Kind::Class, &workflow_getters::stream_chunk_event},
    {"StreamCompleteEvent", Kind::Class, &workflow_getters::stream_complete_event},
    {"ProviderCapabilities", Kind::Class, nullptr},
    {"ProviderConfig", Kind::Class, nullptr},
    {"ModelCapabilities", Kind::Class, nullptr},
    {"ProviderInfo", Kind::Class, nullptr},
    {"Tool", Kind::Class, nullptr},
    {"LocalModel", Kind::Class, nullptr},
    {"StructuredOutput", Kind::Class, nullptr},
    {"StructuredResponse", Kind::Class, nullptr},
    {"ModelRegistry", Kind::Class, nullptr},
    {"ImageModel", Kind::Class, nullptr},
    {"MemoryEntry", Kind::Class, nullptr},
    {"CompletionModel", Kind::Class, nullptr},
    {"CompletionOptions", Kind::Class, nullptr},
    {"CompletionStream", Kind::Class, nullptr},
    {"ProviderOptions", Kind::Class, nullptr},
    {"RezLlmEndpointKind", Kind::Class, nullptr},
    {"RezOptions", Kind::Class, nullptr},
    {"AzureOptions", Kind::Class, nullptr},
    {"BedrockOptions", Kind::Class, nullptr},
    {"Device", Kind::Class, nullptr},
    {"EmbedOptions", Kind::Class, nullptr},
    {"Quantization", Kind::Class, nullptr},
    {"MistralRsOptions", Kind::Class, nullptr},
    {"WhisperModel", Kind::Class, nullptr},
    {"WhisperOptions", Kind::Class, nullptr},
    {"LlamaCppOptions", Kind::Class, nullptr},
    {"CandleLlmOptions", Kind::Class, nullptr},
    {"CandleEmbedOptions", Kind::Class, nullptr},
    {"PiperOptions", Kind::Class, nullptr},
    {"DiffusionScheduler", Kind::Class, nullptr},
    {"DiffusionOptions", Kind::Class, nullptr},
    {"TractOptions", Kind::Class, nullptr},
    {"CacheStrategy", Kind::Class, nullptr},
    {"RetryConfig", Kind::Class, &retry_config_class_getter},
    {"CacheConfig", Kind::Class, nullptr},
    {"RetryCompletionModel", Kind::Class, nullptr},
    {"CachedCompletionModel", Kind::Class, nullptr},
    {"FallbackModel", Kind::Class, nullptr},
    {"UsageEmitter", Kind::Class, nullptr},
    {"NoopUsageEmitter", Kind::Class, nullptr},
    {"UsageRecordingCompletionModel", Kind::Class, nullptr},
    {"UsageRecordingEmbeddingModel", Kind::Class, nullptr},
    {"RetryStack", Kind::Class, nullptr},
    {"RetryEmbeddingModel", Kind::Class, nullptr},
    {"RetryHttpClient", Kind::Class, nullptr},
    {"Middleware", Kind::Class, nullptr},
    {"RetryMiddleware", Kind::Class, nullptr},
    {"CacheMiddleware", Kind::Class, nullptr},
    {"MiddlewareStack", Kind::Class, nullptr},
    {"EmbeddingModel", Kind::Class, nullptr},
    {"EmbeddingResponse", Kind::Class, nullptr},
    {"Transcription", Kind::Class, nullptr},
    {"TokenCounter", Kind::Class, &token_counter_class_getter},
    {"EstimateCounter", Kind::Class, &estimate_counter_class_getter},
    {"TiktokenCounter", Kind::Class, &tiktoken_counter_class_getter},
    {"estimate_tokens", Kind::Function, nullptr},
    {"count_message_tokens", Kind::Function, nullptr},
    // 11. agent and batch
    {"ChatWindow", Kind::Class, nullptr},
    {"ToolDef", Kind::Class, nullptr},
    {"AgentResult", Kind::Class, nullptr},
    {"AgentConfig", Kind::Class, nullptr},
    {"AgentEvent", Kind::Class, nullptr},
    {"run_agent", Kind::Function, nullptr},
    {"run_agent_with_callback", Kind::Function, nullptr},
    {"finish_workflow_tool", Kind::Function, nullptr},
    {"BatchConfig", Kind::Class, nullptr},
    {"BatchResult", Kind::Class, nullptr},
    {"complete_batch", Kind::Function, nullptr},
    // 12. compute and media
    {"MediaType", Kind::Class, nullptr},
    {"JobStatus", Kind::Class, nullptr},
    {"ComputeRequest", Kind::Class, nullptr},
    {"JobHandle", Kind::Class, nullptr},
    {"Compute", Kind::Class, nullptr},
    {"ImageRequest", Kind::Class, nullptr},
    {"UpscaleRequest", Kind::Class, nullptr},
    {"VideoRequest", Kind::Class, nullptr},
    {"SpeechRequest", Kind::Class, nullptr},
    {"MusicRequest", Kind::Class, nullptr},
    {"TranscriptionRequest", Kind::Class, nullptr},
    {"ThreeDRequest", Kind::Class, nullptr},
    {"BackgroundRemovalRequest", Kind::Class, nullptr},
    {"VoiceCloneRequest", Kind::Class, nullptr},
    {"TranscriptionSegment", Kind::Class, nullptr},
    {"ImageResult", Kind::Class, nullptr},
    {"VideoResult", Kind::Class, nullptr},
    {"AudioResult", Kind::Class, nullptr},
    {"ThreeDResult", Kind::Class, nullptr},
    {"TranscriptionResult", Kind::Class, nullptr},
    {"ComputeResult", Kind::Class, nullptr},
    {"VoiceHandle", Kind::Class, nullptr},
    // 13. content
    {"ContentKind", Kind::Class, nullptr},
    {"ContentHandle", Kind::Class, nullptr},
    {"ContentStore", Kind::Class, nullptr},
    {"AsyncByteIter", Kind::Class, nullptr},
    {"content_ref_property", Kind::Function, nullptr},
    {"content_ref_required_object", Kind::Function, nullptr},
    {"image_input", Kind::Function, nullptr},
    {"audio_input", Kind::Function, nullptr},
    {"video_input", Kind::Function, nullptr},
    {"file_input", Kind::Function, nullptr},
    {"three_d_input", Kind::Function, nullptr},
    {"cad_input", Kind::Function, nullptr},
    // 14. generated media and timing
    {"MediaOutput", Kind::Class, nullptr},
    {"GeneratedImage", Kind::Class, nullptr},
    {"GeneratedVideo", Kind::Class, nullptr},
    {"GeneratedAudio", Kind::Class, nullptr},
    {"Generated3DModel", Kind::Class, nullptr},
    {"RequestTiming", Kind::Class, nullptr},
    // 15. providers
    {"RezProvider", Kind::Class, nullptr},
    {"RezEmbeddingModel", Kind::Class, nullptr},
    {"OpenAiProvider", Kind::Class, nullptr},
    {"OpenAiEmbeddingModel", Kind::Class, nullptr},
    {"AnthropicProvider", Kind::Class, nullptr},
    {"GeminiProvider", Kind::Class, nullptr},
    {"AzureOpenAiProvider", Kind::Class, nullptr},
    {"OpenRouterProvider", Kind::Class, nullptr},
    {"GroqProvider", Kind::Class, nullptr},
    {"TogetherProvider", Kind::Class, nullptr},
    {"MistralProvider", Kind::Class, nullptr},
    {"DeepSeekProvider", Kind::Class, nullptr},
    {"FireworksProvider", Kind::Class, nullptr},
    {"PerplexityProvider", Kind::Class, nullptr},
    {"XaiProvider", Kind::Class, nullptr},
    {"CohereProvider", Kind::Class, nullptr},
    {"BedrockProvider", Kind::Class, nullptr},
    {"AuthMethod", Kind::Class, nullptr},
    {"OpenAiCompatConfig", Kind::Class, nullptr},
    {"OpenAiCompatProvider", Kind::Class, nullptr},
    {"OpenAiCompatEmbeddingModel", Kind::Class, nullptr},
    {"TypedTool", Kind::Class, nullptr},
    {"typed_tool_simple", Kind::Function, nullptr},
    {"ModelInfo", Kind::Class, nullptr},
    {"extract_inline_artifacts", Kind::Function, nullptr},
    {"env_var_for_provider", Kind::Function, nullptr},
    {"resolve_api_key", Kind::Function, nullptr},
    {"get_context_window", Kind::Function, nullptr},
    {"format_provider_http_tail", Kind::Function, nullptr},
    {"register_from_model_info", Kind::Function, nullptr},
    {"PROVIDER_ENV_VARS", Kind::Constant, &constants::provider_env_vars},
    // 16. local backends
    {"LlamaCppProvider", Kind::Class, nullptr},
    {"LlamaCppChatMessageInput", Kind::Class, nullptr},
    {"LlamaCppChatRole", Kind::Class, nullptr},
    {"LlamaCppInferenceChunk", Kind::Class, nullptr},
    {"LlamaCppInferenceChunkStream", Kind::Class, nullptr},
    {"LlamaCppInferenceResult", Kind::Class, nullptr},
    {"LlamaCppInferenceUsage", Kind::Class, nullptr},
    {"CandleLlmProvider", Kind::Class, nullptr},
    {"CandleInferenceResult", Kind::Class, nullptr},
    {"CandleEmbedModel", Kind::Class, nullptr},
    {"MistralRsProvider", Kind::Class, nullptr},
    {"ChatMessageInput", Kind::Class, nullptr},
    {"ChatRole", Kind::Class, nullptr},
    {"InferenceChunk", Kind::Class, nullptr},
    {"InferenceChunkStream", Kind::Class, nullptr},
    {"InferenceImage", Kind::Class, nullptr},
    {"InferenceImageSource", Kind::Class, nullptr},
    {"InferenceResult", Kind::Class, nullptr},
    {"InferenceToolCall", Kind::Class, nullptr},
    {"InferenceUsage", Kind::Class, nullptr},
    {"WhisperCppProvider", Kind::Class, nullptr},
    {"PiperProvider", Kind::Class, nullptr},
    {"DiffusionProvider", Kind::Class, nullptr},
    {"TractEmbedModel", Kind::Class, nullptr},
    {"TractResponse", Kind::Class, nullptr},
    // 17. provider framework
    {"CustomProvider", Kind::Class, nullptr},
    {"ApiProtocol", Kind::Class, nullptr},
    {"BaseProviderDefaults", Kind::Class, nullptr},
    {"CompletionProviderDefaults", Kind::Class, nullptr},
    {"EmbeddingProviderDefaults", Kind::Class, nullptr},
    {"AudioSpeechProviderDefaults", Kind::Class, nullptr},
    {"AudioMusicProviderDefaults", Kind::Class, nullptr},
    {"VoiceCloningProviderDefaults", Kind::Class, nullptr},
    {"ImageGenerationProviderDefaults", Kind::Class, nullptr},
    {"ImageUpscaleProviderDefaults", Kind::Class, nullptr},
    {"VideoProviderDefaults", Kind::Class, nullptr},
    {"TranscriptionProviderDefaults", Kind::Class, nullptr},
    {"ThreeDProviderDefaults", Kind::Class, nullptr},
    {"BackgroundRemovalProviderDefaults", Kind::Class, nullptr},
    {"BaseProvider", Kind::Class, nullptr},
    {"TTSProvider", Kind::Class, nullptr},
    {"MusicProvider", Kind::Class, nullptr},
    {"ImageProvider", Kind::Class, nullptr},
    {"VideoProvider", Kind::Class, nullptr},
    {"ThreeDProvider", Kind::Class, nullptr},
    {"BackgroundRemovalProvider", Kind::Class, nullptr},
    {"VoiceProvider", Kind::Class, nullptr},
    // 18. model manager and cache
    {"ModelManager", Kind::Class, nullptr},
    {"ModelStatus", Kind::Class, nullptr},
    {"ModelCache", Kind::Class, nullptr},
    {"ProgressCallback", Kind::Class, nullptr},
    {"CacheError", Kind::Exception, &exception_getter<Exc::CacheException>},
    // 19. memory
    {"Memory", Kind::Class, nullptr},
    {"MemoryStore", Kind::Class, nullptr},
    {"MemoryBackend", Kind::Class, nullptr},
    {"InMemoryBackend", Kind::Class, nullptr},
    {"JsonlBackend", Kind::Class, nullptr},
    {"ValkeyBackend", Kind::Class, nullptr},
    {"UpstashBackend", Kind::Class, nullptr},
    {"RetryMemoryBackend", Kind::Class, nullptr},
    {"MemoryResult", Kind::Class, nullptr},
    {"StoredEntry", Kind::Class, nullptr},
    {"compute_text_simhash_similarity", Kind::Function, nullptr},
    {"compute_embedding_simhash_similarity", Kind::Function, nullptr},
    {"compute_elid_similarity", Kind::Function, nullptr},
    {"simhash_from_hex", Kind::Function, nullptr},
    {"simhash_to_hex", Kind::Function, nullptr},
    {"MemoryError", Kind::Exception, &exception_getter<Exc::MemoryException>},
    // 20. pricing
    {"ModelPricing", Kind::Class, nullptr},
    {"register_pricing", Kind::Function, nullptr},
    {"lookup_pricing", Kind::Function, nullptr},
    {"compute_image_cost", Kind::Function, nullptr},
    {"compute_audio_cost", Kind::Function, nullptr},
    {"compute_video_cost", Kind::Function, nullptr},
    {"refresh_pricing", Kind::Function, nullptr},
    {"refresh_default", Kind::Function, nullptr},
    {"refresh_default_with_url", Kind::Function, nullptr},
    {"fetch_one_default", Kind::Function, nullptr},
    {"fetch_one_default_with_url_base", Kind::Function, nullptr},
    {"DEFAULT_PRICING_URL", Kind::Constant, &constants::default_pricing_url},
    {"DEFAULT_MODEL_PRICING_URL_BASE", Kind::Constant, &constants::default_model_pricing_url_base},
    // 21. prompts
    {"TemplateRole", Kind::Class, nullptr},
    {"PromptTemplate", Kind::Class, nullptr},
    {"PromptFile", Kind::Class, nullptr},
    {"PromptRegistry", Kind::Class, nullptr},
    {"PromptError", Kind::Exception, &exception_getter<Exc::PromptException>},
    // 22. history
    {"WorkflowHistory", Kind::Class, &workflow_history_class_getter},
    {"HistoryEvent", Kind::Class, &history_event_class_getter},
    {"HistoryEventKind", Kind::Class, &history_event_kind_class_getter},
    {"PauseReason", Kind::Class, &workflow_getters::pause_reason},
    // 23. telemetry
    {"wrap_with_tracing", Kind::Function, nullptr},
    {"OtlpConfig", Kind::Class, nullptr},
    {"init_otlp", Kind::Function, nullptr},
    {"init_prometheus", Kind::Function, nullptr},
    {"LangfuseConfig", Kind::Class, nullptr},
    {"init_langfuse", Kind::Function, nullptr},
    // 24. exception hierarchy
    {"VornexError", Kind::Exception, &exception_getter<Exc::VornexException>},
    {"AuthError", Kind::Exception, &exception_getter<Exc::AuthError>},
    {"RateLimitError", Kind::Exception, &exception_getter<Exc::RateLimitError>},
    {"TimeoutError", Kind::Exception, &exception_getter<Exc::VornexTimeoutError>},
    {"ValidationError", Kind::Exception, &exception_getter<Exc::ValidationError>},
    {"ContentPolicyError", Kind::Exception, &exception_getter<Exc::ContentPolicyError>},
    {"ProviderError", Kind::Exception, &exception_getter<Exc::ProviderError>},
    {"UnsupportedError", Kind::Exception, &exception_getter<Exc::UnsupportedError>},
    {"ComputeError", Kind::Exception, &exception_getter<Exc::ComputeError>},
    {"MediaError", Kind::Exception, &exception_getter<Exc::MediaError>},
    {"LlamaCppError", Kind::Exception, &exception_getter<Exc::LlamaCppError>},
    {"CandleLlmError", Kind::Exception, &exception_getter<Exc::CandleLlmError>},
    {"CandleEmbedError", Kind::Exception, &exception_getter<Exc::CandleEmbedError>},
    {"MistralRsError", Kind::Exception, &exception_getter<Exc::MistralRsError>},
    {"WhisperError", Kind::Exception, &exception_getter<Exc::WhisperError>},
    {"PiperError", Kind::Exception, &exception_getter<Exc::PiperError>},
    {"DiffusionError", Kind::Exception, &exception_getter<Exc::DiffusionError>},
    {"TractError", Kind::Exception, &exception_getter<Exc::TractError>},
};

}  // namespace

// The span points at the static table, so it stays valid for the life of the process and copying
// it copies no rows. Its length comes from the array type, so a new row needs no separate count.
// The order seen through it is the order of the rows, and the elements are const.
std::span<const Addition> module_additions() { return kAdditions; }

// Lists the name in the module's __all__, creating that list when it is missing, and then sets the
// attribute. It takes over the caller's reference to value: every path that returns, whether true
// or false, releases it once, so the caller must not release it again. The value must not be null,
// because Py_DECREF does not accept null. False means that a Python exception is set, while
// failures to create the name, create the list or append to it go to fatal. The interpreter lock
// must be held.
bool add_module_attribute(PyObject* module, std::string_view name, PyObject* value) {
  // A string_view need not end in a null byte, so the length is passed explicitly. The bytes are
  // decoded as UTF-8, and a name that is not valid UTF-8 gives null just as a failed allocation
  // does. The one str object made here serves both the __all__ entry and the attribute name.
  PyObject* py_name = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (py_name == nullptr) fatal("could not create the name of a module attribute");

  // On success this is a new reference, which the function must release on each way out. A module
  // without the attribute gives null with AttributeError set.
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    // Only a missing __all__ counts as "not created yet". Another error from the lookup is left
    // set for the caller, after the two references held at this point have been released.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      Py_DECREF(py_name);
      Py_DECREF(value);
      return false;
    }
    // The AttributeError has been handled, so it must go before more Python calls are made. If it
    // stayed set, the function could return true with an exception still pending.
    PyErr_Clear();
    // After this, both branches reach the append in the same state: all is a list to which this
    // function owns one reference, whether it was just made or was found on the module.
    all = PyList_New(0);
    if (all == nullptr) fatal("could not create __all__");
    // Setting the attribute makes the module hold its own reference and leaves ours in place. That
    // is why the failure path releases all as well as the name and the value.
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      Py_DECREF(py_name);
      Py_DECREF(value);
      return false;
    }
  } else if (!PyList_Check(all)) {
    // A tuple as __all__ is refused, since the append below needs a real list; the message then
    // reads "'tuple' object is not an instance of 'list'". A subclass of list passes the check.
    // The precision in %.200s caps a very long type name at 200 bytes.
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an instance of 'list'",
                 Py_TYPE(all)->tp_name);
    // Released only after the message is formatted, because the type name is read through this
    // object.
    Py_DECREF(all);
    Py_DECREF(py_name);
    Py_DECREF(value);
    return false;
  }
  // The list takes its own reference, so py_name can still be used for the attribute below. Names
  // are neither filtered nor checked for duplicates: one with a leading underscore is listed like
  // the others, and so becomes part of a star import, and adding the same name twice lists it
  // twice while the second value replaces the first.
  if (PyList_Append(all, py_name) < 0) fatal("could not append __name__ to __all__");
  // Drops only this function's reference; the module's own reference keeps the list alive for the
  // next call, which finds it and appends to it.
  Py_DECREF(all);

  // PyObject_SetAttr does not take over the reference to value but adds one for the module. The
  // result is kept in rc so that the two releases below run on success and failure alike before it
  // is reported.
  int rc = PyObject_SetAttr(module, py_name, value);
  Py_DECREF(py_name);
  // This ends the ownership taken from the caller. A value that arrives with a count of 1 goes to
  // 2 when the module stores it and back to 1 here, leaving the module as its owner; had the store
  // failed, the count would drop to 0 and the object would be freed.
  Py_DECREF(value);
  // PyObject_SetAttr gives 0 on success and -1 with an exception set, so false carries that
  // exception on to the caller.
  return rc == 0;
}

}  // namespace vornex::py
