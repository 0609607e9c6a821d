// Reading a file a caller names (regular files only, within their size at opening), replacing a
// file through a temporary (content, mode, nothing left behind on failure), and telling the
// temporaries of killed writers from live ones.
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vornex::base {
namespace {

namespace fs = std::filesystem;

struct Dir {
  fs::path path = fs::temp_directory_path() / ("vx-base-" + std::to_string(::getpid()));
  Dir() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Dir() { fs::remove_all(path); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(File, ReplaceKeepsTheModeAndLeavesNoTemporary) {
  Dir dir;
  const fs::path target = dir.path / "store.jsonl";
  ASSERT_EQ(replace_file(target, "one\n", "store.jsonl.", ".tmp"), 0);
  EXPECT_EQ(read(target), "one\n");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(replace_file(target, "two\n", "store.jsonl.", ".tmp"), 0);
  EXPECT_EQ(read(target), "two\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"store.jsonl"});
}

TEST(File, AFailedReplaceRemovesItsTemporary) {
  Dir dir;
  const fs::path target = dir.path / "sub";
  fs::create_directories(target / "inside");  // a folder: a file cannot be renamed over it
  EXPECT_EQ(replace_file(target, "x", ".sub.tmp-", ""), EISDIR);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"sub"});
  EXPECT_EQ(replace_file(dir.path / "missing" / "f", "x", "f.", ".tmp"), ENOENT);
}

TEST(File, TemporaryNamesAndDroppedTemporaries) {
  Dir dir;
  const fs::path target = dir.path / "model.gguf";
  {
    auto temp = TempFile::create(target, ".model.gguf.part-", "");
    ASSERT_TRUE(temp);
    const std::string name = temp->path().filename();
    EXPECT_TRUE(name.starts_with(".model.gguf.part-")) << name;
    EXPECT_EQ(name.size(), std::string(".model.gguf.part-").size() + 16);
    EXPECT_EQ(write_all(temp->fd(), "abc"), 0);
  }
  EXPECT_TRUE(dir.names().empty());  // dropped without commit: removed
  auto temp = TempFile::create(target, ".model.gguf.part-", "");
  ASSERT_TRUE(temp);
  EXPECT_EQ(write_all(temp->fd(), "abc", 3), 0);
  EXPECT_EQ(temp->commit(target, Flush::No), 0);
  EXPECT_EQ(read(target), "abc");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"model.gguf"});
  EXPECT_EQ(os_error(ENOENT), "No such file or directory (os error 2)");
}

TEST(File, OsErrorTexts) {
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "No such file or directory (os error 2)"},
      {EACCES, "Permission denied (os error 13)"},
      {ENOSPC, "No space left on device (os error 28)"},
      {99999, "Unknown error 99999 (os error 99999)"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(os_error(err), text);
  EXPECT_EQ(os_error_text(EISDIR), "Is a directory");
}

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ReadableFile, RefusesWhatIsNotARegularFileAtOnce) {
  Dir dir;
  const fs::path fifo = dir.path / "fifo";  // nobody writes it: opening or reading would wait
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir.path / "zero";  // a link to a device that never ends
  fs::create_symlink("/dev/zero", zero);
  const fs::path folder = dir.path / "folder";
  fs::create_directory(folder);
  const fs::path socket_path = dir.path / "sock";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const fs::path link_to_fifo = dir.path / "link";
  fs::create_symlink(fifo, link_to_fifo);

  const std::pair<fs::path, std::string> cases[] = {
      {fifo, "a FIFO, not a regular file"},
      {link_to_fifo, "a FIFO, not a regular file"},
      {zero, "a character device, not a regular file"},
      {folder, "Is a directory (os error 21)"},
      {socket_path, "a socket, not a regular file"},
      {dir.path / "missing", "No such file or directory (os error 2)"},
  };
  for (const auto& [path, text] : cases) {
    auto opened = ReadableFile::open(path);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().text(), text) << path;
    auto read = read_regular_file(path);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().text(), text) << path;
  }
  ::close(sock);
}

TEST(ReadableFile, ReadsWithinTheSizeAtOpening) {
  Dir dir;
  const fs::path path = dir.path / "growing.log";
  write_text(path, "0123456789");
  auto file = ReadableFile::open(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 10u);
  // The file grows after it was opened: what came later is not read.
  { std::ofstream(path, std::ios::binary | std::ios::app) << std::string(100000, 'x'); }
  EXPECT_EQ(file->read_range(8, 100).value(), "89");
  EXPECT_EQ(file->read_range(10, 1).value(), "");
  char two[2];
  EXPECT_EQ(file->read_some(two, 2).value(), 2u);
  EXPECT_EQ(file->remaining(), 8u);
  EXPECT_EQ(file->read_all().value(), "23456789");
  EXPECT_EQ(file->read_some(two, 2).value(), 0u);

  // Through a link, and a file that shrank: what is there.
  fs::create_symlink(path, dir.path / "link");
  auto linked = ReadableFile::open(dir.path / "link");
  ASSERT_TRUE(linked);
  ASSERT_EQ(::truncate(path.c_str(), 4), 0);
  EXPECT_EQ(linked->read_all().value(), "0123");
  EXPECT_EQ(read_regular_file(path).value(), "0123");
}

TEST(File, TemporaryNamePatterns) {
  const std::string hex = "0123456789abcdef";
  struct Case {
    std::string name;
    bool exact;   // "store.jsonl.<hex>.tmp"
    bool hidden;  // ".<anything>.tmp-<hex>"
  };
  const Case cases[] = {
      {"store.jsonl." + hex + ".tmp", true, false},
      {"astore.jsonl." + hex + ".tmp", false, false},
      {"store.jsonl.0123456789ABCDEF.tmp", false, false},
      {"store.jsonl." + hex.substr(1) + ".tmp", false, false},
      {".vornex_1.png.tmp-" + hex, false, true},
      {".x.tmp-" + hex, false, true},
      {".tmp-" + hex, false, false},  // nothing before the tag
      {"x.tmp-" + hex, false, false},
      {".x.tmp-" + hex + "0", false, false},
      {".x.part-" + hex, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_temp_name(c.name, "store.jsonl.", ".tmp"), c.exact) << c.name;
    EXPECT_EQ(is_hidden_temp_name(c.name, ".tmp-"), c.hidden) << c.name;
  }
}

/// Whether another open of `path` could take the writer's lock now.
bool lockable(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return ok;
}

TEST(File, ATemporaryIsLockedForItsWholeLife) {
  Dir dir;
  const fs::path target = dir.path / "obj.bin";
  auto temp = TempFile::create(target, ".obj.bin.tmp-", "");
  ASSERT_TRUE(temp);
  EXPECT_FALSE(lockable(temp->path()));
  EXPECT_EQ(write_all(temp->fd(), "abc"), 0);
  EXPECT_FALSE(lockable(temp->path()));
  EXPECT_EQ(temp->commit(target, Flush::No), 0);
  EXPECT_TRUE(lockable(target));  // the writer let go once the object was in place
  EXPECT_EQ(read(target), "abc");
}

TEST(File, OpenersRemoveOnlyTheTemporariesOfWritersThatAreGone) {
  Dir dir;
  const fs::path target = dir.path / "obj.bin";
  auto is_temp = [](std::string_view name) { return is_hidden_temp_name(name, ".tmp-"); };

  // A writer in another process, killed while it held its temporary.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  auto start_writer = [&]() -> pid_t {
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto temp = TempFile::create(target, ".obj.bin.tmp-", "");
      if (!temp || write_all(temp->fd(), "partial") != 0) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    return pid;
  };
  const pid_t killed = start_writer();
  const pid_t live = start_writer();
  ASSERT_EQ(dir.names().size(), 2u);
  EXPECT_EQ(remove_abandoned_temporaries(dir.path, is_temp), 0u);  // both writers alive
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);

  // Beside them: a temporary left by a writer of this process that is gone, a live one of this
  // process, and names that are not temporaries or not files.
  const std::string hex = "00112233445566aa";
  write_text(dir.path / (".old.bin.tmp-" + hex), "stale");
  auto mine = TempFile::create(target, ".obj.bin.tmp-", "");
  ASSERT_TRUE(mine);
  write_text(dir.path / "obj.bin", "kept");
  write_text(dir.path / (".old.bin.part-" + hex), "other kind");
  fs::create_directory(dir.path / (".dir.tmp-" + hex));
  fs::create_symlink(dir.path / "obj.bin", dir.path / (".link.tmp-" + hex));

  EXPECT_EQ(remove_abandoned_temporaries(dir.path, is_temp), 2u);
  std::vector<std::string> left = dir.names();
  EXPECT_EQ(left.size(), 6u);
  EXPECT_TRUE(std::find(left.begin(), left.end(), ".old.bin.tmp-" + hex) == left.end());
  EXPECT_TRUE(std::find(left.begin(), left.end(), mine->path().filename()) != left.end());
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [](const std::string& n) { return n.starts_with(".obj.bin.tmp-"); }),
            2);  // the live child's and this process's own

  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  EXPECT_EQ(remove_abandoned_temporaries(dir.path, is_temp), 1u);
  EXPECT_TRUE(fs::exists(mine->path()));
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace vornex::base
