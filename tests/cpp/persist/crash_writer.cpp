// Saves checkpoints to an LMDB store as fast as it can and prints each run id after its save
// returned, until it is killed; the durability test kills it with SIGKILL mid-burst.
#include <cstdio>

#include "persist/lmdb_store.h"
#include "runtime/runtime.h"

using namespace vornex;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto store = persist::LmdbCheckpointStore::open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    return 1;
  }
  for (std::uint64_t n = 0;; ++n) {
    persist::WorkflowCheckpoint c;
    c.workflow_name = "burst";
    c.run_id = persist::Uuid::random();
    c.timestamp = persist::Timestamp::now();
    c.state["n"] = n;
    c.state["payload"] = std::string(512, 'x');
    const auto id = c.run_id;
    auto saved = rt::block_on((*store)->save(std::move(c)));
    if (!saved) {
      std::fprintf(stderr, "%s\n", saved.error().message().c_str());
      return 1;
    }
    // Written only after the save returned, so every printed id must be in the file.
    std::printf("%s\n", id.to_string().c_str());
    std::fflush(stdout);
  }
}
