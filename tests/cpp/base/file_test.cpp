// Replacing a file through a temporary: content, mode, and nothing left behind on failure.
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

}  // namespace
}  // namespace vornex::base
