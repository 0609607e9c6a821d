// Where this checkout and its build keep what the tests run: scripts, the interpreter, helper
// executables, generated models. Each target defines the ones it uses with vornex_build_paths()
// (cmake/build_cost.cmake) in a generated source of its own, so that no other object's cache key
// holds the clone's path.
#pragma once

namespace vornex::build_paths {

extern const char* const source_dir;  // the repository's root
extern const char* const python;      // the project's interpreter
extern const char* const llama_dir;   // the llama.cpp build of scripts/build-llama
extern const char* const model_dir;   // where the target's tiny models are written
extern const char* const redis_dir;   // what ctest's "redis" fixture wrote
extern const char* const log_probe;
extern const char* const crash_writer;
extern const char* const damage_probe;
extern const char* const jsonl_burst;

}  // namespace vornex::build_paths
