// Opens a checkpoint store on a file that may be damaged and uses it: list, load every listed
// record, save, delete, list again. Prints "refused: <error>" when the open fails, else one line
// per step; exits 0 either way. A crash shows to the test that runs it as a signal.
#include <cstdio>

#include "persist/lmdb_store.h"
#include "runtime/runtime.h"

using namespace vornex;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto store = persist::LmdbCheckpointStore::open(argv[1]);
  if (!store) {
    std::printf("refused: %s\n", store.error().message().c_str());
    return 0;
  }
  auto report = [](const char* step, const auto& outcome) {
    std::printf("%s: %s\n", step, outcome ? "ok" : outcome.error().message().c_str());
  };
  auto listed = rt::block_on((*store)->list());
  report("list", listed);
  if (listed) {
    for (const auto& c : *listed) report("load", rt::block_on((*store)->load(c.run_id)));
  }
  persist::WorkflowCheckpoint c;
  c.workflow_name = "probe";
  c.run_id = persist::Uuid::random();
  c.timestamp = persist::Timestamp::now();
  c.state["payload"] = std::string(6000, 'p');
  report("save", rt::block_on((*store)->save(c)));
  report("delete", rt::block_on((*store)->remove(c.run_id)));
  report("list", rt::block_on((*store)->list()));
  return 0;
}
