# The command-line faces of the tokenizer reader and the ONNX engine, which bench/tokenizer_json.py
# and bench/onnx_embeddings.py time against PyPI tokenizers and onnxruntime.
add_executable(bench_tokenizer_tool ${PROJECT_SOURCE_DIR}/tests/cpp/tokenizer/tokenizer_tool.cpp)
target_link_libraries(bench_tokenizer_tool PRIVATE vornex_tokenizer)
add_executable(bench_onnx_tool ${PROJECT_SOURCE_DIR}/tests/cpp/local/onnx/onnx_tool.cpp)
target_link_libraries(bench_onnx_tool PRIVATE vornex_local_onnx vornex_serde)
