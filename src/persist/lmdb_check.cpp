// The LMDB file check. The layout is LMDB 0.9's on 64-bit Linux (page numbers and sizes of 8
// bytes, no page base offset), which the store links against.
#include "persist/lmdb_check.h"

#include <fmt/format.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "base/file.h"

namespace vornex::persist {

namespace {

// Checks the structure of an LMDB file by reading its pages directly, and gives the first
// inconsistency as text. It picks the current meta page, walks the free-page database, then the
// main one, then the named databases found in the main one's leaves, and finally compares the free
// list with the pages in use. All walks share one map of used pages, so a page reached twice is
// caught even across databases. Any check may throw a Fault, which ends the run and becomes the
// result.
static_assert(sizeof(void*) == 8, "the check reads LMDB's 64-bit layout");

// Page header: page number (8), pad (2), flags (2), then lower and upper bounds of the free
// space (2 + 2) or, on an overflow page, the number of pages in the run (4).
constexpr std::size_t kPageHeader = 16;
constexpr std::uint16_t kBranch = 0x01, kLeaf = 0x02, kOverflow = 0x04, kMeta = 0x08;
// Node header: data size or child page (2 + 2, and the flags word above 32 bits on a branch),
// flags (2), key size (2).
constexpr std::size_t kNodeHeader = 8;
constexpr std::uint16_t kBigData = 0x01, kSubData = 0x02, kDupData = 0x04;
// Meta record after the page header: magic (4), version (4), address (8), map size (8), the free
// and main database records (48 each), last page (8), transaction id (8).
constexpr std::uint32_t kMagic = 0xBEEFC0DE;
constexpr std::uint32_t kDataVersion = 1;
// 136 is the sum of the meta fields: 4 + 4 + 8 + 8 + 2 * 48 + 8 + 8.
constexpr std::size_t kMetaEnd = kPageHeader + 136;
constexpr std::size_t kDbRecord = 48;
// All bits set marks a tree without a root. free_list() also starts from it, as a value above any
// real page number.
constexpr std::uint64_t kNoPage = ~std::uint64_t{0};
constexpr std::uint16_t kIntegerKey = 0x08;  // the free database's keys
constexpr std::uint16_t kNoSubdir = 0x4000;  // an environment flag kept in the meta page
constexpr std::size_t kMaxKey = 511;         // LMDB's key size limit
// Also limits how deep visit() can recurse.
constexpr unsigned kMaxDepth = 32;           // LMDB's cursor stack
// The store maps 64 GiB (lmdb_store.cpp); a file that claims more pages was never written by it.
constexpr std::uint64_t kMapBytes = std::uint64_t{64} << 30;

// Copies the bytes out, so the offset need not be aligned for T. There is no bounds check here:
// the caller must know that at + sizeof(T) lies within the bytes.
template <class T>
T load(std::span<const std::uint8_t> bytes, std::size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof(T));
  return v;
}

struct Db {
  std::uint16_t flags = 0, depth = 0;
  std::uint64_t branch_pages = 0, leaf_pages = 0, overflow_pages = 0, entries = 0;
  std::uint64_t root = kNoPage;

  // Needs kDbRecord bytes from `off`: the last field starts at 40 and ends at 48. The first four
  // bytes are left out; read_meta() takes the page size from them.
  static Db at(std::span<const std::uint8_t> bytes, std::size_t off) {
    Db d;
    d.flags = load<std::uint16_t>(bytes, off + 4);
    d.depth = load<std::uint16_t>(bytes, off + 6);
    d.branch_pages = load<std::uint64_t>(bytes, off + 8);
    d.leaf_pages = load<std::uint64_t>(bytes, off + 16);
    d.overflow_pages = load<std::uint64_t>(bytes, off + 24);
    d.entries = load<std::uint64_t>(bytes, off + 32);
    d.root = load<std::uint64_t>(bytes, off + 40);
    return d;
  }
};

struct Meta {
  std::uint32_t magic = 0, version = 0, psize = 0;
  std::uint16_t page_flags = 0, env_flags = 0;
  Db free_db, main_db;
  std::uint64_t last_page = 0, txnid = 0;
};

struct Fault {
  std::string text;
};

// Holds the state of one check. The descriptor is only read from, never closed, and pread leaves
// its file position alone. free_pages_ and named_ grow during a run and are not cleared, so each
// object serves one run().
class Checker {
 public:
  Checker(int fd, std::uint64_t file_size) : fd_(fd), file_size_(file_size) {}

  std::optional<std::string> run() {
    try {
      check();
    } catch (const Fault& f) {
      return f.text;
    }
    return std::nullopt;
  }

 private:
  [[noreturn]] static void fail(std::string text) { throw Fault{std::move(text)}; }
  [[noreturn]] static void fail_page(std::uint64_t page, std::string_view what) {
    fail(fmt::format("page {}: {}", page, what));
  }

  // Fills the whole of `out` or throws. pread may return fewer bytes than asked for, so the loop
  // continues from where it stopped, and it retries after a signal. A result of 0 means the file
  // ended before the buffer was full.
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n =
          ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("I/O error: " + base::os_error(errno));
      }
      if (n == 0) fail(fmt::format("the file ends at byte {}", file_size_));
      done += static_cast<std::size_t>(n);
    }
  }

  // With the 16-byte page header, the database records start at 40 and 88, the last page number at
  // 136 and the transaction id at 144, which ends at kMetaEnd.
  Meta read_meta(std::uint64_t offset) const {
    std::vector<std::uint8_t> buf(kMetaEnd);
    read_at(offset, buf);
    Meta m;
    m.page_flags = load<std::uint16_t>(buf, 10);
    m.magic = load<std::uint32_t>(buf, kPageHeader);
    m.version = load<std::uint32_t>(buf, kPageHeader + 4);
    m.free_db = Db::at(buf, kPageHeader + 24);
    m.main_db = Db::at(buf, kPageHeader + 24 + kDbRecord);
    m.psize = load<std::uint32_t>(buf, kPageHeader + 24);  // the free record's pad
    m.env_flags = m.free_db.flags;
    m.last_page = load<std::uint64_t>(buf, kPageHeader + 24 + 2 * kDbRecord);
    m.txnid = load<std::uint64_t>(buf, kPageHeader + 24 + 2 * kDbRecord + 8);
    return m;
  }

  // What LMDB itself refuses with MDB_INVALID or MDB_VERSION_MISMATCH, with its own words.
  static void check_meta_stamp(const Meta& m, int which) {
    if ((m.page_flags & kMeta) == 0 || m.magic != kMagic)
      fail(fmt::format("meta page {}: {}", which, mdb_strerror(MDB_INVALID)));
    if (m.version != kDataVersion)
      fail(fmt::format("meta page {}: {}", which, mdb_strerror(MDB_VERSION_MISMATCH)));
  }

  void check() {
    if (file_size_ == 0) return;  // LMDB writes a new database into an empty file
    if (file_size_ < kMetaEnd) fail(mdb_strerror(MDB_INVALID));
    const Meta m0 = read_meta(0);
    check_meta_stamp(m0, 0);
    const std::uint32_t psize = m0.psize;
    // The size is checked before it serves as the second meta page's offset and later as a
    // divisor. For a power of two, psize & (psize - 1) is 0, as with 4096 & 4095. The upper limit
    // also lets the 16-bit offsets inside a page reach its end.
    if (psize < 4096 || psize > 32768 || (psize & (psize - 1)) != 0)
      fail(
          fmt::format("meta page 0: page size {} is not a power of two from 4096 to 32768", psize));
    if (file_size_ < 2ull * psize)
      fail(fmt::format("the file ends at byte {}, before the end of the second meta page",
                       file_size_));
    const Meta m1 = read_meta(psize);
    check_meta_stamp(m1, 1);
    if (m1.psize != psize) fail("the two meta pages give different page sizes");
    // Set only once both meta pages agree; claim(), visit() and leaf_node() depend on it.
    psize_ = psize;
    // LMDB works from the meta page of the later transaction (the first on a tie).
    const bool second = m0.txnid < m1.txnid;
    const Meta& m = second ? m1 : m0;
    const int which = second ? 1 : 0;
    // The integer-key flag must be present and only kNoSubdir may join it: 0x08 and 0x4008 pass,
    // 0x4000 does not.
    if ((m.env_flags & kIntegerKey) == 0 || (m.env_flags & ~(kIntegerKey | kNoSubdir)) != 0)
      fail(fmt::format("meta page {}: unexpected flags {:#x}", which, m.env_flags));
    // Pages 0 and 1 are the meta pages, so the last page is at least 1. The upper bound keeps a
    // false claim from sizing used_ without limit: with 4096-byte pages it allows at most 16777216
    // pages.
    if (m.last_page < 1 || m.last_page >= kMapBytes / psize)
      fail(fmt::format("meta page {}: last page {} is out of range", which, m.last_page));
    last_page_ = m.last_page;
    used_.assign(last_page_ + 1, false);
    used_[0] = used_[1] = true;

    // This walk fills free_pages_, and the main one fills named_. The free pages are compared only
    // after the last walk, when used_ covers every tree.
    walk(m.free_db, Tree::Free, "the free-page database");
    if (m.main_db.flags != 0)
      fail(fmt::format("the main database has unexpected flags {:#x}", m.main_db.flags));
    walk(m.main_db, Tree::Main, "the main database");
    // Named databases, as the main database lists them.
    for (std::size_t i = 0; i < named_.size(); ++i) {
      // These are references into named_, which stays unchanged in this loop: leaf_node() adds to
      // it only for the main tree.
      const auto& [name, db] = named_[i];
      if (db.flags != 0)
        fail(fmt::format("database \"{}\" has unexpected flags {:#x}", name, db.flags));
      walk(db, Tree::Named, fmt::format("database \"{}\"", name));
    }
    // A free page is in no tree and listed once: LMDB would hand it out for new data.
    for (std::uint64_t page : free_pages_) {
      if (page < 2 || page > last_page_)
        fail(fmt::format("the free-page list holds page {}, past the last page {}", page,
                         last_page_));
      if (used_[page]) fail(fmt::format("page {} is listed as free but is in use", page));
      // Marking the page makes a second listing of it fail the test above.
      used_[page] = true;
    }
  }

  enum class Tree { Free, Main, Named };

  // What a walk really finds, to be compared with the totals in the database record.
  struct Counts {
    std::uint64_t branch = 0, leaf = 0, overflow = 0, entries = 0;
  };

  // Checks one tree against its record. An empty tree must have zero depth and zero totals; any
  // other is visited from the root, and the pages and entries found must equal the claimed ones.
  void walk(const Db& db, Tree tree, const std::string& what) {
    Counts counts;
    if (db.root == kNoPage) {
      if (db.depth != 0 || db.entries != 0 || db.branch_pages != 0 || db.leaf_pages != 0 ||
          db.overflow_pages != 0)
        fail(what + " has no root page but claims content");
      return;
    }
    if (db.depth < 1 || db.depth > kMaxDepth) fail(fmt::format("{} has depth {}", what, db.depth));
    // visit(), compare() and leaf_node() read these two members, so they must be set before the
    // visit starts.
    tree_ = tree;
    depth_ = db.depth;
    visit(db.root, 1, {}, {}, counts);
    if (counts.branch != db.branch_pages || counts.leaf != db.leaf_pages ||
        counts.overflow != db.overflow_pages || counts.entries != db.entries)
      fail(fmt::format(
          "{} claims {} branch, {} leaf and {} overflow pages with {} entries, but holds {}, {}, "
          "{} and {}",
          what, db.branch_pages, db.leaf_pages, db.overflow_pages, db.entries, counts.branch,
          counts.leaf, counts.overflow, counts.entries));
  }

  // Marks a run of pages as used, after checking that it lies within both the last page and the
  // file. The count is compared with what remains after `page`, which cannot underflow because
  // `page` was tested first: with last page 10, a run from page 9 may have 2 pages.
  void claim(std::uint64_t page, std::uint64_t count) {
    if (page < 2 || page > last_page_ || count > last_page_ - page + 1)
      fail(fmt::format("a reference to page {} lies past the last page {}", page, last_page_));
    if ((page + count) > file_size_ / psize_)
      fail(fmt::format("page {} lies past the end of the file (byte {})", page + count - 1,
                       file_size_));
    for (std::uint64_t p = page; p < page + count; ++p) {
      // This also ends a loop in the tree, since a child that points back to an ancestor finds it
      // already marked.
      if (used_[p]) fail_page(p, "referred to twice");
      used_[p] = true;
    }
  }

  // Keys compare as LMDB compares them: the free database's as native 64-bit integers, the
  // others byte-wise with a proper prefix first.
  int compare(std::string_view a, std::string_view b) const {
    // Reads 8 bytes from each key without looking at its size; visit() refuses any other key size
    // before it compares.
    if (tree_ == Tree::Free) {
      const auto x = load<std::uint64_t>({reinterpret_cast<const std::uint8_t*>(a.data()), 8}, 0);
      const auto y = load<std::uint64_t>({reinterpret_cast<const std::uint8_t*>(b.data()), 8}, 0);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    return a.compare(b);
  }

  // Visits a page at `level` (1 is the root) whose keys must lie in [low, high) (an empty
  // optional is unbounded).
  void visit(std::uint64_t page, unsigned level, std::optional<std::string> low,
             std::optional<std::string> high, Counts& counts) {
    // Claiming comes before reading, so the page is known to lie in the file and not to have been
    // visited.
    claim(page, 1);
    std::vector<std::uint8_t> buf(psize_);
    read_at(page * psize_, buf);
    if (load<std::uint64_t>(buf, 0) != page)
      fail_page(page, fmt::format("header names page {}", load<std::uint64_t>(buf, 0)));
    const std::uint16_t flags = load<std::uint16_t>(buf, 10);
    // Leaves belong at exactly the recorded depth, so a leaf higher up or a branch at the bottom
    // fails the flags test.
    const bool leaf = level == depth_;
    if (flags != (leaf ? kLeaf : kBranch))
      fail_page(page, fmt::format("flags {:#x} where a {} page belongs", flags,
                                  leaf ? "leaf" : "branch"));
    const std::uint16_t lower = load<std::uint16_t>(buf, 12);
    const std::uint16_t upper = load<std::uint16_t>(buf, 14);
    if (lower < kPageHeader || (lower - kPageHeader) % 2 != 0 || lower > upper || upper > psize_)
      fail_page(page, fmt::format("free space bounds {} and {} are out of order", lower, upper));
    // The header is followed by one 2-byte offset per node, up to `lower`: a value of 24 means (24
    // - 16) / 2 = 4 nodes.
    const std::size_t n = (lower - kPageHeader) / 2;
    // LMDB asserts that a branch page has two keys (the free database's may have one).
    if (n < (leaf || tree_ == Tree::Free ? 1u : 2u)) fail_page(page, fmt::format("{} keys", n));
    leaf ? ++counts.leaf : ++counts.branch;

    std::optional<std::string> previous;
    std::vector<std::pair<std::uint64_t, std::string>> children;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint16_t at = load<std::uint16_t>(buf, kPageHeader + 2 * i);
      // Nodes live between `upper` and the end of the page, and the header of this one must fit
      // before its fields are read.
      if (at < upper || at % 2 != 0 || at + kNodeHeader > psize_)
        fail_page(page, fmt::format("node {} at offset {} lies outside the node area", i, at));
      const std::uint16_t lo = load<std::uint16_t>(buf, at);
      const std::uint16_t hi = load<std::uint16_t>(buf, at + 2);
      const std::uint16_t node_flags = load<std::uint16_t>(buf, at + 4);
      const std::uint16_t ksize = load<std::uint16_t>(buf, at + 6);
      // The key must end within the page before it is copied out.
      if (at + kNodeHeader + ksize > psize_ || ksize > kMaxKey)
        fail_page(page, fmt::format("node {} has a key of {} bytes", i, ksize));
      const std::string key(reinterpret_cast<const char*>(buf.data() + at + kNodeHeader), ksize);
      // The first key of a branch page is never compared.
      if (leaf || i > 0) {
        if (tree_ == Tree::Free && ksize != 8)
          fail_page(page, fmt::format("node {} has a free-list key of {} bytes", i, ksize));
        // Keys must rise strictly, so an equal neighbour fails. `low` itself is allowed, `high` is
        // not.
        if ((previous && compare(*previous, key) >= 0) || (low && compare(key, *low) < 0) ||
            (high && compare(key, *high) >= 0))
          fail_page(page, fmt::format("node {} is out of key order", i));
        previous = key;
      }
      if (!leaf) {
        // A branch node has no data size; its three 16-bit words form a 48-bit page number. With
        // lo 5, hi 1 and flags 0 the child is page 65541.
        const std::uint64_t child =
            lo | (std::uint64_t{hi} << 16) | (std::uint64_t{node_flags} << 32);
        children.emplace_back(child, key);
        continue;
      }
      ++counts.entries;
      leaf_node(page, buf, i, at + kNodeHeader + ksize,
                std::uint32_t{lo} | (std::uint32_t{hi} << 16), node_flags, key, counts);
    }
    if (leaf) return;
    for (std::size_t i = 0; i < children.size(); ++i) {
      // Each child gets the range between its own key and the next one. With keys (ignored), G and
      // P under [low, high), the children cover [low, G), [G, P) and [P, high).
      std::optional<std::string> child_low = i == 0 ? low : std::optional(children[i].second);
      std::optional<std::string> child_high =
          i + 1 < children.size() ? std::optional(children[i + 1].second) : high;
      visit(children[i].first, level + 1, std::move(child_low), std::move(child_high), counts);
    }
  }

  // Checks the data part of one leaf node, which lies in the page or in an overflow run. It then
  // passes on what later steps need: a database record goes to named_, a free list to free_list().
  // Other values are checked for position and size only.
  void leaf_node(std::uint64_t page, std::span<const std::uint8_t> buf, std::size_t i,
                 std::size_t data_at, std::uint32_t size, std::uint16_t flags,
                 const std::string& key, Counts& counts) {
    // Only the main database may hold records of other databases, and such a record must lie in
    // the page itself, so both flags together are refused.
    const std::uint16_t allowed = tree_ == Tree::Main ? (kBigData | kSubData) : kBigData;
    if ((flags & ~allowed) != 0 || (flags & kDupData) != 0 || flags == (kBigData | kSubData))
      fail_page(page, fmt::format("node {} has flags {:#x}", i, flags));
    std::vector<std::uint8_t> data;
    if (flags & kBigData) {
      // For big data the node holds just an 8-byte page number, while `size` still gives the
      // length of the value.
      if (data_at + 8 > psize_) fail_page(page, fmt::format("node {} runs past the page", i));
      const auto first = load<std::uint64_t>(buf, data_at);
      // Only the first page of a run has a header, so this rounds size + 16 up to whole pages.
      // With 4096-byte pages, 4080 bytes need 1 page and 4081 need 2.
      const std::uint64_t needed = (kPageHeader - 1 + std::uint64_t{size}) / psize_ + 1;
      // claim() needs the run length, which is in the overflow page's header, so the first page is
      // checked here before that header is read.
      if (first < 2 || first > last_page_)
        fail_page(page, fmt::format("node {} refers to page {}, past the last page", i, first));
      if ((first + 1) > file_size_ / psize_)
        fail_page(first, fmt::format("lies past the end of the file (byte {})", file_size_));
      std::vector<std::uint8_t> head(kPageHeader);
      read_at(first * psize_, head);
      if (load<std::uint64_t>(head, 0) != first || load<std::uint16_t>(head, 10) != kOverflow)
        fail_page(first, "is not the overflow page its node refers to");
      const std::uint32_t pages = load<std::uint32_t>(head, 12);
      if (pages < needed)
        fail_page(first, fmt::format("an overflow run of {} pages holds {} bytes", pages, size));
      // The whole run is claimed, including pages beyond those the value needs.
      claim(first, pages);
      counts.overflow += pages;
      if (tree_ == Tree::Free) {
        data.resize(size);
        read_at(first * psize_ + kPageHeader, data);
      }
    } else {
      if (data_at + size > psize_) fail_page(page, fmt::format("node {} runs past the page", i));
      // Values in named databases are not examined, so they are not copied.
      if (tree_ != Tree::Named) data.assign(buf.begin() + data_at, buf.begin() + data_at + size);
    }
    if (flags & kSubData) {
      // The size must be exact before Db::at() reads the record. The data is present here, because
      // this flag is accepted only in the main tree and without kBigData.
      if (size != kDbRecord) fail_page(page, fmt::format("node {} holds a bad database record", i));
      named_.emplace_back(key, Db::at(data, 0));
    } else if (tree_ == Tree::Free) {
      free_list(page, i, data);
    }
  }

  // A free list: a count, then that many page numbers, in descending order.
  void free_list(std::uint64_t page, std::size_t i, std::span<const std::uint8_t> data) {
    if (data.size() < 8 || data.size() % 8 != 0)
      fail_page(page, fmt::format("free list {} has {} bytes", i, data.size()));
    const auto count = load<std::uint64_t>(data, 0);
    // The count itself takes one 8-byte slot, so 24 bytes must give a count of 2.
    if (count != data.size() / 8 - 1)
      fail_page(page,
                fmt::format("free list {} counts {} pages in {} bytes", i, count, data.size()));
    std::uint64_t previous = kNoPage;
    for (std::uint64_t k = 1; k <= count; ++k) {
      const auto p = load<std::uint64_t>(data, 8 * k);
      // Strict descent also rules out a page listed twice within one list.
      if (p >= previous) fail_page(page, fmt::format("free list {} is out of order", i));
      previous = p;
      free_pages_.push_back(p);
    }
  }

  int fd_;
  std::uint64_t file_size_;
  std::uint32_t psize_ = 0;
  std::uint64_t last_page_ = 0;
  // One flag for each page from 0 to last_page_, shared by all walks and the free-list comparison.
  std::vector<bool> used_;
  std::vector<std::uint64_t> free_pages_;
  std::vector<std::pair<std::string, Db>> named_;
  // Tree kind and depth of the walk in progress, replaced by each walk() that has a root.
  Tree tree_ = Tree::Main;
  unsigned depth_ = 0;
};

}  // namespace

// Returns the fault as text, or an empty optional when no check failed. The size is taken once
// here, and all later bounds use it. The descriptor stays open for the caller.
std::optional<std::string> lmdb_file_fault(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "I/O error: " + base::os_error(errno);
  return Checker(fd, static_cast<std::uint64_t>(st.st_size)).run();
}

}  // namespace vornex::persist
