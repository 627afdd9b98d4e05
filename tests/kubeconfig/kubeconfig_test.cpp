/*
 * Checks how clusters are written into a kubeconfig file that may also hold the user's own
 * entries. Sync brings the file in line with a list of clusters and SyncOne adds a single one;
 * each cluster yields a cluster, a context and a user item under one name. The corvane.net/managed
 * extension marks the items the program may change or remove, and items without it belong to the
 * user. The sync tests write a starting file into a fresh folder, sync it and compare the text.
 * The rest covers entry names, path cleaning and the check for paths that only root can change.
 */
#include "kubeconfig/kubeconfig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"

namespace corvane::kubeconfig {
namespace {

namespace fs = std::filesystem;

// The fields are id, display name, server and CA certificate. The display name has a capital and a
// space, so its entry name, prod-eu, differs from it.
const Cluster kProd{"c1a2b3c4d5e6", "Prod EU", "https://10.0.0.1:6443", "PEM-PROD\n"};
const Cluster kStaging{"f0e1d2c3b4a5", "Staging", "https://[fd00::1]:443", "PEM-STAGING\n"};

std::string Read(const fs::path& p) {
  // A file that can't be opened reads as an empty string, so a check that some text is absent
  // would pass on it; the tests check the sync result first.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const fs::path& p, const std::string& text) {
  // Truncating keeps the mode of an existing file. The stream is flushed and closed when the
  // function returns, before Sync opens the path.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

struct timespec Mtime(const fs::path& p) {
  // Zeroed first, so a failed stat gives time 0 and not stack contents.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kubeconfig-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Only the folder is created. path_ names a file that doesn't exist until a test writes it or
    // Sync creates it.
    path_ = (dir_ / "config").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string path_;
};

// The managed block of one cluster as a new file holds it.
std::string ClusterItem(const Cluster& c, const std::string& name) {
  // The keys stand in the order and indentation that the encoder writes, and the certificate is
  // Base64 of the PEM text. The name is a parameter because it depends on the other clusters in
  // the list, not on this one alone. The text ends with a newline, so items can be joined
  // directly.
  return "- cluster:\n    certificate-authority-data: " + base::Base64Encode(c.ca_certificate) +
         "\n    extensions:\n    - extension:\n        resource-id: " + c.id +
         "\n      name: corvane.net/managed\n    server: " + c.server + "\n  name: " + name + "\n";
}

TEST_F(SyncTest, NewFileHoldsTheEntriesInOrderWithMode0600) {
  // No file exists yet, so the result is compared as a whole: any change in key order, indentation
  // or the marker shows up here.
  auto r = Sync(path_, {kProd});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->synced, std::vector<std::string>{"prod-eu"});
  const std::string want =
      "apiVersion: v1\nclusters:\n" + ClusterItem(kProd, "prod-eu") +
      "contexts:\n- context:\n    cluster: prod-eu\n    extensions:\n    - extension:\n"
      "        resource-id: c1a2b3c4d5e6\n      name: corvane.net/managed\n    user: prod-eu\n"
      "  name: prod-eu\nkind: Config\nusers:\n- name: prod-eu\n  user:\n    extensions:\n"
      "    - extension:\n        resource-id: c1a2b3c4d5e6\n      name: corvane.net/managed\n"
      "    token: unused\n";
  EXPECT_EQ(Read(path_), want);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits. A new file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SyncTest, MissingFolder) {
  const std::string nested = (dir_ / "kube" / "config").string();
  // With no clusters there is nothing to write, so the missing folder is no error and nothing is
  // reported as changed.
  auto empty = Sync(nested, {});
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_FALSE(empty->changed);
  auto r = Sync(nested, {kProd});
  ASSERT_FALSE(r.ok());
  // As returns null for another kind of error. The typed error gives callers the folder itself, so
  // they needn't take it out of the message.
  const auto* missing = r.error().As<ParentMissingError>();
  ASSERT_NE(missing, nullptr) << r.error().Message();
  EXPECT_EQ(missing->dir, (dir_ / "kube").string());
  EXPECT_EQ(r.error().Message(), (dir_ / "kube").string() +
                                     " doesn't exist yet; run kubectl once or create the "
                                     "folder, then try again");
  // Neither call may create the folder; the message leaves that to the user.
  EXPECT_FALSE(fs::exists(dir_ / "kube"));
}

// Comments stand at the head, after a value and between a key and its list, where a rewrite could
// easily lose them. The layout is already the encoder's own, which is what lets the last check of
// the test below compare every byte.
const char kUserFile[] =
    "# my clusters\n"
    "apiVersion: v1\n"
    "clusters:\n"
    "- cluster:\n"
    "    certificate-authority: /etc/ca.pem # local CA\n"
    "    server: https://mine.example:6443\n"
    "  name: mine\n"
    "contexts:\n"
    "- context:\n"
    "    cluster: mine\n"
    "    namespace: dev\n"
    "    user: me\n"
    "  name: mine\n"
    "current-context: mine\n"
    "kind: Config\n"
    "preferences: {}\n"
    "users:\n"
    "# the real credential\n"
    "- name: me\n"
    "  user:\n"
    "    client-key: /home/me/key.pem\n";

TEST_F(SyncTest, UserContentStaysByteForByteAndASecondSyncWritesNothing) {
  WriteText(path_, kUserFile);
  ::chmod(path_.c_str(), 0640);
  auto r = Sync(path_, {kProd, kStaging});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->synced, (std::vector<std::string>{"prod-eu", "staging"}));
  const std::string got = Read(path_);
  // Every user line is still there, in order, and the managed items follow the user's own.
  std::istringstream lines(kUserFile);
  // Each search starts where the last match ended, so the lines must appear in their old order. It
  // also makes repeated lines such as "  name: mine" match separate places.
  std::size_t at = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t found = got.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "lost: " << line << "\n" << got;
    at = found + line.size();
  }
  // The managed item must follow directly on the user's last cluster, with nothing in between.
  EXPECT_NE(got.find("  name: mine\n" + ClusterItem(kProd, "prod-eu")), std::string::npos) << got;
  EXPECT_NE(got.find("current-context: mine\n"), std::string::npos);
  struct stat st {};
  ::stat(path_.c_str(), &st);
  // An existing file keeps its own mode, 0640 here; the 0600 of the first test is for new files.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Comparing content can't tell a skipped write from a rewrite with the same bytes, so the
  // modification time is compared down to the nanosecond.
  const struct timespec before = Mtime(path_);
  auto again = Sync(path_, {kProd, kStaging});
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->synced, r->synced);
  const struct timespec after = Mtime(path_);
  EXPECT_TRUE(before.tv_sec == after.tv_sec && before.tv_nsec == after.tv_nsec);
  EXPECT_EQ(Read(path_), got);

  // A cluster that leaves the list takes its three items along; the user's stay.
  auto pruned = Sync(path_, {kStaging});
  ASSERT_TRUE(pruned.ok());
  // Three items go but the name is listed once, since removed holds entry names and not items.
  EXPECT_EQ(pruned->removed, std::vector<std::string>{"prod-eu"});
  const std::string left = Read(path_);
  EXPECT_EQ(left.find("prod-eu"), std::string::npos) << left;
  auto none = Sync(path_, {});
  ASSERT_TRUE(none.ok());
  // With the managed items gone, the file equals the original to the byte: adding and pruning
  // leave no trace in the user's text.
  EXPECT_EQ(Read(path_), kUserFile);
}

TEST_F(SyncTest, EditsOfTheDocument) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<Cluster> clusters;
    std::vector<std::string> skipped;
    std::vector<std::string> removed;
    std::vector<std::string> present;  // texts the result holds
    std::vector<std::string> absent;   // texts it does not
  };
  // The marker has no resource-id here, and its name alone is enough to make the item managed. The
  // sync has to replace the server, drop insecure-skip-tls-verify and certificate-authority, and
  // keep the unknown my-key.
  const std::string managed_prod =
      "clusters:\n- cluster:\n    extensions:\n    - name: corvane.net/managed\n"
      "    my-key: kept\n    insecure-skip-tls-verify: true\n    certificate-authority: /x\n"
      "    server: https://old\n  name: prod-eu\n";
  // One unmarked item with the wanted name skips the cluster in all three sections, so the first
  // case gains no contexts or users. In the second case the marker sits under "cluster" in a users
  // item, where "user" is the mapping that counts, so the item is the user's. The absent text
  // "certificate-authority:" ends in a colon so that it doesn't match certificate-authority-data.
  // Sections emptied by pruning disappear and may leave "{}", while sections that were empty
  // before stay.
  const Case cases[] = {
      {"an unmarked item takes the name",
       "clusters:\n- cluster:\n    server: https://u\n  name: prod\n",
       {{"id1", "Prod", "https://p", "x"}},
       {"prod"},
       {},
       {"  name: prod\n", "server: https://u\n"},
       {"contexts", "users", "https://p"}},
      {"the marker only counts in the item's own mapping",
       "users:\n- name: prod\n  cluster:\n    extensions:\n    - name: corvane.net/managed\n",
       {{"id1", "Prod", "https://p", "x"}},
       {"prod"},
       {},
       {},
       {"https://p"}},
      {"a managed item edited by the user is set back, added keys kept",
       managed_prod,
       {kProd},
       {},
       {},
       {"my-key: kept\n", "server: https://10.0.0.1:6443\n", "resource-id: c1a2b3c4d5e6\n"},
       {"insecure-skip-tls-verify", "certificate-authority:", "https://old"}},
      {"a second managed item of one name is removed",
       managed_prod + "- cluster:\n    extensions:\n    - name: corvane.net/managed\n"
                      "    server: https://second\n  name: prod-eu\n",
       {kProd},
       {},
       {},
       {"my-key: kept\n"},
       {"https://second"}},
      {"managed items of clusters no longer offered are pruned and empty sections go",
       managed_prod + "users:\n- name: gone\n  user:\n    extensions:\n"
                      "    - name: corvane.net/managed\n    token: unused\n",
       {},
       {},
       {"gone", "prod-eu"},
       {"{}\n"},
       {"users", "clusters"}},
      {"an empty section is left in place",
       "clusters: []\ncontexts: []\nusers: []\n",
       {},
       {},
       {},
       {"clusters: []\n", "users: []\n"},
       {}},
      {"an empty file becomes a new document",
       "",
       {kProd},
       {},
       {},
       {"apiVersion: v1\nclusters:\n", "kind: Config\n"},
       {}},
      {"a null document becomes a new document", "~\n", {kProd}, {}, {}, {"apiVersion: v1\n"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(path_, c.before);
    auto r = Sync(path_, c.clusters);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // Both lists are compared in order: "gone" comes before "prod-eu" although the clusters
    // section precedes users in the file.
    EXPECT_EQ(r->skipped, c.skipped);
    EXPECT_EQ(r->removed, c.removed);
    const std::string got = Read(path_);
    for (const std::string& want : c.present) {
      EXPECT_NE(got.find(want), std::string::npos) << want << "\n" << got;
    }
    for (const std::string& not_want : c.absent) {
      EXPECT_EQ(got.find(not_want), std::string::npos) << not_want << "\n" << got;
    }
  }
}

TEST_F(SyncTest, RefusalsLeaveTheFileAlone) {
  struct Case {
    std::string content;
    std::string error_suffix;
  };
  // Despite its name, error_suffix may stand anywhere in the message; "an anchor" is only a part
  // of one.
  const Case cases[] = {
      {"a: 1\n---\nb: 2\n", ": holds more than one YAML document"},
      {"- a\n", ": isn't a kubeconfig (expected a YAML mapping)"},
      {"clusters: {}\n", ": clusters isn't a list"},
      {"users: x\n", ": users isn't a list"},
      {"a: b: c\n",
       ": not valid YAML: line 1 column 5: invalid nested block mapping on the same line"},
      {"a: &x 1\nb: *x\n", "an anchor"},
  };
  for (const Case& c : cases) {
    WriteText(path_, c.content);
    auto r = Sync(path_, {kProd});
    ASSERT_FALSE(r.ok()) << c.content;
    const std::string& msg = r.error().Message();
    // rfind with position 0 can match only at the start, so this requires the message to begin
    // with the path.
    EXPECT_EQ(msg.rfind(path_ + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.error_suffix), std::string::npos) << msg;
    EXPECT_EQ(Read(path_), c.content);
  }

  fs::create_directory(dir_ / "folder");
  auto folder = Sync((dir_ / "folder").string(), {kProd});
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Message(), (dir_ / "folder").string() + " is not a regular file");

  const std::string big = (dir_ / "big").string();
  WriteText(big, "a: 1\n");
  // Growing the file by truncate fills it with NUL bytes without writing them. 16 MiB plus one
  // byte is the smallest size refused as too large.
  ASSERT_EQ(::truncate(big.c_str(), 16 * 1024 * 1024 + 1), 0);
  auto too_large = Sync(big, {kProd});
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().Message(), big + " is too large");
  ASSERT_EQ(::truncate(big.c_str(), 16 * 1024 * 1024), 0);
  // Read at the limit, then refused as YAML for its NUL bytes (which a parser would take as
  // the end of the text), not for its size.
  auto at_limit = Sync(big, {kProd});
  ASSERT_FALSE(at_limit.ok());
  EXPECT_EQ(at_limit.error().Message().find("too large"), std::string::npos);
}

TEST_F(SyncTest, ALinkedKubeconfigHasItsTargetReplaced) {
  const fs::path target = dir_ / "real-config";
  WriteText(target, "apiVersion: v1\nkind: Config\n");
  // The link stands at the path given to Sync. Replacing the link itself would cut it off from the
  // file the user keeps elsewhere.
  fs::create_symlink(target, path_);
  auto r = Sync(path_, {kProd});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_NE(Read(target).find("prod-eu"), std::string::npos);
  // No temporary file is left behind.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  // The two entries are real-config and the link, so a leftover temporary file would make it
  // three.
  EXPECT_EQ(entries, 2);
}

TEST_F(SyncTest, SyncOneSelectsByReferenceAndNeverPrunes) {
  // This entry is managed and belongs to none of the clusters below, so Sync would prune it.
  // SyncOne knows it was asked about one cluster and must keep it.
  const std::string gone =
      "users:\n- name: gone\n  user:\n    extensions:\n    - name: corvane.net/managed\n";
  // "Staging" and "staging" give the same entry name, so both get a part of their id: the first
  // eight characters, f0e1d2c3, or the whole id where it is shorter, zz9.
  const std::vector<Cluster> clusters = {kProd, kStaging, {"zz9", "staging", "https://s2", "c"}};
  // Names: prod-eu, staging-f0e1d2c3, staging-zz9.
  struct Case {
    std::string reference;
    std::string synced;  // empty: an error
    std::string error;
  };
  // A reference may be an id, an entry name or a display name, and PROD-EU shows that case doesn't
  // matter. "Staging" fits two clusters, so the error lists their entry names, which tell them
  // apart.
  const Case cases[] = {
      {"c1a2b3c4d5e6", "prod-eu", ""},
      {"PROD-EU", "prod-eu", ""},
      {"Prod EU", "prod-eu", ""},
      {"zz9", "staging-zz9", ""},
      {"Staging", "",
       "\"Staging\" matches several Kubernetes Clusters; use one of these names: "
       "staging-f0e1d2c3, staging-zz9"},
      {"nope", "",
       "no Kubernetes Cluster named \"nope\" (available: prod-eu, staging-f0e1d2c3, "
       "staging-zz9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    // Written anew for each case, so entries synced by an earlier case can't satisfy a later one.
    WriteText(path_, gone);
    auto r = SyncOne(path_, clusters, c.reference);
    if (c.synced.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
      // The sentinel is for a reference that matches nothing; an ambiguous one must not carry it.
      EXPECT_EQ(r.error().Is(ErrNoKubernetesCluster), c.error.find("no Kube") == 0);
      EXPECT_EQ(Read(path_), gone);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->synced, std::vector<std::string>{c.synced});
    EXPECT_TRUE(r->removed.empty());
    EXPECT_NE(Read(path_).find("name: gone"), std::string::npos);
  }
  auto empty = SyncOne(path_, {}, "x");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "no Kubernetes Cluster named \"x\"");

  // An id that equals another cluster's entry name: the first in list order wins.
  const std::vector<Cluster> tricky = {{"b", "a", "https://1", ""}, {"a", "b", "https://2", ""}};
  // "a" is the entry name of the first cluster and the id of the second, whose own entry is named
  // "b". The synced name therefore shows which one was chosen, and that this overlap is not an
  // ambiguity error.
  auto first = SyncOne(path_, tricky, "a");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->synced, std::vector<std::string>{"a"});
}

TEST(NamesTest, EntryNames) {
  // A run of other characters becomes a single dash, so " (" gives one, and dashes at the ends are
  // trimmed. A dash already in the text is kept beside the one from a run, which is why "a-!b"
  // becomes "a--b". Bytes outside ASCII count as other characters.
  EXPECT_EQ(Sanitize("Prod EU (Frankfurt)"), "prod-eu-frankfurt");
  EXPECT_EQ(Sanitize("Caf\xc3\xa9"), "caf");
  EXPECT_EQ(Sanitize("a-!b"), "a--b");
  EXPECT_EQ(Sanitize("--x\xff--"), "x");
  EXPECT_EQ(Sanitize("\xc3\x89T\xc3\x89"), "t");
  struct Case {
    std::vector<Cluster> clusters;
    std::vector<std::string> names;
  };
  // A name held by one cluster stays bare; shared names get eight characters of the id, and the
  // whole id if that still clashes, as with abcdefgh1 and abcdefgh2. A name with no usable
  // character falls back to "corvane" and the id. In the last case both "a" clusters reach
  // a-12345678, which the third cluster already holds by its display name, so all three take the
  // whole id.
  const Case cases[] = {
      {{{"c1a2b3c4d5e6", "Prod", "", ""},
        {"f0e1d2c3b4a5", "prod", "", ""},
        {"x", "Staging", "", ""}},
       {"prod-c1a2b3c4", "prod-f0e1d2c3", "staging"}},
      {{{"abcdefgh1", "x", "", ""}, {"abcdefgh2", "x", "", ""}}, {"x-abcdefgh1", "x-abcdefgh2"}},
      {{{"ABC-123", "!!!", "", ""}}, {"corvane-abc-123"}},
      // A name shared after the second pass: every holder gets its base and the whole id.
      {{{"12345678", "a", "", ""}, {"12345678x", "a", "", ""}, {"q", "a-12345678", "", ""}},
       {"a-12345678", "a-12345678x", "a-12345678-q"}},
  };
  for (const Case& c : cases) EXPECT_EQ(EntryNames(c.clusters), c.names);
}

TEST(CleanPathTest, Table) {
  EXPECT_EQ(CleanPath("/home//me/./.kube/"), "/home/me/.kube");
  EXPECT_EQ(CleanPath("/a/b/../c"), "/a/c");
  // ".." at the root stays at the root, and the root itself keeps its slash.
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath("/"), "/");
}

TEST(RootOnlyPathTest, RefusesWhatAnotherUserCouldChange) {
  // A folder beside the test binary: the build tree is root's and not writable by others.
  char exe[4096] = {};
  // readlink writes no terminating NUL; the zeroed array and the one byte held back supply it.
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const fs::path base = fs::path(exe).parent_path() / "root-only-test";
  // A run that stopped at a failed assertion leaves its folder behind, so it is cleared before
  // building a new one.
  fs::remove_all(base);
  // Modes are set by chmod after each creation, because the umask would otherwise decide them.
  fs::create_directories(base / "ok");
  ::chmod(base.c_str(), 0755);
  ::chmod((base / "ok").c_str(), 0755);
  // The plain "ok" path must pass first. If a folder above the build tree were open to others, the
  // refusals below would name that folder and say nothing about the cases. Changing an owner needs
  // root as well.
  if (::geteuid() != 0 || RequireRootOnlyPath((base / "ok" / "config").string(), 0)) {
    fs::remove_all(base);
    GTEST_SKIP() << "needs root and a build tree only root can change";
  }
  fs::create_directories(base / "group");
  ::chmod((base / "group").c_str(), 0775);
  fs::create_directories(base / "other");
  ::chmod((base / "other").c_str(), 0757);
  fs::create_directories(base / "foreign");
  ::chmod((base / "foreign").c_str(), 0755);
  // The id needs no account behind it, since chown takes the bare number.
  ASSERT_EQ(::chown((base / "foreign").c_str(), 4321, 4321), 0);
  fs::create_directory_symlink(base / "ok", base / "linkdir");
  WriteText(base / "ok" / "real", "");
  fs::create_symlink(base / "ok" / "real", base / "ok" / "link");

  struct Case {
    fs::path path;
    std::uint32_t uid;
    std::string reason;  // empty: allowed
  };
  // Missing folders are accepted as long as the existing ones above them pass. A link is refused
  // both as the file and as a folder on the way, with different wording. The "foreign" folder is
  // refused for uid 0 but allowed for its owner 4321, so folders may belong to root or to the
  // given user.
  const Case cases[] = {
      {base / "ok" / "config", 0, ""},
      {base / "ok" / "missing" / "deeper" / "config", 0, ""},
      {base / "ok" / "link", 0, "it's a symbolic link"},
      {base / "linkdir" / "config", 0, (base / "linkdir").string() + " is a symbolic link"},
      {base / "group" / "config", 0, (base / "group").string() + " can be changed by another user"},
      {base / "other" / "config", 0, (base / "other").string() + " can be changed by another user"},
      {base / "foreign" / "config", 0,
       (base / "foreign").string() + " can be changed by another user"},
      {base / "foreign" / "config", 4321, ""},
      {fs::path("/tmp/config"), 0, "/tmp can be changed by another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // The added slash must not appear in the message, which shows that the path is cleaned before
    // it is checked and reported.
    base::Error err = RequireRootOnlyPath(c.path.string() + "/", c.uid);
    if (c.reason.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.path.string() + ": " + c.reason +
                                 "; Corvane updates root's kubeconfig only where only root can "
                                 "change the path. Run corvane as the user who owns the file");
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace corvane::kubeconfig
