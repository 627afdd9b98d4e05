/*
 * Checks how private key files are read, how private files are written, and when a volume counts
 * as nearly full. The read test runs a table of sizes and modes over one path, then tries a
 * directory and a missing name. The write test stores one name twice and inspects the result on
 * disk. The threshold test passes block counts straight in, so it needs no full disk.
 */
#include "pam/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "pam/private_file_internal.h"
#include "ssh/tool.h"

namespace corvane::pam {
namespace {

using ssh::testing::TempDir;
using ssh::testing::WriteText;

TEST(PrivateFile, ReadPrivateKeyFileRules) {
  TempDir dir;
  struct Case {
    std::size_t size;
    mode_t mode;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {65536, 0600, nullptr},
      {65536, 0400, nullptr},
      {65536, 0640, "must not be readable by group or others (chmod 600)"},
      {10, 0610, "must not be readable by group or others (chmod 600)"},
      {10, 0604, "must not be readable by group or others (chmod 600)"},
      {65537, 0600, "file too large"},
  };
  // 65536 bytes is the largest size accepted. Mode 0610 gives the group execute permission only,
  // yet it is refused with the same message as 0640.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " " << std::oct << c.mode);
    const std::string path = dir / "key";
    WriteText(path, std::string(c.size, 'k'), c.mode);
    auto got = ReadPrivateKeyFile(path);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->size(), c.size);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  auto d = ReadPrivateKeyFile(dir / "sub");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "must be a regular file");
  EXPECT_FALSE(ReadPrivateKeyFile(dir / "missing").ok());
}

TEST(PrivateFile, WritesAtomicallyWithPrivateModes) {
  TempDir dir;
  const std::string sub = dir / "a/b";
  // The returned error converts to true on failure, so ASSERT_FALSE means success. Neither a nor
  // a/b exists before this call.
  ASSERT_FALSE(WritePrivateFile(sub, "f", "one"));
  ASSERT_FALSE(WritePrivateFile(sub, "f", "two"));
  EXPECT_EQ(*base::ReadFile(sub + "/f"), "two");
  struct stat st {};
  ASSERT_EQ(::stat((sub + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto r = ssh::testing::RunTool("ls -A " + sub);
  EXPECT_EQ(r.out, "f\n");  // no temporary file left
}

TEST(PrivateFile, LowOnSpaceThresholds) {
  constexpr std::uint64_t kB = 4096;
  const std::uint64_t tb = 1000ull * 1000 * 1000 * 1000 / kB;  // 1 TB in blocks
  const std::uint64_t gb50 = 50ull * 1000 * 1000 * 1000 / kB;
  const std::uint64_t mb500 = 500ull * 1000 * 1000 / kB;
  const std::uint64_t mib64 = (64ull << 20) / kB;
  EXPECT_TRUE(LowOnSpaceBytes(kB, tb, gb50 - 1));
  EXPECT_FALSE(LowOnSpaceBytes(kB, tb, gb50 + 1));  // gb50 blocks fall just short of 50 GB
  // On 500 MB, 5 % would be about 25 MB, so the fixed floor of 64 MiB (16384 blocks) decides here.
  EXPECT_TRUE(LowOnSpaceBytes(kB, mb500, mib64 - 1));
  EXPECT_FALSE(LowOnSpaceBytes(kB, mb500, mib64));
  EXPECT_FALSE(LowOnSpace("/nonexistent/folder"));
}

}  // namespace
}  // namespace corvane::pam
