# Not a *_bench executable: bench/http_client.py drives it, beside aiohttp, in one run.
find_package(CURL REQUIRED)
add_executable(http_load http_load.cpp)
target_link_libraries(http_load PRIVATE vornex_http vornex_test_servers CURL::libcurl)
