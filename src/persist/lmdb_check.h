// A check of an LMDB data file before LMDB maps it. LMDB trusts its file: a page number past the
// end of a truncated file is read through the map (SIGBUS), and a damaged page trips its internal
// assertions (abort). The check reads the file with plain reads and walks everything LMDB will
// read: both meta pages, the pages of every tree from the meta page LMDB picks, the overflow runs
// of large values and the free-page lists, so that LMDB is only handed a file whose reads stay
// within it and whose pages are what their parents say they are.
#pragma once

#include <optional>
#include <string>

namespace vornex::persist {

/// The first fault found in the LMDB data file open at `fd` ("page 7: ..."), or nothing when the
/// file is sound. An empty file is sound (LMDB starts a new database in it). Fails only on a read
/// error of the system, as a fault with its text.
std::optional<std::string> lmdb_file_fault(int fd);

}  // namespace vornex::persist
