// Data-parallel loops of the ONNX engine on one process-wide pool of worker threads.
#pragma once

#include <cstddef>
#include <functional>

namespace vornex::onnx {

/// Runs body(from, to) over [0, n) in chunks of at least `grain` items, on the pool's threads
/// and the caller's; returns when every chunk is done. Small ranges run on the caller alone.
void parallel_for(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body,
                  std::size_t grain = 16384);

/// The number of threads parallel_for spreads work over (the pool's and the caller's).
std::size_t parallelism();

/// Holds OpenBLAS to the calling thread and stops the threads its threaded build starts when the
/// library is loaded: the row blocks of a product already run side by side on this pool. Safe to
/// call again; matrix products call it before their first use.
void keep_blas_single_threaded();

}  // namespace vornex::onnx
