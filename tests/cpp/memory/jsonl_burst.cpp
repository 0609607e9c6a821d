// Runs puts and deletes on a JSONL backend until killed, printing one line per completed
// operation (the jsonl tests kill it with SIGKILL part-way).
#include <cstdio>
#include <string>

#include "memory/jsonl.h"
#include "runtime/runtime.h"

int main(int argc, char** argv) {
  using namespace vornex;
  if (argc != 2) return 2;
  auto backend = rt::block_on(memory::JsonlBackend::create(argv[1]));
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().message().c_str());
    return 1;
  }
  for (long i = 0;; ++i) {
    const std::string id = "k" + std::to_string(i % 23);
    bool ok;
    if (i % 5 == 4) {
      ok = rt::block_on((*backend)->remove(id)).has_value();
    } else {
      memory::StoredEntry e;
      e.id = id;
      e.text = "v" + std::to_string(i);
      ok = rt::block_on((*backend)->put(std::move(e))).has_value();
    }
    if (!ok) return 1;
    std::printf("%ld\n", i);
    std::fflush(stdout);
  }
}
