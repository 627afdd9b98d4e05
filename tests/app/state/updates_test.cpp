// The state's update slice against the real checker and downloader over a scripted HTTPS client,
// with a stand-in signature check and installer, on virtual time: the check loop, manual and
// failed checks, the download with its progress, cancellation, verification, the hand-over,
// stale offers, ineffective updates, late results of replaced downloads and the quit path.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "app/fakes/https_client.h"
#include "app/fakes/state.h"
#include "app/https/https_client.h"
#include "app/state/app_state.h"
#include "app/update/update_checker.h"
#include "app/update/update_downloader.h"
#include "doubles/temp_dir.h"

namespace corvane::app::state {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::SoftwareUpdateState;
using models::UpdateDownloadFailure;
using models::UpdateDownloadState;
using models::UpdatePackage;
using UK = SoftwareUpdateState::Kind;
using DK = UpdateDownloadState::Kind;

// Tied to body_: Package puts this digest into every offer, so a change of the body needs a new
// digest here as well as new byte counts in the download handler.
constexpr const char* kPackageSha256 =
    "bc4a71180870f7945155fbb02f4b0a2e3faa2a62d6d31b7039013055ed19869a";  // of "package"
// The host lies under the download domain that UseServices gives to the checker and the
// downloader.
constexpr const char* kManifestURL = "https://dl.corvane.net/corvane/latest/linux.json";

// The handlers read the fields below at the time of each request, so a test scripts the next
// answer by changing a field between two steps. Manifest delays run on the boot clock, download
// and verification delays on the monotonic one, which lets a test move one kind of wait without
// the other.
class UpdateStateTest : public ::testing::Test {
 protected:
  explicit UpdateStateTest(std::string running = "1.9") : monotonic_(io_), boot_(io_) {
    AppState::Options o;
    o.executor = io_.get_executor();
    o.clocks = {&monotonic_, &boot_};
    o.defaults = &prefs_;
    // The two preference stores are kept apart so that a test can see which of them a value was
    // written to.
    o.standard_defaults = &standard_;
    o.services = FakeServices(std::make_shared<CallLog>());
    o.inert = true;
    state_ = AppState::Create(std::move(o));
    http_.respond = [this](const https::Request& r) -> asio::awaitable<https::Response> {
      // Signature requests are answered before the counter, so checks_ counts manifests alone. The
      // content is arbitrary because verify_package below decides the outcome.
      if (r.url.ends_with(".sig")) co_return https::Response{200, "signature", r.url, {}};
      // Counted before the delay, so a check that is still waiting for its answer is already
      // included.
      ++checks_;
      if (manifest_delay_ > Duration::zero()) co_await boot_.Sleep(manifest_delay_);
      co_return https::Response{manifest_status_, manifest_, r.url, {}};
    };
    http_.respond_download =
        [this](const https::DownloadRequest& r) -> asio::awaitable<https::DownloadResponse> {
      ++downloads_;
      // Progress is reported before the delay. A held download therefore stands at 3 of 7 bytes,
      // and a failing status arrives after some progress too.
      r.on_progress(3, 7);
      if (download_delay_ > Duration::zero()) co_await monotonic_.Sleep(download_delay_);
      if (download_status_ != 200) co_return https::DownloadResponse{download_status_, r.url, 0};
      EXPECT_TRUE(https::FakeClient::WriteBody(r, body_));
      r.on_progress(7, 7);
      // Seven is the length of "package", the body written above.
      co_return https::DownloadResponse{200, r.url, 7};
    };
    UseServices(running);
  }
  // Replaces the checker and the downloader but keeps the state. Called again in the middle of a
  // test, it acts like the app coming back as another version, with its preferences intact.
  void UseServices(const std::string& running) {
    checker_ = std::make_shared<update::UpdateChecker>(
        update::UpdateChecker::Options{.http = &http_,
                                       .endpoint = kManifestURL,
                                       .download_domain = "corvane.net",
                                       .current_version = running,
                                       .log = Logger()});
    update::UpdateDownloader::Options d;
    d.executor = io_.get_executor();
    d.http = &http_;
    d.folder = update::DownloadFolder(tmp_.Path());
    d.settings.download_domain = "corvane.net";
    d.verify_package = [this](std::string) -> asio::awaitable<bool> {
      if (verify_delay_ > Duration::zero()) co_await monotonic_.Sleep(verify_delay_);
      // accept_ is read after the wait, so the value at the end of the delay counts.
      co_return accept_;
    };
    // Records the path instead of starting an installer. The default-constructed error means
    // success here, which is why the state then counts the package as handed over.
    d.open_package = [this](const std::string& path) {
      opened_.push_back(path);
      return base::Error();
    };
    downloader_ = update::UpdateDownloader::Create(std::move(d));
    state_->UseUpdateServices(checker_, downloader_);
  }

  void Run() { RunUntilIdle(io_); }
  // Offers differ in version and in the URL made from it; the digest is the same for all. "2.0"
  // gives a file named Corvane-2.0.deb.
  UpdatePackage Package(const std::string& version) const {
    return {version, "https://dl.corvane.net/corvane/Corvane-" + version + ".deb", kPackageSha256};
  }
  void Offer(const std::string& version, const std::string& minimum = "") {
    const UpdatePackage p = Package(version);
    // The object is left open so that the minimum version can be added before the closing brace.
    // Without a minimum the field is left out entirely.
    manifest_ = R"({"version":")" + p.version + R"(","downloadURL":")" + p.download_url +
                R"(","sha256":")" + p.sha256 + "\"";
    if (!minimum.empty()) manifest_ += R"(,"minimumVersion":")" + minimum + "\"";
    manifest_ += "}";
    // An offer also ends an earlier scripted failure, so the next check gets an answer.
    manifest_status_ = 200;
  }
  // A check as the loop runs it, to its end.
  void Check() {
    MainTask::Start(io_.get_executor(), [s = state_]() -> asio::awaitable<void> {
      // Zero asks for no minimum time in the checking state, so the outcome is there when Run
      // returns. A check started by a press holds that state for a second.
      co_await s->PerformUpdateCheck(Duration::zero());
    });
    Run();
  }
  // One button serves the whole flow: depending on the state it checks, downloads, cancels,
  // retries or hands over. What a press means in a test therefore follows from the steps before
  // it.
  void Press() {
    state_->HandleUpdateAction();
    Run();
  }
  // Returns a reference to the live state. To compare with an earlier value, a test has to copy it
  // first.
  const UpdateDownloadState& Download() const { return state_->update_download.Peek(); }
  // Mirrors where the downloader keeps its packages below the temporary directory.
  std::string Stored(const std::string& version) const {
    return tmp_ / ("corvane-update/Corvane-" + version + ".deb");
  }
  // Checked, offered and downloaded to ready.
  void ReadyWith(const std::string& version) {
    // Needs a state in which a press starts a download, so not one already running or ready for
    // this version. The assertion at the end returns from this helper alone; the test itself
    // carries on after a failure.
    Offer(version);
    Check();
    Press();
    ASSERT_EQ(Download().kind, DK::kReadyToInstall);
  }

  // The loop, clocks, preferences and client come before the services and the state, which hold
  // pointers to them. Destruction runs in reverse, so the users go first.
  asio::io_context io_;
  VirtualClock monotonic_;
  VirtualClock boot_;
  MemoryPreferences prefs_;
  MemoryPreferences standard_;
  testing::TempDir tmp_{"corvane-state-update"};
  https::FakeClient http_;
  std::shared_ptr<update::UpdateChecker> checker_;
  std::shared_ptr<update::UpdateDownloader> downloader_;
  std::shared_ptr<AppState> state_;
  std::string manifest_ = R"({"version":"1.0","downloadURL":"https://dl.corvane.net/c","sha256":"")"
                          R"(})";
  int manifest_status_ = 200;
  Duration manifest_delay_{};
  int checks_ = 0;
  std::string body_ = "package";
  int download_status_ = 200;
  Duration download_delay_{};
  int downloads_ = 0;
  Duration verify_delay_{};
  bool accept_ = true;
  std::vector<std::string> opened_;
};

TEST_F(UpdateStateTest, OneLoopFirstAtOnceThenSixHoursFromTheEndOfEachCheckOnTheBootClock) {
  // The offered version equals the running one, so the checks end up to date and no download gets
  // in the way.
  Offer("1.9");
  manifest_delay_ = 10s;
  state_->StartUpdateChecks();
  state_->StartUpdateChecks();  // a second call starts no second loop
  // The handle is kept to show later that the same task still runs the loop.
  const MainTask loop = state_->update_check_task.Peek();
  Run();
  EXPECT_EQ(checks_, 1);
  EXPECT_EQ(state_->software_update.Peek().kind, UK::kChecking);
  boot_.Advance(10s);
  EXPECT_EQ(state_->software_update.Peek().kind, UK::kUpToDate);
  EXPECT_TRUE(state_->last_update_check.Peek());
  monotonic_.Advance(7h);  // the clock that stops in sleep does not count
  EXPECT_EQ(checks_, 1);
  // The first check ended at 10s, so the next is due at 6h and 10s, not at 6h. One millisecond
  // earlier nothing may happen.
  boot_.Advance(6h - 1ms);
  EXPECT_EQ(checks_, 1);
  boot_.Advance(1ms);
  EXPECT_EQ(checks_, 2);
  EXPECT_EQ(state_->update_check_task.Peek(), loop);
  // The second check takes 10s itself, and its six hours start after that, so this step lands
  // exactly on the third.
  boot_.Advance(10s + 6h);
  EXPECT_EQ(checks_, 3);
  loop.Cancel();
  Run();
  EXPECT_FALSE(loop.Running());
}

TEST_F(UpdateStateTest, AManualCheckShowsCheckingForASecondAndNeverOverlaps) {
  Offer("2.0");
  Press();  // idle, nothing offered: a manual check, answered at once
  // The manifest has been answered, yet the state below still says checking: the result is held
  // back for the rest of the second.
  EXPECT_EQ(checks_, 1);
  EXPECT_EQ(state_->software_update.Peek().kind, UK::kChecking);
  Press();  // while one runs: nothing
  Check();
  EXPECT_EQ(checks_, 1);
  // The second is measured on the monotonic clock, unlike the six hours between checks. 999ms is
  // still too early, and one more millisecond shows the offer.
  monotonic_.Advance(999ms);
  EXPECT_EQ(state_->software_update.Peek().kind, UK::kChecking);
  monotonic_.Advance(1ms);
  EXPECT_EQ(state_->software_update.Peek(), (SoftwareUpdateState{UK::kAvailable, Package("2.0")}));
  EXPECT_EQ(state_->update_requirement.Peek(), std::nullopt);
}

TEST_F(UpdateStateTest, AFailedCheckKeepsAKnownRequirement) {
  manifest_status_ = 503;
  Check();
  // With no requirement known, the failure itself is shown. Further down, the same kind of failure
  // leaves a required update in place.
  EXPECT_EQ(state_->software_update.Peek().kind, UK::kFailed);
  EXPECT_FALSE(state_->last_update_check.Peek());

  // The minimum 1.9.1 is above the running 1.9, which turns the offer from available into required
  // and puts the app into a terminal state.
  Offer("2.0", "1.9.1");
  Check();
  const models::UpdateRequirement required{"1.9.1", "1.9", Package("2.0")};
  EXPECT_EQ(state_->update_requirement.Peek(), required);
  EXPECT_EQ(state_->software_update.Peek(), (SoftwareUpdateState{UK::kRequired, Package("2.0")}));
  auto terminal = state_->GetTerminalState();
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->kind, models::TerminalState::Kind::kUpdateRequired);
  const auto checked = state_->last_update_check.Peek();

  manifest_status_ = 500;
  Check();
  EXPECT_EQ(state_->software_update.Peek(), (SoftwareUpdateState{UK::kRequired, Package("2.0")}));
  EXPECT_EQ(state_->update_requirement.Peek(), required);
  EXPECT_EQ(state_->last_update_check.Peek(), checked);
  manifest_ = "{}";
  manifest_status_ = 200;
  Check();  // undecodable: a failure too
  EXPECT_EQ(state_->update_requirement.Peek(), required);

  // A successful answer without a minimum lifts the requirement; the failures before it could not.
  Offer("1.9");
  Check();
  EXPECT_EQ(state_->update_requirement.Peek(), std::nullopt);
  EXPECT_EQ(state_->software_update.Peek().kind, UK::kUpToDate);
}

TEST_F(UpdateStateTest, DownloadsWithProgressVerifiesAndHandsOverOnPress) {
  Offer("2.0");
  Check();
  std::vector<UpdateDownloadState> seen;
  auto sub = state_->update_download.Observe([&](ChangePhase p) {
    // Observers are told of more than one phase. Recording just this one makes every entry a value
    // after its change.
    if (p == ChangePhase::kDidChange) seen.push_back(state_->update_download.Peek());
  });
  // Holds the flow in verification, so that the press below meets that state.
  verify_delay_ = 1s;
  Press();
  EXPECT_EQ(Download().kind, DK::kVerifying);
  Press();  // while verifying: nothing
  monotonic_.Advance(1s);
  ASSERT_EQ(Download().kind, DK::kReadyToInstall);
  EXPECT_EQ(Download().file, Stored("2.0"));
  EXPECT_TRUE(fs::exists(Stored("2.0")));
  // Guards the indexing that follows. The expected order is 0 bytes, 3 of 7, 7 of 7, then
  // verifying.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0].kind, DK::kDownloading);
  EXPECT_EQ(seen[0].received, 0);
  EXPECT_EQ(seen[1].received, 3);
  EXPECT_EQ(seen[1].total, 7);
  EXPECT_EQ(seen[2].received, 7);
  EXPECT_EQ(seen[3].kind, DK::kVerifying);
  EXPECT_EQ(state_->update_download_generation.Peek(), 1u);
  EXPECT_FALSE(state_->update_download_task.Peek());

  // The hand-over verifies the file once more, so the delay has to go or this press would stop
  // there.
  verify_delay_ = {};
  Press();
  EXPECT_EQ(opened_, std::vector<std::string>{Stored("2.0")});
  EXPECT_TRUE(state_->update_handed_to_installer.Peek());
  // The hand-over is logged under its version. A later check uses this count to notice an update
  // that has no effect.
  EXPECT_EQ(state_->UpdateAttempts().Attempts("2.0"), 1);
  EXPECT_EQ(Download().kind, DK::kReadyToInstall);  // unchanged
  EXPECT_TRUE(fs::exists(Stored("2.0")));           // the installer reads it
}

TEST_F(UpdateStateTest, CancelReturnsToIdleAndFailuresAreRetried) {
  Offer("2.0");
  Check();
  download_delay_ = 30s;
  Press();
  EXPECT_EQ(Download().kind, DK::kDownloading);
  EXPECT_EQ(Download().received, 3);
  Press();  // Cancel
  EXPECT_EQ(Download(), UpdateDownloadState{});
  EXPECT_FALSE(state_->update_download_task.Peek());
  // The folder itself remains; the partial file in it is gone.
  EXPECT_TRUE(fs::is_empty(tmp_ / "corvane-update"));
  // Moves to the time at which the cancelled download would have finished.
  monotonic_.Advance(30s);  // nothing of the cancelled one comes back
  EXPECT_EQ(Download(), UpdateDownloadState{});

  download_delay_ = {};
  download_status_ = 404;
  Press();
  EXPECT_EQ(Download().kind, DK::kFailed);
  EXPECT_EQ(Download().failure, UpdateDownloadFailure::kDownload);
  download_status_ = 200;
  accept_ = false;
  Press();  // Try Again
  EXPECT_EQ(Download().failure, UpdateDownloadFailure::kVerification);
  // The failed state keeps its package, which is what the next press retries.
  EXPECT_EQ(Download().package, Package("2.0"));
  EXPECT_FALSE(fs::exists(Stored("2.0")));
  accept_ = true;
  Press();
  EXPECT_EQ(Download().kind, DK::kReadyToInstall);
  // Four starts: the cancelled one, the 404, the refused package and the good one. Each raised the
  // generation by one, while the cancellation did not.
  EXPECT_EQ(downloads_, 4);
  EXPECT_EQ(state_->update_download_generation.Peek(), 4u);

  // A hand-over that is refused at the second check.
  accept_ = false;
  // A press on a ready package verifies it again before opening it. Now that it is refused, the
  // installer is not called and the earlier ready state is lost.
  Press();
  EXPECT_FALSE(state_->update_handed_to_installer.Peek());
  EXPECT_EQ(Download().kind, DK::kFailed);
  EXPECT_EQ(Download().failure, UpdateDownloadFailure::kVerification);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(UpdateStateTest, AStaleOfferIsDiscardedUnlessHandedOver) {
  ReadyWith("2.0");
  Check();  // the very same package: kept
  EXPECT_EQ(Download().kind, DK::kReadyToInstall);
  EXPECT_TRUE(fs::exists(Stored("2.0")));
  Offer("1.9");
  Check();  // up to date now
  EXPECT_EQ(Download(), UpdateDownloadState{});
  EXPECT_FALSE(fs::exists(Stored("2.0")));
  EXPECT_FALSE(fs::exists(Stored("2.0") + ".sig"));

  ReadyWith("2.1");
  Press();  // handed to the installer
  // A newer offer resets the download state, but the file of 2.1 stays because the installer may
  // still be reading it.
  Offer("2.2");
  Check();
  EXPECT_EQ(Download(), UpdateDownloadState{});
  EXPECT_TRUE(fs::exists(Stored("2.1")));

  accept_ = false;
  Press();  // 2.2 fails
  EXPECT_EQ(Download().kind, DK::kFailed);
  // The failure belonged to 2.2, so an offer of another version clears it.
  Offer("2.3");
  Check();
  EXPECT_EQ(Download(), UpdateDownloadState{});
}

TEST_F(UpdateStateTest, TwoHandOversOfAVersionStillOfferedAreIneffective) {
  // Leaves one hand-over in the log while 1.9 still runs, as if the installer had been started
  // once without effect.
  state_->UpdateAttempts().Record("2.0");
  Offer("2.0");
  Check();  // one hand-over is not enough
  EXPECT_EQ(Download(), UpdateDownloadState{});
  Press();
  ASSERT_EQ(Download().kind, DK::kReadyToInstall);
  // Brings the count to two. As 2.0 is still offered to a running 1.9, the next check gives up on
  // the ready package.
  state_->UpdateAttempts().Record("2.0");
  Check();
  EXPECT_EQ(Download().kind, DK::kFailed);
  EXPECT_EQ(Download().failure, UpdateDownloadFailure::kIneffective);
  EXPECT_FALSE(fs::exists(Stored("2.0")));  // the ready file was never handed over
  EXPECT_EQ(Download().ButtonTitle(), std::nullopt);
  // The count lives in the standard defaults and not in the store given as defaults.
  EXPECT_EQ(standard_.GetInt(models::UpdateAttemptLog::kCountKey).value_or(0), 2);
  EXPECT_TRUE(prefs_.GetInt(models::UpdateAttemptLog::kCountKey).absent());

  Press();  // retried all the same: a fresh download
  EXPECT_EQ(Download().kind, DK::kReadyToInstall);

  // Once 2.0 runs, the log is erased at the next check.
  UseServices("2.0");
  // The offered version is now the running one, so the ready download is dropped along with the
  // log.
  Offer("2.0");
  Check();
  EXPECT_EQ(state_->UpdateAttempts().Attempts("2.0"), 0);
  EXPECT_EQ(Download(), UpdateDownloadState{});
}

TEST_F(UpdateStateTest, ResultsOfAReplacedDownloadAreInert) {
  Offer("2.0");
  Check();
  download_delay_ = 5s;
  Press();
  // Another download started meanwhile.
  state_->update_download_generation.Set(state_->update_download_generation.Peek() + 1);
  // A copy, since Download returns a reference and would otherwise be compared with itself.
  const UpdateDownloadState before = Download();
  monotonic_.Advance(5s);
  EXPECT_EQ(Download(), before);                     // no progress, no verifying
  EXPECT_FALSE(fs::exists(Stored("2.0")));           // its file was deleted as it arrived
  EXPECT_TRUE(state_->update_download_task.Peek());  // the current one's to clear

  download_status_ = 500;
  // Put back to idle by hand, because a press during a download would cancel it instead of
  // starting another.
  state_->update_download.Set(UpdateDownloadState{});
  Press();
  state_->update_download_generation.Set(state_->update_download_generation.Peek() + 1);
  monotonic_.Advance(5s);
  EXPECT_EQ(Download().kind, DK::kDownloading);  // its failure is ignored too
}

TEST_F(UpdateStateTest, QuittingDiscardsAReadyPackageNotHandedOver) {
  ReadyWith("2.0");
  state_->DiscardUpdateForExit();
  EXPECT_FALSE(fs::exists(Stored("2.0")));
  ReadyWith("2.1");
  // After the hand-over the file is needed by the installer, so quitting must leave it in place.
  Press();
  state_->DiscardUpdateForExit();
  EXPECT_TRUE(fs::exists(Stored("2.1")));
}

}  // namespace
}  // namespace corvane::app::state
