/*
 * Checks both ends of writing a kubeconfig as another user. On the parent's side, shell scripts
 * take the place of the child program: the request goes to standard input as JSON, and the reply
 * on standard output, the exit status and standard error become a result or an error. On the
 * child's side, RunKubeconfigWrite is called in this process on temporary files. Tests that start
 * a child under another uid need root and are skipped otherwise.
 */
#include "runtime/kube_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace corvane::runtime {
namespace {

namespace fs = std::filesystem;

// The writer with a shell script in place of the daemon's own executable.
KubeconfigWriterCommand Shell(const std::string& script) {
  return {[] { return base::Result<std::string>(std::string("/bin/sh")); }, {"-c", script}};
}

const KubeOwner kNobody{65534, 65534};
const KubeconfigWriteRequest kRequest{
    "/home/u/.kube/config", {{"id1", "Prod", "https://p", ""}}, ""};

// The script puts what it observes into the reply's error field, which the parent passes on word
// for word as the error message. The variable set beforehand would make the environment size
// non-zero if it were inherited.
TEST(KubeWriterTest, ChildRunsAsTheOwnerWithNothingOfTheDaemons) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ::setenv("KUBE_WRITER_TEST_SECRET", "x", 1);
  // The response's error carries what the child saw: ids, groups, environment size, cwd and
  // the request it read.
  auto r = Shell(
               "req=$(cat); env_bytes=$(wc -c < /proc/$$/environ); "
               "printf '{\"result\":{\"changed\":false},\"error\":\"%s %s %s %s %s\"}\\n' "
               "\"$(id -u)\" \"$(id -g)\" \"$env_bytes\" \"$(pwd)\" "
               "\"$(printf %s \"$req\" | wc -c)\"")
               .Write({}, kNobody, kRequest);
  ::unsetenv("KUBE_WRITER_TEST_SECRET");
  ASSERT_FALSE(r.ok());
  const std::string body = KubeconfigWriteRequestJson(kRequest);
  // Uid, gid, zero bytes of environment, the root folder as working directory, then the request's
  // length, which shows that the child received all of it.
  EXPECT_EQ(r.error().Message(), "65534 65534 0 / " + std::to_string(body.size()));
  EXPECT_EQ(
      body,
      R"({"path":"/home/u/.kube/config","clusters":[{"id":"id1","name":"Prod","server":"https://p","ca_certificate":""}]})");
}

TEST(KubeWriterTest, Outcomes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The error is compared as a prefix, because some messages end in text from the JSON parser or
  // in the child's own output.
  struct Case {
    const char* script;
    std::string error;  // empty: success
    bool missing_dir;
  };
  // Exit status 0 means the reply is to be parsed, even when it carries a failure. Otherwise the
  // message is built from the exit status or signal, followed by standard error. A missing_dir
  // reply becomes a ParentMissingError again, so callers can tell it apart by type.
  const Case cases[] = {
      {"cat >/dev/null; echo '{\"result\":{\"synced\":[\"a\"],\"changed\":true}}'", "", false},
      {"cat >/dev/null; echo '{\"result\":{\"changed\":false},\"missing_dir\":\"/home/u/.kube\"}'",
       "/home/u/.kube doesn't exist yet; run kubectl once or create the folder, then try again",
       true},
      {"cat >/dev/null; echo '{\"result\":{\"changed\":false},\"error\":\"boom\"}'", "boom", false},
      {"echo 'invalid request: path \"config\" is not absolute' >&2; exit 2",
       "write /home/u/.kube/config as uid 65534: exit status 2: invalid request: path \"config\" "
       "is not absolute",
       false},
      {"echo not json", "read the kubeconfig writer's output: ", false},
      {"kill -9 $$", "write /home/u/.kube/config as uid 65534: signal: killed: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = Shell(c.script).Write({}, kNobody, kRequest);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->synced, std::vector<std::string>{"a"});
      EXPECT_TRUE(r->changed);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().substr(0, c.error.size()), c.error);
    EXPECT_EQ(r.error().As<kubeconfig::ParentMissingError>() != nullptr, c.missing_dir);
  }
  KubeconfigWriterCommand none{
      [] { return base::Result<std::string>(base::Error::New("cannot find executable path")); },
      {}};
  auto located = none.Write({}, kNobody, kRequest);
  EXPECT_EQ(located.error().Message(),
            "locate the corvane-sdwan executable: cannot find executable path");
  // Here the path is found but can't be executed. The message ends in ": " because nothing was
  // written to standard error.
  KubeconfigWriterCommand absent{
      [] { return base::Result<std::string>(std::string("/nonexistent")); }, {}};
  auto start = absent.Write({}, kNobody, kRequest);
  EXPECT_EQ(start.error().Message(),
            "write /home/u/.kube/config as uid 65534: fork/exec /nonexistent: No such file or "
            "directory: ");
}

TEST(KubeWriterTest, CancellationKillsTheChildAndOutputIsCapped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread stop([c = cancel] { c(); });
  // With exec the shell becomes sleep, so the kill hits the process that holds the output open. A
  // sleep left behind as a grandchild could keep it open for 1000 seconds.
  auto r = Shell("exec sleep 1000").Write(ctx, kNobody, kRequest);
  stop.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "write /home/u/.kube/config as uid 65534: signal: killed: ");

  // 2 MiB on standard error: the message keeps the first 1 MiB.
  auto big =
      Shell("head -c 2097152 /dev/zero | tr '\\0' x >&2; exit 3").Write({}, kNobody, kRequest);
  ASSERT_FALSE(big.ok());
  const std::string prefix = "write /home/u/.kube/config as uid 65534: exit status 3: ";
  // The 1,048,576 bytes beyond the cap must still be read and dropped: if reading stopped, the
  // script would block on a full pipe and never reach exit 3.
  EXPECT_EQ(big.error().Message().size(), prefix.size() + (1u << 20));
}

// With room for 5 bytes, "abc" fits, "defg" adds just "de" and "h" adds nothing. Write still
// returns the full length given, so its caller doesn't take the cut for a short write.
TEST(KubeWriterTest, LimitedBuffer) {
  LimitedBuffer b(5);
  EXPECT_EQ(b.Write("abc"), 3u);
  EXPECT_EQ(b.Write("defg"), 4u);
  EXPECT_EQ(b.Write("h"), 1u);
  EXPECT_EQ(b.str(), "abcde");
}

TEST(KubeWriterTest, SupplementaryGroups) {
  // A uid with no account gets just the gid passed in.
  EXPECT_EQ(SupplementaryGroups(4000000000u, 77), std::vector<std::uint32_t>{77});
  const auto root = SupplementaryGroups(0, 0);
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root[0], 0u);
  // Root's account normally lists group 0 too, so the passed gid must be merged in without a
  // duplicate.
  EXPECT_EQ(std::count(root.begin(), root.end(), 0u), 1);
}

// The writer process's own side, through pipes.
struct ChildRun {
  int code;
  std::string out;
  std::string err;
};

// Unlinked temporary files carry the three streams, so output of any length can be read after the
// call without a second thread to drain it. The files disappear once their descriptors are closed.
ChildRun RunChild(const std::string& input) {
  char in_path[] = "/tmp/kube-writer-in-XXXXXX";
  const int in = ::mkstemp(in_path);
  (void)!::write(in, input.data(), input.size());
  ::lseek(in, 0, SEEK_SET);
  ::unlink(in_path);
  char out_path[] = "/tmp/kube-writer-out-XXXXXX", err_path[] = "/tmp/kube-writer-err-XXXXXX";
  const int out = ::mkstemp(out_path), err = ::mkstemp(err_path);
  ::unlink(out_path);
  ::unlink(err_path);
  ChildRun r{RunKubeconfigWrite(in, out, err), "", ""};
  // Output and input share one file offset per descriptor, so each file is rewound before its text
  // is collected.
  for (auto [fd, text] : {std::pair{out, &r.out}, std::pair{err, &r.err}}) {
    ::lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  }
  ::close(in);
  return r;
}

TEST(KubeWriterTest, WriterProcessSide) {
  char tmpl[] = "/tmp/kube-writer-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Case {
    std::string input;
    int code;
    std::string out;
    std::string err;
  };
  // A request that can't be parsed or has no absolute path gives code 2 with text on standard
  // error. Once the request is valid, failures such as a missing folder or an unknown cluster go
  // into the JSON reply with code 0. Null clusters pass parsing, so that case fails on its empty
  // path. The successful write comes last, as it leaves a config file in the folder.
  const Case cases[] = {
      {R"({"path":"config"})", 2, "", "invalid request: path \"config\" is not absolute\n"},
      {R"({"clusters":null})", 2, "", "invalid request: path \"\" is not absolute\n"},
      {"[", 2, "", "invalid request: json: unexpected end of JSON input"},
      {R"({"path":")" + dir + R"(/none/config","clusters":[{"id":"a","name":"A"}]})", 0,
       R"({"result":{"changed":false},"missing_dir":")" + dir + "/none\"}\n", ""},
      {R"({"path":")" + dir + R"(/config","clusters":[{"id":"a","name":"A"}],"resource_id":"zz"})",
       0,
       R"x({"result":{"changed":false},"error":"no Kubernetes Cluster named \"zz\" (available: a)"})x"
       "\n",
       ""},
      {R"({"path":")" + dir + R"(/config","clusters":[{"id":"a","name":"A"}]})", 0,
       R"({"result":{"synced":["a"],"changed":true}})"
       "\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ChildRun r = RunChild(c.input);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::runtime
