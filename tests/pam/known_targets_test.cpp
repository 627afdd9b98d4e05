/*
 * Checks when a target's host key is accepted, refused or pinned, and how the pins travel to and
 * from the file pam_known_targets. The tests load a KnownTargets from a temporary folder, ask it
 * for a callback bound to one target and an optional CA key, and hand that callback an offered
 * key. The outcome shows in the returned error, the pins in memory and the text of the file, which
 * have to agree. Certificates are dated by the same test clock the checks are given. The last test
 * breaks the saving of a pin and then loads the folder again.
 */
#include "pam/known_targets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "pam/pam_testing.h"
#include "ssh/cert.h"
#include "ssh/tool.h"

namespace corvane::pam {
namespace {

using ssh::testing::ReadText;
using ssh::testing::TempDir;
using ssh::testing::WriteText;
using ::testing::HasSubstr;

// Pins are stored under address and port together, while the certificates below name the bare
// address as their principal.
constexpr char kTarget[] = "10.0.0.5:22";

std::shared_ptr<ssh::PrivateKey> NewKey() {
  return *ssh::PrivateKey::GenerateEd25519();
}

class KnownTargetsTest : public ::testing::Test {
 protected:
  // ca_ is the authority the checks trust and other_ca_ one they don't; a_ and b_ are two host
  // keys, so that a changed key can be told from the same one.
  std::shared_ptr<ssh::PrivateKey> ca_ = NewKey(), other_ca_ = NewKey(), a_ = NewKey(),
                                   b_ = NewKey();
  testing::TestClock clock_;

  ssh::PublicKey Cert(const ssh::PrivateKey& host, const ssh::PrivateKey& by,
                      std::vector<std::string> principals = {"10.0.0.5"},
                      std::uint32_t type = ssh::kHostCert, bool expired = false) {
    ssh::Certificate c;
    c.key = host.Public();
    c.cert_type = type;
    c.key_id = "host";
    c.principals = std::move(principals);
    // The time comes from the test clock, which KnownTargets also receives. With the system clock,
    // the two could disagree on whether a certificate is valid.
    const std::uint64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    // A valid certificate began a minute ago and has an hour left. An expired one ran from two
    // hours ago to one hour ago, so it fails for its end and not for its start.
    c.valid_after = expired ? now - 7200 : now - 60;
    c.valid_before = expired ? now - 3600 : now + 3600;
    EXPECT_FALSE(c.Sign(by));
    return c.AsPublicKey();
  }
};

// Without a CA, the first key is pinned, even when it comes inside a certificate, and a different
// one is refused later. With a CA, a good certificate is accepted and may move the pin. If there
// is none, or it is bad, the old pin decides: the same key passes, another counts as changed, and
// with no pin a certificate is required.
TEST_F(KnownTargetsTest, EveryCaseOfTheCheck) {
  enum Pin { kNone, kA, kB };
  enum Want { kAccept, kCertRequired, kChanged };
  struct Case {
    const char* name;
    bool with_ca;
    // Called once while its case runs, so a certificate is signed just before the check that reads
    // it.
    std::function<ssh::PublicKey()> offered;
    Pin pinned;
    Want want;
    // The pin expected afterwards, in memory and in the file alike. A refusal leaves the earlier
    // pin as it was.
    Pin after;
    // When empty, the message isn't compared and the kind of error is enough.
    std::string text = "";
  } cases[] = {
      {"tofu first", false, [&] { return a_->Public(); }, kNone, kAccept, kA},
      {"tofu same", false, [&] { return a_->Public(); }, kA, kAccept, kA},
      {"tofu other key", false, [&] { return b_->Public(); }, kA, kChanged, kA},
      {"tofu certificate pins its key", false, [&] { return Cert(*a_, *other_ca_); }, kNone,
       kAccept, kA},
      {"ca good cert first", true, [&] { return Cert(*a_, *ca_); }, kNone, kAccept, kA},
      {"ca good cert same", true, [&] { return Cert(*a_, *ca_); }, kA, kAccept, kA},
      {"ca good cert new key re-pins", true, [&] { return Cert(*b_, *ca_); }, kA, kAccept, kB},
      {"ca cert for another address", true, [&] { return Cert(*a_, *ca_, {"10.0.0.6"}); }, kNone,
       kCertRequired, kNone,
       "target host certificate required: the host certificate was refused: ssh: principal "
       "\"10.0.0.5\" not in the set of valid principals for given certificate"},
      {"ca cert from another CA", true, [&] { return Cert(*a_, *other_ca_); }, kNone, kCertRequired,
       kNone},
      {"ca user cert", true, [&] { return Cert(*a_, *ca_, {"10.0.0.5"}, ssh::kUserCert); }, kNone,
       kCertRequired, kNone},
      {"ca expired cert, pin matches", true,
       [&] { return Cert(*a_, *ca_, {"10.0.0.5"}, ssh::kHostCert, true); }, kA, kAccept, kA},
      {"ca bad cert, other key", true, [&] { return Cert(*b_, *other_ca_); }, kA, kChanged, kA},
      {"ca plain first", true, [&] { return a_->Public(); }, kNone, kCertRequired, kNone,
       "target host certificate required: the server presented a plain host key on the first "
       "connection"},
      {"ca plain same", true, [&] { return a_->Public(); }, kA, kAccept, kA},
      {"ca plain other", true, [&] { return b_->Public(); }, kA, kChanged, kA},
      {"ca cert without principals", true, [&] { return Cert(*a_, *ca_, {}); }, kNone, kAccept, kA},
  };
  auto pin_text = [&](Pin p) {
    return p == kA ? a_->Public().Authorized() : p == kB ? b_->Public().Authorized() : "";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The file has to be there before the load below. With no pin it is absent, and the load must
    // still succeed.
    if (c.pinned != kNone)
      WriteText(dir / "pam_known_targets",
                std::string(kKnownTargetsHeader) + kTarget + " " + pin_text(c.pinned) + "\n");
    auto kt = KnownTargets::NewKnownTargets(dir.Path(), clock_.Func());
    ASSERT_TRUE(kt.ok());
    testing::ScopedLog log;
    std::optional<ssh::PublicKey> ca_key;
    if (c.with_ca) ca_key = ca_->Public();
    // The host name passed to the callback has no say: the pin and the principal are checked
    // against kTarget, which was given when the callback was made.
    base::Error err = (*kt)->Callback(ca_key, kTarget)("ignored", {}, c.offered());
    switch (c.want) {
      case kAccept:
        EXPECT_FALSE(err) << err.Message();
        break;
      case kCertRequired:
        EXPECT_TRUE(err.Is(kErrTargetHostCertificateRequired)) << err.Message();
        break;
      case kChanged:
        EXPECT_TRUE(err.Is(kErrTargetHostKeyChanged)) << err.Message();
        break;
    }
    if (!c.text.empty()) EXPECT_EQ(err.Message(), c.text);
    const auto pins = (*kt)->Pins();
    // A refused first connection may not create the file either, not even one with just the
    // header.
    if (c.after == kNone) {
      EXPECT_TRUE(pins.empty());
      EXPECT_NE(::access((dir / "pam_known_targets").c_str(), F_OK), 0);
    } else {
      EXPECT_EQ(pins.at(kTarget), pin_text(c.after));
      EXPECT_EQ(ReadText(dir / "pam_known_targets"),
                std::string(kKnownTargetsHeader) + kTarget + " " + pin_text(c.after) + "\n");
    }
    // A first pin isn't a re-pin: the log line is expected only where an earlier pin was replaced.
    // In the table that is the move from a_ to b_, which is why b_'s fingerprint is looked for
    // below.
    const bool repinned = c.pinned != kNone && c.after != c.pinned;
    EXPECT_EQ(log->Lines("pam.target.host_key_repinned").size(), repinned ? 1u : 0u);
    if (repinned) {
      EXPECT_THAT(log->Lines("pam.target.host_key_repinned")[0],
                  HasSubstr("target=10.0.0.5:22 fingerprint=" + b_->Public().Fingerprint()));
    }
  }
}

TEST_F(KnownTargetsTest, LoadingIgnoresJunkAndTheLaterLineWins) {
  TempDir dir;
  WriteText(dir / "pam_known_targets",
            "# a comment line\n\nno-space-here\n  10.0.0.9:22 " + a_->Public().Authorized() +
                "  \n#10.0.0.5:22 ignored\n" + kTarget + " " + a_->Public().Authorized() + "\n" +
                kTarget + " " + b_->Public().Authorized() + "\n");
  auto kt = KnownTargets::NewKnownTargets(dir.Path(), clock_.Func());
  ASSERT_TRUE(kt.ok());
  EXPECT_EQ((*kt)->Pins().size(), 2u);
  // b_ stands in the later line for kTarget. Had the earlier one won, this would be refused as a
  // changed key.
  EXPECT_FALSE((*kt)->Callback(std::nullopt, kTarget)("", {}, b_->Public()));
  // A new pin rewrites the file: sorted, the junk gone, mode 0600.
  EXPECT_FALSE((*kt)->Callback(std::nullopt, "10.0.0.10:2222")("", {}, a_->Public()));
  EXPECT_EQ(ReadText(dir / "pam_known_targets"),
            std::string(kKnownTargetsHeader) + "10.0.0.10:2222 " + a_->Public().Authorized() +
                "\n" + kTarget + " " + b_->Public().Authorized() + "\n10.0.0.9:22 " +
                a_->Public().Authorized() + "\n");
  struct stat st {};
  ::stat((dir / "pam_known_targets").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An unreadable file stops the load.
  ::unlink((dir / "pam_known_targets").c_str());
  ::mkdir((dir / "pam_known_targets").c_str(), 0700);
  // A folder under the file's name can't be read as a file even by root, whom permission bits
  // would not stop. Starting with no pins instead would accept any key as a first one.
  EXPECT_FALSE(KnownTargets::NewKnownTargets(dir.Path()).ok());
}

// A pin that cannot be saved refuses its login and is written at the next check; until then it
// is not trusted, so a restart cannot start trust on first use over.
TEST_F(KnownTargetsTest, FailedSaveIsRetriedAndThePinSurvivesARestart) {
  TempDir dir;
  const std::string state = dir / "state";
  auto kt = KnownTargets::NewKnownTargets(state, clock_.Func());
  ASSERT_TRUE(kt.ok());
  // The load above succeeded without the folder. A plain file at its path now keeps the folder
  // from being created, so the save fails.
  WriteText(state, "a file where the state folder should be");
  auto check = (*kt)->Callback(std::nullopt, kTarget);
  base::Error first = check("", {}, a_->Public());
  ASSERT_TRUE(first);
  EXPECT_FALSE(first.Is(kErrTargetHostKeyChanged));
  EXPECT_TRUE(check("", {}, a_->Public())) << "an unsaved pin must not be trusted";
  // The pin that could not be saved is still held in memory, so another key is reported as changed
  // and doesn't become the first one.
  EXPECT_TRUE(check("", {}, b_->Public()).Is(kErrTargetHostKeyChanged));

  ASSERT_EQ(::unlink(state.c_str()), 0);
  // With the path free again, this check creates the folder, writes the pending pin and then lets
  // the login through.
  EXPECT_FALSE(check("", {}, a_->Public()));
  EXPECT_EQ(ReadText(state + "/pam_known_targets"),
            std::string(kKnownTargetsHeader) + kTarget + " " + a_->Public().Authorized() + "\n");

  // The new object knows just what the file holds, so refusing b_ below proves that the pin was
  // saved.
  auto restarted = KnownTargets::NewKnownTargets(state, clock_.Func());
  ASSERT_TRUE(restarted.ok());
  auto check2 = (*restarted)->Callback(std::nullopt, kTarget);
  EXPECT_FALSE(check2("", {}, a_->Public()));
  EXPECT_TRUE(check2("", {}, b_->Public()).Is(kErrTargetHostKeyChanged));
}

}  // namespace
}  // namespace corvane::pam
