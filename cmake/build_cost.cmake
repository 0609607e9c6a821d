# What a build costs: most of a unit's time goes into the same headers (Asio's coroutines, nlohmann's
# json, fmt, gtest, nanobind) that every unit of a target parses again. A unity build compiles each
# target's sources in batches, so a batch parses them once. vornex_apply_build_cost(), called once all
# targets exist, applies it to every target of ours; third-party and generated sources stay alone.
#
# Sources of one target often give a file-local helper (anonymous namespace or static) the same
# name: a log target, the `registered` flag of a Python feature, a small factory. Names listed in
# VORNEX_UNITY_LOCAL_NAMES are renamed per source inside a batch (a macro that appends the source's
# unity id), so each source keeps its own; only names that no header read by the target's batches
# uses belong there (a header read first inside a source would be renamed with it). A source whose
# clash is not of that kind is kept out of the batches in vornex_unity_alone below.
# A source with its own COMPILE_OPTIONS or COMPILE_DEFINITIONS is always built alone.
# -DVORNEX_UNITY_BUILD=OFF builds every source alone (to find such a clash, or a missing include
# that a batch hides).
option(VORNEX_UNITY_BUILD "Compile each target's sources in batches" ON)
set(VORNEX_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a unity build")

# File-local names several sources of one target define alike.
set(VORNEX_UNITY_LOCAL_NAMES
  registered kTarget kEventFields kKinds kPng kCohere kFireworks kTogether Gate Res OptStr OptText OptU64
  kStart Err bytes_of with_cache with_retry make_retry wrap
  Bert ByteLevel key_of op_span place read_error stream_error unreadable text_value
  get_field set_field embed_work load_work unload_work is_loaded_work
  embedding_dimensions embedding_id embedding_model embedding_repr
  make_chunk make_embedding make_message make_middleware make_model make_options make_provider
  make_result make_usage message_repr message_role middleware_repr model_repr options_repr
  provider_complete provider_model_id provider_repr provider_stream
  result_content result_finish result_model result_repr result_usage
  chunk_delta chunk_finish chunk_repr stream_aiter stream_anext
  usage_completion usage_prompt usage_repr usage_time)

# Sources (from the project's root) compiled alone: their file-local names clash with others' in a
# way the renames above do not cover, or what they include does (Oniguruma's and ICU's headers
# declare u_strlen differently; a namespace-scope alias of one source hides another's).
set(vornex_unity_alone
  src/content/store.cpp
  src/core/snapshot_msgpack.cpp
  src/local/tensor/llm.cpp
  src/peer/server.cpp
  src/persist/checkpoint_msgpack.cpp
  src/providers/anthropic/request.cpp
  src/providers/anthropic/stream_state.cpp
  src/providers/gemini/request.cpp
  src/providers/gemini/response.cpp
  src/providers/rez/provider.cpp
  src/py/agent/batch.cpp
  src/py/content/byte_iter.cpp
  src/py/content/callbacks.cpp
  src/py/content/handle.cpp
  src/py/llm/model_info.cpp
  src/py/llm/response.cpp
  src/py/local/candle_llm.cpp
  src/py/local/llamacpp.cpp
  src/py/local/manager.cpp
  src/py/local/tract.cpp
  src/py/middleware/blocking.cpp
  src/py/middleware/decorators.cpp
  src/py/models/embedding_factories.cpp
  src/py/models/factories.cpp
  src/py/models/model.cpp
  src/py/models/options.cpp
  src/py/peer/peer_classes.cpp
  src/py/peer/peer_messages.cpp
  src/py/persist/checkpoint.cpp
  src/py/providers/rez.cpp
  src/py/telemetry/history.cpp
  src/py/telemetry/langfuse.cpp
  src/py/telemetry/otlp.cpp
  src/py/tokens/chat_window.cpp
  src/tokenizer/pre_tokenizers.cpp
  src/tokenizer/processors.cpp
  src/tokenizer/regex.cpp
  src/tokenizer/tokenizer.cpp
  tests/cpp/content/store_test.cpp
  tests/cpp/memory/jsonl_test.cpp
  tests/cpp/peer/messages_test.cpp
  tests/cpp/persist/checkpoint_json_test.cpp
  tests/cpp/persist/checkpoint_msgpack_test.cpp
  tests/cpp/persist/lmdb_damage_test.cpp
  tests/cpp/persist/lmdb_store_test.cpp
  tests/cpp/providers/common/defaults_test.cpp
  tests/cpp/providers/openai/scripted_server_test.cpp
  tests/cpp/py/llm_glue_test.cpp
  tests/cpp/serde/route_test.cpp
)

# Targets built from others' sources or from generated ones only.
set(vornex_build_cost_foreign nanobind-static memory_blake3 local_onnx_proto)

function(vornex_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    vornex_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(vornex_apply_build_cost)
  if(NOT VORNEX_UNITY_BUILD)
    return()
  endif()
  vornex_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(before "#ifndef VORNEX_UNITY_CAT\n#define VORNEX_UNITY_CAT2(a, b) a##_##b\n#define VORNEX_UNITY_CAT(a, b) VORNEX_UNITY_CAT2(a, b)\n#endif")
  set(after "")
  foreach(name IN LISTS VORNEX_UNITY_LOCAL_NAMES)
    string(APPEND before "\n#define ${name} VORNEX_UNITY_CAT(${name}, VORNEX_UNITY_ID)")
    string(APPEND after "#undef ${name}\n")
  endforeach()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE|MODULE_LIBRARY|SHARED_LIBRARY)$"
       OR target IN_LIST vornex_build_cost_foreign)
      continue()
    endif()
    get_target_property(target_dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(batched "")
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${target_dir} OUTPUT_VARIABLE path)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${path} generated)
      # Code generated into the build tree (protobuf, gRPC, tables) is built as it comes.
      if(generated OR relative IN_LIST vornex_unity_alone)
        set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      else()
        list(APPEND batched ${path})
      endif()
    endforeach()
    list(LENGTH batched count)
    if(count LESS 2)
      continue()
    endif()
    # Macros a source defines for itself end with it.
    set(target_after "${after}")
    foreach(path IN LISTS batched)
      file(STRINGS ${path} defines REGEX "^[ \t]*#[ \t]*define[ \t]+[A-Za-z_]")
      foreach(line IN LISTS defines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*define[ \t]+([A-Za-z_][A-Za-z0-9_]*).*" "\\1" macro "${line}")
        string(APPEND target_after "#undef ${macro}\n")
      endforeach()
    endforeach()
    # gcc takes a batch's sources for headers and warns of every coroutine frame that holds a
    # type of the source's anonymous namespace; in a batch the source is still read once. And
    # with more of Asio inlined into one unit, gcc 12 reports its recycled coroutine frames as
    # freed by a mismatched operator delete, as it does in the components that say so; they are not.
    target_compile_options(${target} PRIVATE "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage;-Wno-mismatched-new-delete>")
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VORNEX_UNITY_BATCH_SIZE} UNITY_BUILD_UNIQUE_ID VORNEX_UNITY_ID
      UNITY_BUILD_CODE_BEFORE_INCLUDE "${before}" UNITY_BUILD_CODE_AFTER_INCLUDE "${target_after}")
  endforeach()
endfunction()

# A path of the checkout or the build tree in a compile definition puts the clone's place into every
# object's ccache key, so a fresh clone (CI's) would compile those objects again instead of taking
# them from the cache. vornex_build_paths(target NAME VALUE ...) defines each NAME as
# `vornex::build_paths::NAME` (tests/cpp/support/build_paths.h) in one small generated source of the
# target: only that source depends on where the clone is. VALUE may hold generator expressions.
function(vornex_build_paths target)
  set(body "// Generated by vornex_build_paths() for ${target}.\nnamespace vornex::build_paths {\n")
  list(LENGTH ARGN count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ARGN ${i} name)
    list(GET ARGN ${j} value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(APPEND body "extern const char* const ${name};\nconst char* const ${name} = \"${value}\";\n")
  endforeach()
  string(APPEND body "}  // namespace vornex::build_paths\n")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_paths.cpp)
  file(GENERATE OUTPUT ${out} CONTENT "${body}")
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
endfunction()
