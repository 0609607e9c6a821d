# The command-line face of the ONNX engine, which bench/onnx_embeddings.py times against
# onnxruntime.
add_executable(bench_onnx_tool ${PROJECT_SOURCE_DIR}/tests/cpp/local/onnx/onnx_tool.cpp)
target_link_libraries(bench_onnx_tool PRIVATE vornex_local_onnx vornex_serde)
# The tokenizer reader as a Python module, so bench/tokenizer_json.py and
# bench/tokenizer_added_tokens.py call both sides from Python.
find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module)
execute_process(
  COMMAND "${Python_EXECUTABLE}" -m nanobind --cmake_dir
  OUTPUT_STRIP_TRAILING_WHITESPACE OUTPUT_VARIABLE nanobind_ROOT)
find_package(nanobind CONFIG REQUIRED)
nanobind_add_module(vornex_bench_tokenizer NB_STATIC ${CMAKE_CURRENT_LIST_DIR}/tokenizer_module.cpp)
target_link_libraries(vornex_bench_tokenizer PRIVATE vornex_tokenizer)
