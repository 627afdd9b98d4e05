/*
 * Reads credential files through ReadCredentialFile from a temporary directory that is created
 * before each test and deleted after it. Write puts a file with a chosen mode into that directory,
 * and the tests pass its path on. They cover trimming, a table of refused and accepted files, and
 * an open failure. Messages are compared whole, so their wording and the path in them are part of
 * the contract.
 */
#include "base/credential_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace corvane::base {
namespace {

class CredentialFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/corvane-cred-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)!std::system(("rm -rf " + dir_).c_str()); }

  std::string Write(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before chmod sets the mode. The chmod is needed because the umask narrows the mode of a new
    // file.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
};

TEST_F(CredentialFile, TrimmedContentOfAPrivateFile) {
  const std::string path = Write("ok", "\n  user:pa ss\t\n", 0600);
  auto got = ReadCredentialFile(path, true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "user:pa ss");
}

TEST_F(CredentialFile, Refusals) {
  // The limit is inclusive: one byte more is refused, exactly the limit is accepted.
  const std::string big(kMaxCredentialFileSize + 1, 'a');
  const std::string at_limit(kMaxCredentialFileSize, 'a');
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool private_file;
    std::string want;  // empty: accepted
  } cases[] = {
      {Write("group", "x", 0640), true,
       "/group must not be readable by group or others (chmod 600)"},
      {Write("other", "x", 0604), true,
       "/other must not be readable by group or others (chmod 600)"},
      {Write("group-x", "x", 0610), true,
       "/group-x must not be readable by group or others (chmod 600)"},
      {Write("shared", "x", 0644), false, ""},
      {Write("big", big, 0600), true, "/big is too large"},
      {Write("limit", at_limit, 0600), true, ""},
      {Write("empty", "", 0600), true, "/empty is empty"},
      {Write("blank", " \n\t ", 0600), true, "/blank is empty"},
      {dir_, true, " must be a regular file"},
      {fifo, true, "/fifo must be a regular file"},  // refused without waiting for a writer
  };
  for (const auto& c : cases) {
    auto got = ReadCredentialFile(c.path, c.private_file);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.path << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.path;
      // A want that starts with a slash belongs to a file under dir_, so dir_ goes in front. The
      // directory case starts with a space and follows its own path.
      EXPECT_EQ(got.error().Message(), (c.want[0] == '/' ? dir_ : c.path) + c.want);
    }
  }
}

TEST_F(CredentialFile, OpenErrorsAreReturnedAsTheyAre) {
  auto got = ReadCredentialFile(dir_ + "/missing", true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsErrno(ENOENT));
  EXPECT_EQ(got.error().Message(), "open " + dir_ + "/missing: No such file or directory");
}

}  // namespace
}  // namespace corvane::base
