add_executable(serde_bench serde_bench.cpp)
target_link_libraries(serde_bench PRIVATE vornex_serde benchmark::benchmark)
