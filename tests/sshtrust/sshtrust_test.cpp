/*
 * Checks how certificate authorities become a marked block of known_hosts lines, how that block
 * gets into a file, and which paths count as changeable by root alone. Block builds the text,
 * Merge places it in existing content, and Write is run on real files in a fresh temporary folder
 * for each test, against the same expected strings. RequireRootOnlyPath is tested apart from
 * these, in a tree of folders with different owners and modes that needs root to set up.
 */
#include "sshtrust/sshtrust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::sshtrust {
namespace {

namespace fs = std::filesystem;

const std::string kBegin = std::string(kBeginLine) + "\n";
const std::string kEnd = std::string(kEndLine) + "\n";
// The blanks around the key and the first host are there to be trimmed and the wildcard in the
// middle to be dropped, so kCorpLine keeps two of the three hosts.
const Authority kCorp{"  ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIcorp \n",
                      {" db.internal ", "*.internal", "[10.0.0.5]:2222"}};
const std::string kCorpLine =
    "@cert-authority db.internal,[10.0.0.5]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIcorp\n";

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Whether Block keeps an authority whose one host pattern is pattern.
bool Kept(std::string pattern) {
  // The key is valid, so an empty result can come only from the pattern: Block writes nothing, not
  // even its begin and end lines, when no authority has a host left.
  return !Block({{"ssh-ed25519 AAAA", {std::move(pattern)}}}).empty();
}

TEST(HostPatternTest, OnlyNamesAddressesAndHostPortPairsAreKept) {
  struct Case {
    const char* pattern;
    bool valid;
  };
  const Case cases[] = {
      {"db.internal", true},
      {"2001:db8::5", true},
      {"10.0.0.5", true},
      {"[10.0.0.5]:2222", true},
      {"[db.internal]:22", true},
      {"[2001:db8::5]:22", true},
      {"a-b.c1", true},
      {"*.internal", false},
      {"!db.internal", false},
      {"host_1", false},
      {"host.", false},
      {"fe80::1%en0", false},
      {"[db.internal]", false},
      {"[db.internal]:0", false},
      {"[db.internal]:65536", false},
      {"[db.internal]:22x", false},
      {"[]:22", false},
      {"-a.b", false},
      {"a..b", false},
      {"", false},
      {"db?.internal", false},
      {"[db.internal]:", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Kept(c.pattern), c.valid) << c.pattern;
  }
  // What follows a NUL counts too: an address literal followed by more is no address.
  EXPECT_FALSE(Kept(std::string("205::\0 # END Corvane SSH", 24)));
  EXPECT_FALSE(Kept(std::string("[10.0.0.5\0x]:22", 15)));
  EXPECT_FALSE(Kept(std::string("db\0.internal", 12)));
  EXPECT_TRUE(Kept(std::string(63, 'a') + ".b"));
  EXPECT_FALSE(Kept(std::string(64, 'a') + ".b"));
  std::string long_name;  // 127 one-letter labels: 253 bytes
  for (int i = 0; i < 126; ++i) long_name += "a.";
  long_name += "a";
  EXPECT_TRUE(Kept(long_name));
  // The extra letter makes the last label just two long, so only the total of 254 bytes can cause
  // the refusal.
  EXPECT_FALSE(Kept(long_name + "a"));
}

TEST(BlockTest, Table) {
  struct Case {
    const char* name;
    std::vector<Authority> authorities;
    std::string want;
  };
  // A bad key costs only its own authority: kCorp after it still gets its line. A line break
  // inside a key would split the entry into two lines of the file, so such a key is dropped whole,
  // not cut at the break.
  const Case cases[] = {
      {"none", {}, ""},
      {"valid hosts kept in order, key trimmed", {kCorp}, kBegin + kCorpLine + kEnd},
      {"key with a line feed dropped",
       {{"ssh-ed25519 AAAA\nssh-rsa BBBB", {"db.internal"}}, kCorp},
       kBegin + kCorpLine + kEnd},
      {"key with a carriage return dropped", {{"ssh-ed25519 AAAA\rX", {"db.internal"}}}, ""},
      {"empty key dropped", {{"  ", {"db.internal"}}}, ""},
      {"key holding the end text dropped",
       {{"ssh-ed25519 AAAA # END Corvane SSH", {"db.internal"}}, kCorp},
       kBegin + kCorpLine + kEnd},
      {"key holding the begin text dropped",
       {{"ssh-ed25519 AAAA " + std::string(kBeginLine), {"db.internal"}}},
       ""},
      {"no valid host dropped", {{"ssh-ed25519 AAAA", {"*", "host_1", "host."}}}, ""},
      {"two authorities",
       {kCorp, {"ssh-rsa BBBB", {"2001:db8::5"}}},
       kBegin + kCorpLine + "@cert-authority 2001:db8::5 ssh-rsa BBBB\n" + kEnd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Block(c.authorities), c.want) << c.name;
  }
}

TEST(MergeTest, Table) {
  const std::string block = kBegin + kCorpLine + kEnd;
  const std::string old_block = kBegin + "@cert-authority old.internal ssh-rsa OLD\n" + kEnd;
  struct Case {
    const char* name;
    std::string content;
    std::string block;
    std::string want;
  };
  // Only a begin line followed by an end line counts as a block. It is replaced where it stands,
  // and just the line feed that closes its end line goes with it, so a blank line after the block
  // stays. Without such a pair the new block goes to the end, after an added line feed if the last
  // line lacks one. An empty block then leaves the content as it is, with no line feed added.
  const Case cases[] = {
      {"empty file", "", block, block},
      {"no block, empty block: unchanged", "a b c", "", "a b c"},
      {"final line feed added", "host1 ssh-rsa X", block, "host1 ssh-rsa X\n" + block},
      {"appended after a final line feed", "host1 ssh-rsa X\n", block, "host1 ssh-rsa X\n" + block},
      {"replaced in place", "before\n" + old_block + "after\n", block,
       "before\n" + block + "after\n"},
      {"only one line feed after the end line consumed", "before\n" + old_block + "\nafter", block,
       "before\n" + block + "\nafter"},
      {"empty block removes the old one", "before\n" + old_block + "after\n", "",
       "before\nafter\n"},
      {"end line without a line feed", "before\n" + kBegin + "x\n" + std::string(kEndLine), block,
       "before\n" + block},
      {"begin without end: appended", "before\n" + kBegin + "stray\n", block,
       "before\n" + kBegin + "stray\n" + block},
      {"begin without end, empty block: unchanged", "before\n" + kBegin + "stray", "",
       "before\n" + kBegin + "stray"},
      {"end before begin is not a block", kEnd + "x\n", block, kEnd + "x\n" + block},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Merge(c.content, c.block), c.want) << c.name;
  }
  // After a begin line without an end, the next merge replaces everything from that begin line
  // to the appended end line.
  const std::string once = Merge("u1\n" + kBegin + "stray\n", block);
  // The merged text holds two begin lines and one end line. The first begin line pairs with that
  // end line, so the stray line and the second begin line go too, and only u1 is left.
  EXPECT_EQ(Merge(once, ""), "u1\n");
}

class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sshtrust-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "known_hosts").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Only the file itself: no temporary file left behind.
  void ExpectOnlyFile() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"known_hosts"});
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(WriteTest, NoAuthoritiesLeavesAMissingFileMissing) {
  auto changed = Write(path_, {});
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  EXPECT_FALSE(*changed);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(WriteTest, NewFileIs0644AndAnExistingModeIsKept) {
  auto changed = Write(path_, {kCorp});
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(Read(path_), kBegin + kCorpLine + kEnd);
  EXPECT_EQ(Mode(path_), 0644u);
  ExpectOnlyFile();

  ::chmod(path_.c_str(), 0600);
  // The second authority makes the block differ from what is on disk. With kCorp alone Write would
  // have nothing to change, and the kept mode would say nothing about a rewrite.
  auto again = Write(path_, {kCorp, {"ssh-rsa BBBB", {"b.internal"}}});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
  EXPECT_EQ(Mode(path_), 0600u);
  ExpectOnlyFile();
}

TEST_F(WriteTest, UnchangedContentIsNotWritten) {
  const std::string user = "github.com ssh-ed25519 AAAAuser\n";
  WriteText(path_, user + kBegin + kCorpLine + kEnd);
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  auto changed = Write(path_, {kCorp});
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(*changed);
  struct stat after {};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  // A new file moved over the old one would have another inode number, so equal numbers show that
  // the file wasn't replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(WriteTest, UserLinesSurviveAddAndRemoveByteForByte) {
  // This has a CRLF ending, a blank line, a hashed entry and no final line feed. Adding the block
  // puts a line feed before it, and removing the block leaves that one behind, so the file ends as
  // user plus one line feed.
  const std::string user = "# mine\r\ngithub.com ssh-ed25519 AAAAuser\n\n|1|hashed= ssh-rsa X";
  WriteText(path_, user);
  ASSERT_TRUE(Write(path_, {kCorp}).ok());
  EXPECT_EQ(Read(path_), user + "\n" + kBegin + kCorpLine + kEnd);
  auto removed = Write(path_, {});
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(Read(path_), user + "\n");
}

TEST_F(WriteTest, ASymlinkedFileHasItsTargetReplaced) {
  const fs::path target = dir_ / "real";
  WriteText(target, "x ssh-rsa Y\n");
  fs::create_symlink(target, path_);
  ASSERT_TRUE(Write(path_, {kCorp}).ok());
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(Read(target), "x ssh-rsa Y\n" + kBegin + kCorpLine + kEnd);
}

TEST_F(WriteTest, Refusals) {
  fs::create_directory(path_);
  auto folder = Write(path_, {kCorp});
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Message(), path_ + " is not a regular file");
  fs::remove(path_);

  {
    // Seeking ahead and writing one byte gives a file of 16777217 bytes, one over the limit,
    // without writing them all. The inner scope closes the stream, so the full size is on disk
    // before Write looks at it.
    std::ofstream out(path_, std::ios::binary);
    out.seekp(16 * 1024 * 1024);
    out.put('\n');
  }
  auto large = Write(path_, {kCorp});
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().Message(), path_ + " is too large");
  // Exactly 16777216 bytes is still accepted. The limit concerns the file as found: the added
  // block makes the result larger, and Write still has to succeed.
  fs::resize_file(path_, 16 * 1024 * 1024);
  auto limit = Write(path_, {kCorp});
  EXPECT_TRUE(limit.ok()) << limit.error().Message();
}

TEST(RootOnlyPathTest, RefusesWhatAnotherUserCouldChange) {
  // A folder beside the test binary: the build tree is root's and not writable by others.
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const fs::path base = fs::path(exe).parent_path() / "ssh-root-only-test";
  fs::remove_all(base);
  fs::create_directories(base / "ok");
  ::chmod(base.c_str(), 0755);
  ::chmod((base / "ok").c_str(), 0755);
  // The returned error tests true when a path is refused. A refusal here, on a path meant to pass,
  // is taken to mean that a folder above base can be changed by others, which would spoil the
  // cases below.
  if (::geteuid() != 0 || RequireRootOnlyPath((base / "ok" / "known_hosts").string(), 0)) {
    fs::remove_all(base);
    GTEST_SKIP() << "needs root and a build tree only root can change";
  }
  for (const char* d : {"group", "other", "foreign"}) fs::create_directories(base / d);
  ::chmod((base / "group").c_str(), 0775);
  ::chmod((base / "other").c_str(), 0757);
  ::chmod((base / "foreign").c_str(), 0755);
  ASSERT_EQ(::chown((base / "foreign").c_str(), 4321, 4321), 0);
  fs::create_directory_symlink(base / "ok", base / "linkdir");
  WriteText(base / "ok" / "real", "");
  fs::create_symlink(base / "ok" / "real", base / "ok" / "link");
  WriteText(base / "ok" / "shared", "");
  ::chmod((base / "ok" / "shared").c_str(), 0666);
  WriteText(base / "ok" / "theirs", "");
  ASSERT_EQ(::chown((base / "ok" / "theirs").c_str(), 4321, 4321), 0);

  struct Case {
    std::string path;
    std::uint32_t uid;
    std::string reason;  // empty: allowed
  };
  const std::string b = base.string();
  // The uid names an owner accepted besides root: theirs and foreign are refused for 0 but pass
  // for 4321, although the folders above them belong to root. Elements that don't exist yet, as
  // under ok/missing, are no ground for refusal. The message says "it" when the last element is
  // the cause and gives the folder's path when a folder is.
  const Case cases[] = {
      {b + "/ok/known_hosts", 0, ""},
      {b + "/ok/missing/.ssh/known_hosts", 0, ""},
      {b + "/ok/real", 0, ""},
      {b + "/ok/link", 0, "it's a symbolic link"},
      {b + "/ok/shared", 0, "it can be changed by another user"},
      {b + "/ok/theirs", 0, "it can be changed by another user"},
      {b + "/ok/theirs", 4321, ""},
      {b + "/linkdir/known_hosts", 0, b + "/linkdir is a symbolic link"},
      {b + "/group/known_hosts", 0, b + "/group can be changed by another user"},
      {b + "/other/known_hosts", 0, b + "/other can be changed by another user"},
      {b + "/foreign/known_hosts", 0, b + "/foreign can be changed by another user"},
      {b + "/foreign/known_hosts", 4321, ""},
      {"/tmp/known_hosts", 0, "/tmp can be changed by another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A doubled separator and a "." element are cleaned before the check.
    std::string asked = c.path;
    // For b/ok/real this asks for b//ok/./../ok/real, which is b/ok/real again once cleaned. The
    // expected messages begin with c.path, so the error has to name the cleaned path, not the one
    // asked for.
    if (asked.rfind(b, 0) == 0) asked = b + "//ok/./../" + c.path.substr(b.size() + 1);
    base::Error err = RequireRootOnlyPath(asked, c.uid);
    if (c.reason.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              c.path + ": " + c.reason +
                  "; Corvane updates root's known_hosts only where only root can change the path");
  }
  EXPECT_TRUE(RequireRootOnlyPath("relative/known_hosts", 0));
  fs::remove_all(base);
}

}  // namespace
}  // namespace corvane::sshtrust
