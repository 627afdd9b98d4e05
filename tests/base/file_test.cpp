/*
 * Runs the file helpers against a real temporary directory and checks what they leave on disk:
 * content, permission bits and number of entries. The fixture makes the directory before each test
 * and removes it afterwards. WriteFileAtomic and MkdirAll return an Error that is true on failure,
 * so ASSERT_FALSE means the call succeeded.
 */
#include "base/file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace corvane::base {
namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    return st.st_mode & 07777;
  }
  // Names starting with a dot count only when longer than two characters. That skips "." and ".."
  // but still catches a hidden temporary file.
  int Entries(const std::string& p) {
    int n = 0;
    DIR* d = ::opendir(p.c_str());
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.' || std::string(e->d_name).size() > 2;
    ::closedir(d);
    return n;
  }
  std::string dir_;
};

TEST_F(TempDir, WriteFileAtomicReplacesWithPrivateMode) {
  const std::string path = dir_ + "/state.json";
  ASSERT_FALSE(WriteFileAtomic(path, "old"));
  ASSERT_FALSE(WriteFileAtomic(path, std::string(100000, 'x')));
  EXPECT_EQ(ReadFile(path).value(), std::string(100000, 'x'));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Entries(dir_), 1);  // no temporary left behind
  // The file already exists with mode 0600, so this shows that the requested mode wins over the
  // old one.
  ASSERT_FALSE(WriteFileAtomic(path, "", 0644));
  EXPECT_EQ(Mode(path), 0644u);
  EXPECT_EQ(ReadFile(path).value(), "");
}

TEST_F(TempDir, WriteFileAtomicFailsCleanly) {
  Error err = WriteFileAtomic(dir_ + "/missing/state.json", "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.IsErrno(ENOENT));
  // A folder in the way of the target: the rename fails and the temporary is removed.
  ASSERT_FALSE(MkdirAll(dir_ + "/taken/sub"));
  err = WriteFileAtomic(dir_ + "/taken", "x");
  ASSERT_TRUE(err);
  // Just the folder "taken" may remain.
  EXPECT_EQ(Entries(dir_), 1);
}

TEST_F(TempDir, MkdirAllCreatesPrivateParentsAndKeepsExisting) {
  // The chmod that follows makes the mode 0755 whatever the umask, so the check below can tell
  // that MkdirAll left an existing parent alone.
  ASSERT_EQ(::mkdir((dir_ + "/open").c_str(), 0755), 0);
  ::chmod((dir_ + "/open").c_str(), 0755);
  ASSERT_FALSE(MkdirAll(dir_ + "/open/a/b"));
  EXPECT_EQ(Mode(dir_ + "/open"), 0755u);
  EXPECT_EQ(Mode(dir_ + "/open/a"), 0700u);
  EXPECT_EQ(Mode(dir_ + "/open/a/b"), 0700u);
  ASSERT_FALSE(MkdirAll(dir_ + "/open/a/b"));  // idempotent
  ASSERT_FALSE(WriteFileAtomic(dir_ + "/file", "x"));
  EXPECT_TRUE(MkdirAll(dir_ + "/file").IsErrno(ENOTDIR));
}

TEST(Path, DirnameAndJoin) {
  EXPECT_EQ(Dirname("/a/b"), "/a");
  EXPECT_EQ(Dirname("/a/b/"), "/a");
  EXPECT_EQ(Dirname("b"), ".");
  EXPECT_EQ(Dirname("/b"), "/");
  EXPECT_EQ(Dirname("/"), "/");
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
}

}  // namespace
}  // namespace corvane::base
