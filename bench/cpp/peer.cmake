# Not a *_bench executable: bench/peer_grpc.py drives it against tests/cpp/support's peer node.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VORNEX_BENCH_GRPC REQUIRED IMPORTED_TARGET grpc++)
add_executable(peer_load peer_load.cpp)
target_link_libraries(peer_load PRIVATE vornex_peer PkgConfig::VORNEX_BENCH_GRPC)
# The echo floor makes the peer service's own calls.
target_include_directories(peer_load PRIVATE ${PROJECT_BINARY_DIR}/src/peer/gen)
