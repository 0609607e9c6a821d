add_executable(core_bench core_snapshot_bench.cpp)
target_link_libraries(core_bench PRIVATE vornex_core benchmark::benchmark)
