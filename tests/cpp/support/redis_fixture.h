// The redis-server of the C++ suites: the one ctest's "redis" fixture started (see the top-level
// CMakeLists), or, when a test binary runs on its own, one it starts itself for the process.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/build_paths.h"

namespace vornex::test {

struct RedisFixture {
  int port = 0;
  int tls_port = 0;
  std::string ca;
  std::string user;
  std::string password;
  std::string socket;
  std::string url(int db = 0) const {
    return "redis://127.0.0.1:" + std::to_string(port) + "/" + std::to_string(db);
  }
  std::string tls_url(const std::string& host = "127.0.0.1") const {
    return "rediss://" + host + ":" + std::to_string(tls_port);
  }
};

// The interpreter and script that start and stop a server: "<command> start|stop <dir>".
inline std::string redis_command() {
  return std::string(build_paths::python) + " " + build_paths::source_dir +
         "/tests/python/servers/redis.py";
}

inline const RedisFixture& redis_fixture() {
  static const RedisFixture fixture = [] {
    std::filesystem::path dir = build_paths::redis_dir;
    if (!std::filesystem::exists(dir / "redis.json")) {
      dir = std::filesystem::temp_directory_path() / ("vornex-redis-" + std::to_string(::getpid()));
      const std::string start = redis_command() + " start " + dir.string();
      if (std::system(start.c_str()) != 0) std::abort();
      static std::string stop = redis_command() + " stop " + dir.string();
      std::atexit([] { (void)std::system(stop.c_str()); });
    }
    std::ifstream in(dir / "redis.json");
    const auto j = nlohmann::json::parse(in);
    return RedisFixture{j["port"].get<int>(),
                        j["tls_port"].get<int>(),
                        j["ca"].get<std::string>(),
                        j["user"].get<std::string>(),
                        j["password"].get<std::string>(),
                        j["socket"].get<std::string>()};
  }();
  return fixture;
}

}  // namespace vornex::test
