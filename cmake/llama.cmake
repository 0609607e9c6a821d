# llama.cpp and ggml as imported static libraries (CPU backend), from the build that
# scripts/build-llama keeps under ~/.cache/vornex-deps/llama.cpp-<version>/ (scripts/setup runs it).
set(VORNEX_LLAMA_DIR "$ENV{HOME}/.cache/vornex-deps/llama.cpp-0.3.36" CACHE PATH
    "The llama.cpp build of scripts/build-llama (static libraries, headers, llama-server, gguf-py)")
if(NOT EXISTS ${VORNEX_LLAMA_DIR}/lib/libllama.a OR NOT EXISTS ${VORNEX_LLAMA_DIR}/include/llama.h)
  message(FATAL_ERROR "no llama.cpp build at ${VORNEX_LLAMA_DIR}: run scripts/build-llama")
endif()

add_library(vornex_ggml_base STATIC IMPORTED GLOBAL)
set_target_properties(vornex_ggml_base PROPERTIES
  IMPORTED_LOCATION ${VORNEX_LLAMA_DIR}/lib/libggml-base.a
  INTERFACE_INCLUDE_DIRECTORIES ${VORNEX_LLAMA_DIR}/include
  INTERFACE_LINK_LIBRARIES "Threads::Threads;m")
add_library(vornex_ggml_cpu STATIC IMPORTED GLOBAL)
set_target_properties(vornex_ggml_cpu PROPERTIES
  IMPORTED_LOCATION ${VORNEX_LLAMA_DIR}/lib/libggml-cpu.a
  INTERFACE_LINK_LIBRARIES vornex_ggml_base)
# `ggml`: the tensor library with its CPU backend registered.
add_library(ggml STATIC IMPORTED GLOBAL)
set_target_properties(ggml PROPERTIES
  IMPORTED_LOCATION ${VORNEX_LLAMA_DIR}/lib/libggml.a
  INTERFACE_LINK_LIBRARIES "vornex_ggml_cpu;vornex_ggml_base;${CMAKE_DL_LIBS}")
# `llama`: model loading, tokenisation, decoding and sampling over ggml.
add_library(llama STATIC IMPORTED GLOBAL)
set_target_properties(llama PROPERTIES
  IMPORTED_LOCATION ${VORNEX_LLAMA_DIR}/lib/libllama.a
  INTERFACE_LINK_LIBRARIES ggml)
