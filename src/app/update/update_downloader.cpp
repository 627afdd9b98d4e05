/*
 * Fetches an update package and its signature into the private folder, checks the stored pair and
 * hands the package to the installer. Store writes each file under a temporary name and renames it
 * when complete; Download wraps it for logging and cancellation. Verify and Install take the path
 * Download returned and test the digest first, the signature second; Install repeats the tests
 * because the file may have changed since. A refused or cancelled check removes both files. The
 * coroutines use options_ across suspensions, so the downloader must outlive them.
 */
#include "app/update/update_downloader.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "app/update/manifest.h"
#include "app/update/package_checks.h"
#include "app/update/tools.h"
#include "app/update/update_checker.h"
#include "app/update/worker.h"

// GCC 12 pairs an inlined coroutine frame's sized delete with the wrong allocation function
// and warns about Asio's own frame allocator; the pair is Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::app::update {

namespace asio = boost::asio;

const base::Error kDownloadFailed = base::Error::New("the update could not be downloaded");
const base::Error kVerificationFailed = base::Error::New("the update package was refused");

namespace {

constexpr std::size_t kHashChunk = 1 << 20;

std::string RandomTag() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    // Unique enough for a private folder's temporary names, where only we write.
    const auto t =
        static_cast<std::uint64_t>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&bytes);
    for (std::size_t i = 0; i < sizeof bytes; ++i)
      bytes[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Unlinks name in dir when it goes out of scope, unless kept.
class Unlink {
 public:
  // The descriptor is borrowed: the folder must stay open until this object is gone. Store
  // declares the folder first, so its guards are destroyed before it closes.
  Unlink(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~Unlink() {
    if (!kept_) ::unlinkat(dir_, name_.c_str(), 0);
  }
  Unlink(const Unlink&) = delete;
  Unlink& operator=(const Unlink&) = delete;
  void Keep() { kept_ = true; }

 private:
  int dir_;
  std::string name_;
  bool kept_ = false;
};

// Returns an empty text on success, else the error. write may take only a part: of 100 bytes, 60
// may go out first, and the loop goes on with the last 40.
std::string WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::string("write: ") + std::strerror(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

// Runs InspectPackage as a job of the worker and returns its verdict. The parameters are taken by
// value, since references could dangle once the coroutine is suspended.
asio::awaitable<bool> Inspect(std::shared_ptr<Worker> worker, UpdateSettings settings,
                              std::string path, Logger log) {
  // Shared with the job, which outlives a cancelled wait.
  auto accepted = std::make_shared<bool>(false);
  // Named, not a temporary of the co_await expression (GCC 12 destroys those twice).
  std::function<void()> job = [accepted, settings = std::move(settings), path = std::move(path),
                               log = std::move(log)] {
    *accepted = InspectPackage(settings, path, log);
  };
  co_await worker->Run(std::move(job));
  co_return *accepted;
}

}  // namespace

std::shared_ptr<UpdateDownloader> UpdateDownloader::Create(Options options) {
  return std::shared_ptr<UpdateDownloader>(new UpdateDownloader(std::move(options)));
}

UpdateDownloader::UpdateDownloader(Options options) : options_(std::move(options)) {
  // A verify_package given by the caller is kept, and then no worker is made. The default one
  // holds the worker and copies of the settings and log, not this object.
  if (!options_.verify_package) {
    worker_ = std::make_shared<Worker>(options_.executor, options_.post_back);
    options_.verify_package = [worker = worker_, settings = options_.settings,
                               log = options_.log](std::string path) {
      return Inspect(worker, settings, std::move(path), log);
    };
  }
}

UpdateDownloader::~UpdateDownloader() = default;

bool UpdateDownloader::DigestsMatch(std::string_view a, std::string_view b) {
  // Sha256Hex gives 64 digits, so an empty or shortened digest in the manifest fails on length.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

asio::awaitable<base::Result<std::string>> UpdateDownloader::Sha256Hex(int fd) {
  // Rewinds so that the whole file is hashed wherever the descriptor's offset stands. The
  // descriptor stays the caller's and must remain open until the coroutine ends.
  if (::lseek(fd, 0, SEEK_SET) < 0)
    co_return base::Error::Wrap("seek", base::Error::FromErrno(errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    co_return base::Error::New("sha256: no digest");
  }
  std::vector<unsigned char> buf(kHashChunk);
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      co_return base::Error::Wrap("read", base::Error::FromErrno(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    // The main loop runs between reads.
    co_await asio::post(ex, asio::use_awaitable);
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  co_return hex;
}

base::Result<std::string> UpdateDownloader::MoveIntoPlace(int dir, const std::string& temporary,
                                                          std::string_view version) {
  // The old signature goes too, so that it cannot end up beside the new package. If the rename
  // then fails, the old pair is already gone and the temporary file is left to the caller's guard.
  const std::string name = PackageFileName(version);
  ::unlinkat(dir, name.c_str(), 0);
  ::unlinkat(dir, (name + std::string(kSignatureSuffix)).c_str(), 0);
  // Both names are in one folder, so the rename is atomic and the final name does not show a
  // half-written file.
  if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
    return base::Error::Wrap("store " + name, base::Error::FromErrno(errno));
  }
  return name;
}

asio::awaitable<base::Result<std::string>> UpdateDownloader::Download(models::UpdatePackage package,
                                                                      Progress on_progress) {
  auto stored = co_await Store(package, std::move(on_progress));
  if (stored) co_return stored;
  // A cancelled download is no failure to report.
  auto cs = co_await asio::this_coro::cancellation_state;
  // Store turns https errors into returned ones, so a cancellation can arrive here looking like a
  // failure. It is thrown as operation_aborted instead.
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  options_.log.Error("update.download_failed", {{"err", stored.error().Message()}});
  co_return kDownloadFailed;
}

asio::awaitable<base::Result<std::string>> UpdateDownloader::Store(models::UpdatePackage package,
                                                                   Progress on_progress) {
  const std::string& domain = options_.settings.download_domain;
  if (options_.http == nullptr) co_return base::Error::New("no HTTPS client");
  if (!UpdateChecker::IsAllowedDownloadURL(package.download_url, domain)) {
    co_return base::Error::New("download address not allowed: " + package.download_url);
  }
  auto dir = options_.folder.Open();
  if (!dir) co_return dir.error();
  // The descriptor is held to the end of the coroutine, so the file operations below work in the
  // folder that was checked, even if its path is renamed meanwhile.
  const int d = dir->get();
  const std::string name = PackageFileName(package.version);
  const std::string signature = name + std::string(kSignatureSuffix);

  // The package, into a temporary file of the folder.
  const std::string part = "." + name + "." + RandomTag() + ".part";
  Fd file(::openat(d, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) co_return base::Error::Wrap("create " + part, base::Error::FromErrno(errno));
  // Set up after the open succeeded, so a file that already had this name is not deleted. Until
  // Keep is called, leaving the coroutine early removes the partial file.
  Unlink part_gone(d, part);
  https::DownloadResponse reply;
  https::DownloadRequest request;
  request.url = package.download_url;
  request.fd = file.get();
  request.max_bytes = kMaxPackageBytes;
  request.on_progress = DownloadProgress(std::move(on_progress));
  try {
    reply = co_await options_.http->Download(std::move(request));
  } catch (const https::Error& e) {
    co_return base::Error::New(e.what());
  }
  file.Reset();
  if (reply.status != 200) {
    co_return base::Error::New("HTTP status " + std::to_string(reply.status) + " from " +
                               package.download_url);
  }
  // The first test covered only the address asked for; a redirect can end on another host.
  if (!UpdateChecker::IsAllowedDownloadURL(reply.url, domain)) {
    co_return base::Error::New("redirected outside the download domain: " + reply.url);
  }
  auto placed = MoveIntoPlace(d, part, package.version);
  if (!placed) co_return placed.error();
  // The temporary name is gone after the rename, and its guard gives way to one on the final name:
  // without it, a failed signature download would leave a package with no signature behind.
  part_gone.Keep();
  Unlink package_gone(d, name);

  // Its detached signature, from the same domain, beside it.
  const std::string signature_url = package.download_url + std::string(kSignatureSuffix);
  // The suffix can change the host when the address has no path: host "a.test" would become
  // "a.test.sig", which is refused here.
  if (!UpdateChecker::IsAllowedDownloadURL(signature_url, domain)) {
    co_return base::Error::New("signature address not allowed: " + signature_url);
  }
  https::Response sig;
  https::Request sig_request;
  sig_request.url = signature_url;
  sig_request.max_body = kMaxSignatureBytes;
  try {
    sig = co_await options_.http->Send(std::move(sig_request));
  } catch (const https::Error& e) {
    co_return base::Error::New(e.what());
  }
  if (sig.status != 200) {
    co_return base::Error::New("HTTP status " + std::to_string(sig.status) + " from " +
                               signature_url);
  }
  if (!UpdateChecker::IsAllowedDownloadURL(sig.url, domain)) {
    co_return base::Error::New("redirected outside the download domain: " + sig.url);
  }
  const std::string sig_part = "." + signature + "." + RandomTag() + ".part";
  Fd sig_file(
      ::openat(d, sig_part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!sig_file) co_return base::Error::Wrap("create " + sig_part, base::Error::FromErrno(errno));
  Unlink sig_part_gone(d, sig_part);
  if (auto err = WriteAll(sig_file.get(), sig.body); !err.empty()) {
    co_return base::Error::New(err);
  }
  sig_file.Reset();
  if (::renameat(d, sig_part.c_str(), d, signature.c_str()) != 0) {
    co_return base::Error::Wrap("store " + signature, base::Error::FromErrno(errno));
  }
  // Both files are in place. Only now is the package's guard released, so a failure in an earlier
  // step leaves neither of them.
  sig_part_gone.Keep();
  package_gone.Keep();
  co_return options_.folder.Path() + "/" + name;
}

base::Result<Fd> UpdateDownloader::OpenStored(const std::string& path) const {
  auto dir = options_.folder.Open();
  if (!dir) return dir.error();
  auto name = options_.folder.NameOf(path);
  if (!name) return name.error();
  // O_NOFOLLOW refuses a link as the last component. O_NONBLOCK keeps a named pipe from hanging
  // the open for want of a writer; the file type test below then refuses it.
  Fd f(::openat(dir->get(), name->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f) return base::Error::Wrap("open " + path, base::Error::FromErrno(errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Error::New(path + " is not a file");
  }
  return f;
}

// Best effort: errors are ignored, a missing file included, and a path NameOf does not accept
// deletes nothing.
void UpdateDownloader::Remove(const std::string& path) {
  auto dir = options_.folder.Open();
  if (!dir) return;
  auto name = options_.folder.NameOf(path);
  if (!name) return;
  ::unlinkat(dir->get(), name->c_str(), 0);
  ::unlinkat(dir->get(), (*name + std::string(kSignatureSuffix)).c_str(), 0);
}

void UpdateDownloader::Discard(const std::string& path) {
  Remove(path);
}

asio::awaitable<base::Error> UpdateDownloader::Verify(std::string path,
                                                      models::UpdatePackage package) {
  auto refuse = [&](const char* reason) {
    if (reason) {
      options_.log.Error("update.package.dropped", {{"reason", reason}, {"stage", "verify"}});
    }
    Remove(path);
    return kVerificationFailed;
  };
  // A check that was cancelled leaves nothing behind either.
  try {
    auto file = OpenStored(path);
    if (!file) co_return refuse(nullptr);
    auto digest = co_await Sha256Hex(file->get());
    // The hash is done and the tools open the package by its path, so the descriptor is not needed
    // further. Install keeps its own open for a later comparison.
    file->Reset();
    if (!digest) co_return refuse(nullptr);
    // Cheapest test first: the tools are not started for a file whose digest is wrong.
    if (!DigestsMatch(*digest, package.sha256)) co_return refuse("digest_mismatch");
    const bool accepted = co_await options_.verify_package(path);
    if (!accepted) co_return refuse("signature_check_failed");
  } catch (const boost::system::system_error&) {
    Remove(path);
    throw;
  }
  co_return base::Error();
}

asio::awaitable<base::Error> UpdateDownloader::Install(std::string path,
                                                       models::UpdatePackage package) {
  auto refuse = [&](const char* reason) {
    if (reason) {
      options_.log.Error("update.package.dropped", {{"reason", reason}, {"stage", "preinstall"}});
    }
    Remove(path);
    return kVerificationFailed;
  };
  try {
    // Held open across every check, so that the file handed over is the file that was hashed.
    auto file = OpenStored(path);
    if (!file) co_return refuse(nullptr);
    auto digest = co_await Sha256Hex(file->get());
    if (!digest) co_return refuse(nullptr);
    if (!DigestsMatch(*digest, package.sha256)) co_return refuse("digest_mismatch");
    const bool accepted = co_await options_.verify_package(path);
    if (!accepted) co_return refuse("signature_check_failed");
    // The hash came from the descriptor, but the tools opened the path. If another file was
    // renamed over it in between, the inodes differ and the package is refused; a match means the
    // path still names the hashed file.
    if (!SameFile(file->get(), path)) co_return refuse("file_replaced");
    file->Reset();
  } catch (const boost::system::system_error&) {
    Remove(path);
    throw;
  }
  // Without an installer callback the package is of no use and is removed, reported as a refusal
  // but not logged.
  if (!options_.open_package) co_return refuse(nullptr);
  // The callback is given only the path, so on success the files stay where they are.
  if (auto err = options_.open_package(path)) {
    options_.log.Error("update.package.open_failed", {{"err", err.Message()}});
    Remove(path);
    co_return base::Error::Wrap("hand the package to the installer", err);
  }
  co_return base::Error();
}

}  // namespace corvane::app::update
