# The OpenAI-compatible provider against a local scripted server, side by side with the PyPI
# `openai` client against the same server (bench/helpers/openai_client_load.py).
add_executable(providers_bench providers_bench.cpp)
target_link_libraries(providers_bench PRIVATE vornex_providers_openai vornex_test_servers)
vornex_build_paths(providers_bench source_dir ${PROJECT_SOURCE_DIR})
