// The downloader against a scripted HTTPS client in a temporary folder: the private folder and
// its checks, the same-file test, running the tools, the package checks with stand-in tools,
// and download, verify and install with every way they refuse.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/clock.h"
#include "app/fakes/https_client.h"
#include "app/https/https_client.h"
#include "app/task.h"
#include "app/update/files.h"
#include "app/update/package_checks.h"
#include "app/update/tools.h"
#include "app/update/update_downloader.h"
#include "captured_log.h"
#include "doubles/temp_dir.h"

namespace corvane::app::update {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Also serves as a well-formed digest that can't match a package with content.
constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A file that can't be opened reads as an empty string, so an empty result alone doesn't prove
// that the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is flushed and closed at the end of its statement, before the mode is set.
// The explicit chmod makes the mode independent of the umask. Truncating an existing file keeps
// its inode, which the install test relies on when it changes a package in place.
void Spit(const std::string& path, const std::string& data, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

// Uses lstat, so a link reports its own mode and not its target's. A missing path gives 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What the shell's sha256sum makes of data.
std::string Sha256Sum(const std::string& data) {
  // The expected digest comes from a separate tool, so the downloader's own hashing is not
  // measured against itself.
  testing::TempDir tmp("corvane-sha");
  Spit(tmp / "f", data);
  FILE* p = ::popen(("sha256sum " + (tmp / "f")).c_str(), "r");
  // The digest is 64 hex digits and comes first on the line, so reading 64 characters leaves out
  // the file name after it.
  char buf[65] = {};
  const std::size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  return std::string(buf, n);
}

// With the error code overload a missing folder gives an empty list instead of an exception, so an
// empty list means either no folder or nothing in it. Sorting is needed because directory order is
// unspecified.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DownloadFolder, MadePrivateAndRefusedWhenNotOurs) {
  testing::TempDir tmp("corvane-folder");
  // The parent folders don't exist yet either, so Open has to make the whole chain.
  DownloadFolder folder(tmp / "cache/corvane");
  EXPECT_EQ(folder.Path(), tmp / "cache/corvane/corvane-update");
  ASSERT_TRUE(folder.Open()) << folder.Open().error().Message();
  EXPECT_EQ(Mode(folder.Path()), 0700u);
  EXPECT_TRUE(folder.Open());  // again, as it is

  // A link in its place: refused, and nothing is made where it points.
  DownloadFolder linked(tmp.Path() + "/l");
  fs::create_directories(tmp / "l");
  // The target gets mode 0700 and belongs to the same user, so nothing but the link itself can be
  // the reason for the refusal.
  fs::create_directories(tmp / "elsewhere");
  ::chmod((tmp / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "l/corvane-update");
  auto refused = linked.Open();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("not a folder"), std::string::npos);

  // A plain file under the folder's name is refused as well, not replaced.
  DownloadFolder file(tmp.Path() + "/f");
  fs::create_directories(tmp / "f");
  Spit(tmp / "f/corvane-update", "x");
  EXPECT_FALSE(file.Open());

  DownloadFolder open(tmp.Path() + "/o");
  // Mode 0750 lets the group read and enter, which is already too wide. Open reports this and
  // doesn't tighten the mode itself.
  fs::create_directories(tmp / "o/corvane-update");
  ::chmod((tmp / "o/corvane-update").c_str(), 0750);
  auto wide = open.Open();
  ASSERT_FALSE(wide);
  EXPECT_NE(wide.error().Message().find("open to other users"), std::string::npos);
  EXPECT_EQ(Mode(tmp / "o/corvane-update"), 0750u);  // left as it is

  // Giving a folder to another user takes root, so this part is skipped for an ordinary user. Mode
  // 0700 leaves ownership as the only thing wrong.
  if (::geteuid() == 0) {
    DownloadFolder theirs(tmp.Path() + "/t");
    fs::create_directories(tmp / "t/corvane-update");
    ::chmod((tmp / "t/corvane-update").c_str(), 0700);
    ASSERT_EQ(::chown((tmp / "t/corvane-update").c_str(), 65534, 65534), 0);
    auto other = theirs.Open();
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().Message().find("another user"), std::string::npos);
  }

  EXPECT_EQ(*folder.NameOf(folder.Path() + "/Corvane-1.deb"), "Corvane-1.deb");
  // Only a single name directly below the folder is accepted. The path ending in "x/a" begins with
  // the folder's path but lacks the separator after it, so a bare prefix comparison would let it
  // through.
  for (const std::string& bad :
       std::vector<std::string>{folder.Path(), folder.Path() + "/", folder.Path() + "/a/b",
                                folder.Path() + "/..", folder.Path() + "x/a", "/etc/passwd"}) {
    EXPECT_FALSE(folder.NameOf(bad)) << bad;
  }
}

TEST(DownloadFolder, RuntimeFolderFirstElseTheCache) {
  testing::TempDir tmp("corvane-parent");
  fs::create_directories(tmp / "run");
  const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* saved_cache = std::getenv("XDG_CACHE_HOME");
  // The values are copied before setenv runs, since changing the environment can invalidate the
  // pointers that getenv returned.
  const std::string runtime_before = saved_runtime ? saved_runtime : "";
  const std::string cache_before = saved_cache ? saved_cache : "";
  ::setenv("XDG_RUNTIME_DIR", (tmp / "run").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
  // The runtime folder is taken as it is, while the cache folder gets "corvane" appended.
  EXPECT_EQ(DownloadFolder::DefaultParent(), tmp / "run");
  ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);
  // A relative runtime path counts as not set, so the choice falls to the cache.
  EXPECT_EQ(DownloadFolder::DefaultParent(), tmp / "cache/corvane");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(DownloadFolder::DefaultParent(), tmp / "cache/corvane");
  // The runtime variable is already unset here, so it only needs restoring if it had a value. The
  // cache variable still holds the test's path and has to be removed when there was none before.
  if (saved_runtime) ::setenv("XDG_RUNTIME_DIR", runtime_before.c_str(), 1);
  if (saved_cache) {
    ::setenv("XDG_CACHE_HOME", cache_before.c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
}

TEST(SameFile, OnlyTheVeryFileWithOneLink) {
  testing::TempDir tmp("corvane-same");
  const std::string path = tmp / "p.deb";
  Spit(path, "package");
  // The descriptor stays on this inode through the renames and unlinks below, so each check
  // compares the original file with whatever the path names by then.
  Fd fd(::open(path.c_str(), O_RDONLY));
  ASSERT_TRUE(fd);
  EXPECT_TRUE(SameFile(fd.get(), path));

  // The inode still matches, but the link count is now 2, and that alone refuses the file.
  // Removing the second name makes it pass again.
  ASSERT_EQ(::link(path.c_str(), (tmp / "second").c_str()), 0);  // a hard link
  EXPECT_FALSE(SameFile(fd.get(), path));
  ::unlink((tmp / "second").c_str());
  EXPECT_TRUE(SameFile(fd.get(), path));

  ASSERT_EQ(::rename(path.c_str(), (tmp / "moved").c_str()), 0);  // a link at the path
  // Following the link would lead back to the very same inode, so the refusal shows that the path
  // itself is examined, not its target.
  ASSERT_EQ(::symlink((tmp / "moved").c_str(), path.c_str()), 0);
  EXPECT_FALSE(SameFile(fd.get(), path));
  ::unlink(path.c_str());

  // The first file lives on as "moved", so its inode number can't be reused for this new one.
  Spit(path, "package");  // another inode, the same content
  EXPECT_FALSE(SameFile(fd.get(), path));
  ::unlink(path.c_str());
  EXPECT_FALSE(SameFile(fd.get(), path));  // nothing there
  EXPECT_FALSE(SameFile(-1, tmp / "moved"));

  // Single fields are changed in copies of a real status, since such states are hard to stage on
  // disk. Each copy starts from the original again, so one difference at a time decides.
  struct stat a {};
  ASSERT_EQ(::fstat(fd.get(), &a), 0);
  struct stat b = a;
  EXPECT_TRUE(SameFileStatus(a, b));
  b.st_size += 1;  // the same inode seen with another size
  EXPECT_FALSE(SameFileStatus(a, b));
  b = a;
  b.st_ino += 1;
  EXPECT_FALSE(SameFileStatus(a, b));
  b = a;
  b.st_dev += 1;
  EXPECT_FALSE(SameFileStatus(a, b));
  b = a;
  // The file was written with mode 0600, so only the file type changes here, not the permissions.
  b.st_mode = S_IFIFO | 0600;
  EXPECT_FALSE(SameFileStatus(a, b));
}

TEST(Run, OneStreamReadToItsEndThenTheStatus) {
  // A tool that can't be started gives status -1 and no output, which keeps it apart from a tool
  // that ran and failed.
  auto r = update::Run("/nonexistent/tool", {"x"});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.output, "");
  // Standard error goes into the same output as standard output, in the order written.
  r = update::Run("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output, "out\nerr\n");
  r = update::Run("/bin/cat", {});  // standard input is empty, not the application's
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
  // The shell's printf turns the octal escape 377 into the byte 0xFF, which is not valid UTF-8 and
  // comes back as U+FFFD, the bytes EF BF BD. The expected literal is split because a "b" right
  // after the last hex escape would be read as part of it.
  r = update::Run("/bin/sh", {"-c", "printf 'a\\377b'"});
  EXPECT_EQ(r.output,
            "a\xEF\xBF\xBD"
            "b");
  // Death by a signal is reported the way shells do it, as 128 plus the signal number, so 137 for
  // signal 9.
  r = update::Run("/bin/sh", {"-c", "kill -9 $$"});
  EXPECT_EQ(r.status, 128 + 9);
  // Much output is read to its end (the tool never blocks on a full pipe) and kept bounded.
  r = update::Run("/bin/sh", {"-c", "head -c 3000000 /dev/zero; exit 0"});
  EXPECT_EQ(r.status, 0);
  // Cut output doesn't change the status, so this flag is the only sign that the text is
  // incomplete.
  EXPECT_TRUE(r.overflowed);
  EXPECT_EQ(r.output.size(), kMaxToolOutput);
}

// Stand-in tools that record their arguments and say what they are told.
struct Tools {
  testing::TempDir tmp{"corvane-tools"};
  UpdateSettings settings = UpdateSettings::Built();
  CapturedLog captured;
  Tools() {
    settings.dpkg_deb = tmp / "dpkg-deb";
    settings.gpgv = tmp / "gpgv";
    settings.keyring = tmp / "ring.gpg";
    settings.signer_fingerprint = "C76A9D8BE7B0A60EA5CBB94E24F873003ECDE2EE";
    Say("dpkg-deb", "corvane", 0);
    Say("gpgv", "[GNUPG:] VALIDSIG " + settings.signer_fingerprint, 0);
  }
  // Writes a shell script that stores its arguments one per line in a file ending in ".args",
  // prints the given line and exits with the status. The line sits between single quotes in the
  // script, so it must not contain one. Mode 0755 makes the script executable.
  void Say(const std::string& tool, const std::string& line, int status) {
    Spit(tmp / tool,
         "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (tmp / tool) + ".args\necho '" + line +
             "'\nexit " + std::to_string(status) + "\n",
         0755);
  }
  bool Inspect() { return InspectPackage(settings, "/p/Corvane-1.deb", captured.log.For("U")); }
};

TEST(InspectPackage, BothToolsMustAgree) {
  Tools t;
  EXPECT_TRUE(t.Inspect());
  EXPECT_EQ(Slurp(t.tmp / "dpkg-deb.args"), "--field\n/p/Corvane-1.deb\nPackage\n");
  // Checks the exact arguments and their order. The signature is expected beside the package under
  // the same name plus ".sig" and comes before the file it signs.
  EXPECT_EQ(Slurp(t.tmp / "gpgv.args"), "--status-fd\n1\n--keyring\n" + t.settings.keyring +
                                            "\n/p/Corvane-1.deb.sig\n/p/Corvane-1.deb\n");
  // The accepted name is a prefix of this one, so the whole name has to match.
  t.Say("dpkg-deb", "corvane-evil", 0);
  EXPECT_FALSE(t.Inspect());
  // The right name with a failing exit status is still refused; neither output nor status is
  // enough alone.
  t.Say("dpkg-deb", "corvane", 2);
  EXPECT_FALSE(t.Inspect());
  t.Say("dpkg-deb", "corvane", 0);
  t.Say("gpgv", "[GNUPG:] VALIDSIG " + t.settings.signer_fingerprint, 1);
  EXPECT_FALSE(t.Inspect());
  // The tool reports success and a valid signature, but by a different key, so the fingerprint has
  // to be compared too.
  t.Say("gpgv", "[GNUPG:] VALIDSIG 92F7F455981E33F92782B65C577F7C447AFA6DF6", 0);
  EXPECT_FALSE(t.Inspect());
  t.Say("gpgv", "[GNUPG:] VALIDSIG " + t.settings.signer_fingerprint, 0);
  EXPECT_TRUE(t.Inspect());
  // A tool that cannot be started refuses.
  for (auto* tool : {&t.settings.gpgv, &t.settings.dpkg_deb}) {
    // Each path is put back after its turn, so the other tool is tested with this one working.
    const std::string kept = *tool;
    *tool = t.tmp / "nowhere";
    EXPECT_FALSE(t.Inspect());
    *tool = kept;
  }
  EXPECT_FALSE(t.captured.With("update.package.tool_refused").empty());
}

// The downloader over a scripted client; the signature check is the test's.
struct Fixture {
  // Declared first and so destroyed last: the clock is built on it and the downloader is given its
  // executor.
  asio::io_context io;
  VirtualClock clock{io};
  testing::TempDir tmp{"corvane-dl"};
  https::FakeClient http;
  CapturedLog captured;
  std::vector<std::string> opened;
  base::Error open_error;
  std::function<void(const std::string&)> during_check;  // runs inside the signature check
  bool accept = true;
  int checks = 0;
  std::shared_ptr<UpdateDownloader> downloader;
  models::UpdatePackage package{"1.2.3 (456)", "https://dl.corvane.net/corvane/c.deb", ""};

  Fixture() {
    UpdateDownloader::Options o;
    o.executor = io.get_executor();
    o.http = &http;
    o.folder = DownloadFolder(tmp.Path());
    o.settings.download_domain = "corvane.net";
    // This callback and the next one capture the fixture's address, so a fixture must stay where
    // it was built.
    o.verify_package = [this](std::string path) { return Check(std::move(path)); };
    o.open_package = [this](const std::string& path) {
      opened.push_back(path);
      return open_error;
    };
    o.log = captured.log.For("UpdateDownloader");
    downloader = UpdateDownloader::Create(std::move(o));
  }
  asio::awaitable<bool> Check(std::string path) {
    ++checks;
    // Suspends once, so the check finishes in a later turn of the loop and not within the call.
    co_await asio::post(io.get_executor(), asio::use_awaitable);
    // Runs before the verdict is returned, which lets a test change the file while the downloader
    // is still waiting for the signature result.
    if (during_check) during_check(path);
    co_return accept;
  }
  std::string Folder() const { return downloader->Folder().Path(); }
  // The version "1.2.3 (456)" loses its space and parentheses in the file name and becomes
  // "1.2.3456".
  std::string Stored() const { return Folder() + "/Corvane-1.2.3456.deb"; }

  // The package's body and its signature, with their statuses.
  void Serve(const std::string& body, int status = 200, int sig_status = 200,
             std::string final_url = "") {
    package.sha256 = Sha256Sum(body);
    // Captured by value, because the handlers run during a later download, when the arguments of
    // Serve are gone.
    http.respond_download =
        [=](const https::DownloadRequest& r) -> asio::awaitable<https::DownloadResponse> {
      if (status == 200) {
        EXPECT_TRUE(https::FakeClient::WriteBody(r, body));
        if (r.on_progress) r.on_progress(static_cast<std::int64_t>(body.size()), 0);
      }
      co_return https::DownloadResponse{status, final_url.empty() ? r.url : final_url,
                                        status == 200 ? static_cast<std::int64_t>(body.size()) : 0};
    };
    // The body names the requested address, so the stored signature shows where it was fetched
    // from.
    http.respond = [=](const https::Request& r) -> asio::awaitable<https::Response> {
      co_return https::Response{sig_status, "signature of " + r.url, r.url, {}};
    };
  }

  // Runs one operation to its end on the test's own loop and returns its result. The loop stops
  // when nothing is ready, so an operation still waiting then fails the check that the task has
  // ended. The optional spares T a default constructor.
  template <class T>
  T Await(asio::awaitable<T> op) {
    std::optional<T> out;
    MainTask task = MainTask::Start(io.get_executor(),
                                    [&out, op = std::move(op)]() mutable -> asio::awaitable<void> {
                                      out = co_await std::move(op);
                                    });
    RunUntilIdle(io);
    EXPECT_FALSE(task.Running());
    return std::move(*out);
  }
  base::Result<std::string> Download() {
    return Await(downloader->Download(
        package, [this](std::int64_t got, std::int64_t) { progress.push_back(got); }));
  }
  std::vector<std::int64_t> progress;
};

TEST(UpdateDownloader, StoresThePackageAndItsSignatureUnderTheCleanedVersion) {
  Fixture f;
  f.Serve("package v1");
  auto file = f.Download();
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(*file, f.Stored());
  EXPECT_EQ(Slurp(*file), "package v1");
  EXPECT_EQ(Slurp(*file + ".sig"), "signature of https://dl.corvane.net/corvane/c.deb.sig");
  EXPECT_EQ(Mode(*file), 0600u);
  EXPECT_EQ(Mode(f.Folder()), 0700u);
  // One report of 10 bytes, the length of "package v1".
  EXPECT_EQ(f.progress, (std::vector<std::int64_t>{10}));
  ASSERT_EQ(f.http.downloads.size(), 1u);
  EXPECT_EQ(f.http.downloads[0].url, f.package.download_url);
  // The size limits are handed to the client with each request, for the package and for the
  // signature.
  EXPECT_EQ(f.http.downloads[0].max_bytes, kMaxPackageBytes);
  EXPECT_EQ(f.http.requests[0].max_body, kMaxSignatureBytes);

  // A second download of the version replaces the first; nothing else is left behind.
  f.Serve("package v2");
  file = f.Download();
  ASSERT_TRUE(file);
  EXPECT_EQ(Slurp(*file), "package v2");
  // Comparing the full listing also shows that no temporary file stays behind.
  EXPECT_EQ(Entries(f.Folder()),
            (std::vector<std::string>{"Corvane-1.2.3456.deb", "Corvane-1.2.3456.deb.sig"}));
  EXPECT_TRUE(f.captured.With("update.download_failed").empty());

  // A total not (yet) known, or nonsense, is reported as 0.
  std::vector<std::pair<std::int64_t, std::int64_t>> heard;
  DownloadProgress progress(
      [&](std::int64_t got, std::int64_t total) { heard.emplace_back(got, total); });
  // An unknown total of -1 is passed on as 0, while the byte count goes through unchanged.
  progress(5, -1);
  progress(6, 0);
  progress(7, 9);
  EXPECT_EQ(heard, (std::vector<std::pair<std::int64_t, std::int64_t>>{{5, 0}, {6, 0}, {7, 9}}));
  DownloadProgress(nullptr)(1, 1);  // none to tell
}

TEST(UpdateDownloader, EveryFailedDownloadLeavesNothingAndLogsOnce) {
  struct Case {
    const char* what;
    int status;
    int sig_status;
    std::string final_url;
    std::string address;
  };
  // In the redirect row the requested address is on the domain and the whole body arrives with
  // status 200, so only the final address can refuse it. In the signature row the package itself
  // arrives intact and still has to be removed.
  const Case cases[] = {
      {"a 404", 404, 200, "", ""},
      {"a missing signature", 200, 404, "", ""},
      {"a redirect off the domain", 200, 200, "https://cdn.elsewhere.test/c.deb", ""},
      {"an address off the domain", 200, 200, "", "https://dl.elsewhere.test/c.deb"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each row keeps the folder listing and the count of log lines to that row
    // alone.
    Fixture f;
    f.Serve("body", c.status, c.sig_status, c.final_url);
    if (!c.address.empty()) f.package.download_url = c.address;
    auto file = f.Download();
    ASSERT_FALSE(file) << c.what;
    EXPECT_TRUE(file.error().Is(kDownloadFailed)) << c.what;
    EXPECT_EQ(Entries(f.Folder()), std::vector<std::string>{}) << c.what;
    auto lines = f.captured.With("update.download_failed");
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos);
  }
  Fixture f;
  f.http.respond_download =
      [](const https::DownloadRequest&) -> asio::awaitable<https::DownloadResponse> {
    // The return below is never reached, but it makes the lambda a coroutine. Without it the
    // exception would be thrown by the call itself and not when the download awaits the response.
    throw https::Error(https::Error::Kind::kTransport, "connection reset");
    co_return https::DownloadResponse{};
  };
  auto file = f.Download();
  ASSERT_FALSE(file);
  auto lines = f.captured.With("update.download_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("err=\"connection reset\""), std::string::npos) << lines[0];
}

TEST(UpdateDownloader, ACancelledDownloadIsNoFailureAndLeavesNothing) {
  Fixture f;
  f.http.respond_download =
      [&f](const https::DownloadRequest& r) -> asio::awaitable<https::DownloadResponse> {
    EXPECT_TRUE(https::FakeClient::WriteBody(r, "half"));
    // Nothing advances the virtual clock, so the download stays parked here with four bytes
    // written.
    co_await f.clock.Sleep(10s);
    co_return https::DownloadResponse{200, r.url, 4};
  };
  bool aborted = false;
  MainTask task = MainTask::Start(f.io.get_executor(), [&]() -> asio::awaitable<void> {
    try {
      (void)co_await f.downloader->Download(f.package, nullptr);
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
  });
  RunUntilIdle(f.io);
  EXPECT_EQ(Entries(f.Folder()).size(), 1u);  // the partial file
  task.Cancel();
  // The loop has to run again so that the cancellation reaches the suspended download and its
  // cleanup can finish.
  RunUntilIdle(f.io);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(Entries(f.Folder()), std::vector<std::string>{});
  // The whole log is empty, so a cancellation leaves no line at any level.
  EXPECT_TRUE(f.captured.lines.empty());
}

TEST(UpdateDownloader, AFolderThatFailsItsCheckIsNeverUsed) {
  Fixture f;
  fs::create_directories(f.tmp / "elsewhere");
  ::chmod((f.tmp / "elsewhere").c_str(), 0700);
  // The link can be made because building the fixture creates no download folder; an existing
  // entry would make this call throw.
  fs::create_directory_symlink(f.tmp / "elsewhere", f.Folder());
  f.Serve("body");
  auto file = f.Download();
  ASSERT_FALSE(file);
  // The folder is checked before the network is used, so no package request goes out.
  EXPECT_TRUE(f.http.downloads.empty());
  EXPECT_EQ(Entries(f.tmp / "elsewhere"), std::vector<std::string>{});
  EXPECT_EQ(f.captured.With("update.download_failed").size(), 1u);
}

TEST(UpdateDownloader, VerifyChecksTheDigestThenTheSignature) {
  {
    Fixture f;
    f.Serve("package");
    auto file = f.Download();
    ASSERT_TRUE(file);
    f.package.sha256 = Sha256Sum("package");
    // The digest is otherwise the right one, so this shows that upper and lower case compare as
    // equal.
    for (auto& c : f.package.sha256) c = static_cast<char>(std::toupper(c));  // any letter case
    // An error that tests false means the package passed, so here and below EXPECT_FALSE marks
    // success.
    EXPECT_FALSE(f.Await(f.downloader->Verify(*file, f.package)));
    EXPECT_EQ(f.checks, 1);
    EXPECT_TRUE(fs::exists(*file));
  }
  struct Case {
    const char* what;
    std::string sha256;  // empty: the body's
    bool accept;
    const char* line;  // empty: none
  };
  // The first two rows fail on the digest although the signature would be accepted. The last keeps
  // the right digest, so only the signature check can refuse it.
  const Case cases[] = {
      {"a digest with a trailing space", Sha256Sum("package") + " ", true,
       "update.package.dropped reason=digest_mismatch stage=verify"},
      {"another digest", kEmptySha256, true,
       "update.package.dropped reason=digest_mismatch stage=verify"},
      {"a refused signature", "", false,
       "update.package.dropped reason=signature_check_failed stage=verify"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Serve("package");
    auto file = f.Download();
    ASSERT_TRUE(file);
    // Replaced after the download, so the stored file stays as served and only the expectation
    // differs.
    if (!c.sha256.empty()) f.package.sha256 = c.sha256;
    f.accept = c.accept;
    base::Error err = f.Await(f.downloader->Verify(*file, f.package));
    EXPECT_TRUE(err.Is(kVerificationFailed)) << c.what;
    EXPECT_EQ(Entries(f.Folder()), std::vector<std::string>{}) << c.what;  // and its signature
    auto lines = f.captured.With("update.package.dropped");
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos);
  }
  // An empty file passes only with the digest of no data.
  Fixture f;
  f.Serve("");
  auto file = f.Download();
  ASSERT_TRUE(file);
  // Also confirms that the constant agrees with what the shell tool gives for an empty body.
  EXPECT_EQ(f.package.sha256, kEmptySha256);
  EXPECT_FALSE(f.Await(f.downloader->Verify(*file, f.package)));
  // A file that cannot be opened is refused without a line; one outside the folder stays.
  Spit(f.tmp / "outside.deb", "x");
  // Deletion is limited to entries of the download folder, so a refused path elsewhere returns an
  // error and its file is left alone.
  EXPECT_TRUE(f.Await(f.downloader->Verify(f.tmp / "outside.deb", f.package)));
  EXPECT_TRUE(fs::exists(f.tmp / "outside.deb"));
  EXPECT_TRUE(f.Await(f.downloader->Verify(f.Folder() + "/missing.deb", f.package)));
  EXPECT_TRUE(f.captured.With("update.package.dropped").empty());
}

TEST(UpdateDownloader, InstallHandsOverOnlyTheFileThatWasHashed) {
  struct Case {
    const char* what;
    // Called while Install waits for the signature result, after the content was hashed and before
    // the file would be handed over.
    std::function<void(Fixture&, const std::string&)> meddle;  // during the signature check
    const char* line;
  };
  const Case cases[] = {
      {"untouched", nullptr, nullptr},
      {"replaced by a copy",
       [](Fixture&, const std::string& p) {
         ::unlink(p.c_str());
         // The bytes are the same, so the digest would still match; the refusal comes from the
         // file's identity, not its content.
         Spit(p, "package");
       },
       "reason=file_replaced stage=preinstall"},
      {"a second hard link",
       [](Fixture& f, const std::string& p) { ::link(p.c_str(), (f.Folder() + "/again").c_str()); },
       "reason=file_replaced stage=preinstall"},
      {"a link at the path",
       [](Fixture& f, const std::string& p) {
         ::rename(p.c_str(), (f.tmp / "moved").c_str());
         ::symlink((f.tmp / "moved").c_str(), p.c_str());
       },
       "reason=file_replaced stage=preinstall"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Serve("package");
    auto file = f.Download();
    ASSERT_TRUE(file);
    ASSERT_FALSE(f.Await(f.downloader->Verify(*file, f.package)));
    // Set only after Verify has passed, so the change falls into the check that Install makes and
    // not into the earlier one.
    if (c.meddle) f.during_check = [&](const std::string& p) { c.meddle(f, p); };
    base::Error err = f.Await(f.downloader->Install(*file, f.package));
    if (!c.line) {
      EXPECT_FALSE(err) << err.Message();
      // The installer receives the same path that Download returned, exactly once.
      EXPECT_EQ(f.opened, std::vector<std::string>{*file});
      EXPECT_TRUE(fs::exists(*file));  // the installer still reads it
      continue;
    }
    EXPECT_TRUE(err.Is(kVerificationFailed)) << c.what;
    EXPECT_TRUE(f.opened.empty()) << c.what;
    // symlink_status looks at the entry itself, so a link left at the path would count even if its
    // target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(*file))) << c.what;  // the entry is gone
    auto lines = f.captured.With("update.package.dropped");
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
  }
  // Changed after the first check; refused by the second check's signature test.
  for (bool digest : {true, false}) {
    Fixture f;
    f.Serve("package");
    auto file = f.Download();
    ASSERT_TRUE(file);
    ASSERT_FALSE(f.Await(f.downloader->Verify(*file, f.package)));
    if (digest) {
      // Written in place, so the inode and link count stay the same and only the digest gives the
      // change away.
      Spit(*file, "evil");
    } else {
      f.accept = false;
    }
    EXPECT_TRUE(f.Await(f.downloader->Install(*file, f.package)).Is(kVerificationFailed));
    EXPECT_TRUE(f.opened.empty());
    EXPECT_EQ(Entries(f.Folder()), std::vector<std::string>{});
    EXPECT_EQ(f.captured
                  .With(digest ? "reason=digest_mismatch stage=preinstall"
                               : "reason=signature_check_failed stage=preinstall")
                  .size(),
              1u);
  }
  // An installer that cannot be started: said so, and nothing is left to retry from.
  Fixture f;
  f.Serve("package");
  auto file = f.Download();
  ASSERT_TRUE(file);
  // The check succeeds in this part, so the path does reach the opener, unlike in the refusals
  // above, where nothing is opened.
  f.open_error = base::Error::New("start xdg-open: No such file or directory");
  base::Error err = f.Await(f.downloader->Install(*file, f.package));
  EXPECT_TRUE(err);
  EXPECT_EQ(f.opened.size(), 1u);
  EXPECT_EQ(f.captured.With("update.package.open_failed").size(), 1u);
  // The package is removed, so another attempt has to begin with a new download.
  EXPECT_FALSE(fs::exists(*file));
}

TEST(UpdateDownloader, HashesInMebibyteReadsWithTheLoopRunningBetween) {
  Fixture f;
  // Three full mebibytes and 5 bytes more take at least four reads, which is where the minimum of
  // four turns below comes from.
  const std::string data(3 * (1 << 20) + 5, 'z');
  Spit(f.tmp / "big", data);
  Fd fd(::open((f.tmp / "big").c_str(), O_RDONLY));
  ::lseek(fd.get(), 7, SEEK_SET);  // read from the start whatever the offset
  int turns = 0;
  bool hashing = true;
  std::function<void()> tick = [&] {
    ++turns;
    // Each run of the tick shows that the loop got control while hashing was under way. Posting
    // again has to stop once hashing ends, or the loop would never become idle and Await would not
    // return.
    if (hashing) asio::post(f.io, tick);
  };
  asio::post(f.io, tick);
  // The lambda's temporary lives until this whole statement ends, so its captures remain valid
  // while Await runs the coroutine to completion.
  auto digest = f.Await([&]() -> asio::awaitable<base::Result<std::string>> {
    auto r = co_await UpdateDownloader::Sha256Hex(fd.get());
    hashing = false;
    co_return r;
  }());
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, Sha256Sum(data));
  EXPECT_GE(turns, 4);
  EXPECT_TRUE(UpdateDownloader::DigestsMatch("ABcd", "abCD"));
  // Only letter case is forgiven; a trailing space is not trimmed and makes the digests differ.
  EXPECT_FALSE(UpdateDownloader::DigestsMatch("abcd", "abcd "));
}

}  // namespace
}  // namespace corvane::app::update
