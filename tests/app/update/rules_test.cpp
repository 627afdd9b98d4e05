// The update rules as tables: the manifest's decoding, the download-address rule, the answer
// for each pair of versions, the checker's handling of replies, the signature tool's output,
// the package name and the stored file's name.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "app/clock.h"
#include "app/fakes/https_client.h"
#include "app/https/https_client.h"
#include "app/log.h"
#include "app/task.h"
#include "app/update/manifest.h"
#include "app/update/package_checks.h"
#include "app/update/settings.h"
#include "app/update/update_checker.h"
#include "captured_log.h"

namespace corvane::app::update {
namespace {

namespace asio = boost::asio;
using Kind = models::UpdateCheckResult::Kind;

// The JSON is joined as plain text without escaping, so no argument may hold a quote or a
// backslash. An empty minimum leaves the minimumVersion key out altogether, since an empty string
// would be a value to the decoder and not an absence.
std::string Manifest(const std::string& version, const std::string& url,
                     const std::string& minimum = "") {
  std::string m =
      R"({"version":")" + version + R"(","downloadURL":")" + url + R"(","sha256":"ab12")";
  if (!minimum.empty()) m += R"(,"minimumVersion":")" + minimum + R"(")";
  return m + "}";
}

TEST(UpdateManifest, DecodesStrictlyAndIgnoresOtherKeys) {
  // A null minimumVersion decodes like a missing one. The nested notes and the version2 key check
  // that unknown keys are skipped whatever they hold, and that a key which merely begins with a
  // known name is not taken for it.
  auto ok = DecodeVersionInfo(
      R"({"version":"2.0.0","downloadURL":"https://dl.corvane.net/c.deb","sha256":"AB",)"
      R"("minimumVersion":null,"notes":{"x":[1,2]},"version2":3})");
  ASSERT_TRUE(ok) << ok.error().Message();
  // The hash comes back as AB, in the case it was sent: decoding does not normalise it.
  EXPECT_EQ(*ok, (VersionInfo{"2.0.0", "https://dl.corvane.net/c.deb", "AB", std::nullopt}));
  // A version of one number is enough for the decoder. Comparing versions is left to Evaluate.
  auto with_minimum = DecodeVersionInfo(Manifest("2", "https://a.b/c", "1.5"));
  ASSERT_TRUE(with_minimum);
  EXPECT_EQ(with_minimum->minimum_version, "1.5");

  // Apart from the first three, each row is a good manifest with one thing changed, so the refusal
  // can be put down to that change. The address must already parse as a plain ASCII URL here;
  // whether its host is allowed is a separate rule, tested below. Text after the closing brace
  // spoils an otherwise good object.
  const std::string refused[] = {
      "",
      "not json",
      "[]",
      R"({"version":"2","downloadURL":"https://a.b/c"})",                  // no sha256
      R"({"downloadURL":"https://a.b/c","sha256":"ab"})",                  // no version
      R"({"version":2,"downloadURL":"https://a.b/c","sha256":"ab"})",      // a number
      R"({"version":"2","downloadURL":["https://a.b/c"],"sha256":"ab"})",  // a list
      R"({"version":"2","downloadURL":"https://a.b/c","sha256":"ab","minimumVersion":1})",
      R"({"version":"2","downloadURL":"not a url","sha256":"ab"})",
      R"({"version":"2","downloadURL":"https://a b/c","sha256":"ab"})",
      R"({"version":"2","downloadURL":"https://dówn.corvane.net/c","sha256":"ab"})",
      R"({"version":"2","downloadURL":"https://a.b/c","sha256":"ab"} trailing)",
  };
  for (const auto& body : refused) EXPECT_FALSE(DecodeVersionInfo(body)) << body;

  // The size limit, whatever the body holds.
  std::string big = R"({"version":"2","downloadURL":"https://a.b/c","sha256":"ab","pad":")";
  // The padding alone is as long as the limit, so the body is over it by the length of the rest.
  // The JSON is valid and would decode if it were shorter, which leaves size as the reason for the
  // refusal.
  big += std::string(kMaxManifestBytes, 'x') + "\"}";
  EXPECT_FALSE(DecodeVersionInfo(big));
  std::string fits = R"({"version":"2","downloadURL":"https://a.b/c","sha256":"ab","pad":")";
  // The 2 stands for the closing quote and brace still to come. The opening text has 66
  // characters, so with a limit of N this adds N - 68 letters and then 2 more: 66 + (N - 68) + 2 =
  // N. A body of exactly the limit is accepted.
  fits += std::string(kMaxManifestBytes - fits.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), kMaxManifestBytes);
  EXPECT_TRUE(DecodeVersionInfo(fits));
}

// The host must be the domain itself or end in a dot and the domain. Scheme and host are compared
// as written, in lower case, with nothing decoded or folded first.
TEST(UpdateManifest, DownloadAddressesOnlyFromTheDomainOverHttps) {
  const std::string d = "corvane.net";
  // The refused rows cover the ways a URL can seem to name the domain: its text without the dot
  // before it (evilcorvane.net), the domain as a prefix of another host, user information before
  // an @, percent escapes and a trailing dot. Any port is refused, even 443, which https would use
  // anyway.
  const std::pair<const char*, bool> cases[] = {
      {"https://corvane.net/c.deb", true},
      {"https://downloads.corvane.net/corvane/c.deb", true},
      {"https://a.b.corvane.net", true},
      {"https://downloads.corvane.net/c.deb?x=1#y", true},
      {"http://downloads.corvane.net/c.deb", false},
      {"HTTPS://downloads.corvane.net/c.deb", false},
      {"Https://downloads.corvane.net/c.deb", false},
      {"https://evilcorvane.net/c.deb", false},
      {"https://corvane.net.evil.test/c.deb", false},
      {"https://.corvane.net/c.deb", false},
      {"https://DOWNLOADS.CORVANE.NET/c.deb", false},
      {"https://downloads.Corvane.net/c.deb", false},
      {"https://downloads.corvane.net./c.deb", false},
      {"https://dl.xn--corvne-fta.net/c.deb", false},
      {"https://dl.corvané.net/c.deb", false},
      {"https://%64ownloads.corvane.net/c.deb", false},
      {"https://evil.test%00.corvane.net/c.deb", false},
      {"https://evil.test%2F.corvane.net/c.deb", false},
      {"https://a_b.corvane.net/c.deb", false},
      {"https://user@downloads.corvane.net/c.deb", false},
      {"https://downloads.corvane.net@evil.test/c.deb", false},
      {"https://downloads.corvane.net:443/c.deb", false},
      {"https://downloads.corvane.net:8443/c.deb", false},
      {"https://[::1]/c.deb", false},
      {"https:///c.deb", false},
      {"https:downloads.corvane.net/c.deb", false},
      {"ftp://downloads.corvane.net/c.deb", false},
      {"https://downloads.corvane.net/c d.deb", false},
  };
  for (const auto& [url, allowed] : cases)
    EXPECT_EQ(UpdateChecker::IsAllowedDownloadURL(url, d), allowed) << url;
  // An empty domain must allow nothing. Taken as a suffix it would match every host, so a missing
  // setting would open the rule instead of closing it.
  EXPECT_FALSE(UpdateChecker::IsAllowedDownloadURL("https://corvane.net/c.deb", ""));
}

// The order of the questions matters: a running version below the minimum makes the update
// required before the offered version is looked at, and only then are the offered and running
// versions compared.
TEST(UpdateManifest, AnswersForEachPairOfVersions) {
  const std::string url = "https://dl.corvane.net/c.deb";
  struct Case {
    const char* version;
    const char* minimum;  // "" for none
    const char* running;
    Kind kind;
  };
  // Numbers compare by value, so 1.10 is newer than 1.9. An extra component counts, so 1.2.0 is
  // newer than 1.2. A suffix also makes a version newer: 1.2.0-beta is offered to someone running
  // 1.2.0. In the last row the run of nines is shorter than the running version's number and
  // therefore smaller, though as text it would sort after it.
  const Case cases[] = {
      {"2.0.0", "", "1.9.9", Kind::kUpdateAvailable},
      {"2.0.0", "", "2.0.0", Kind::kUpToDate},
      {"2.0.0", "", "2.0.1", Kind::kUpToDate},
      {"1.2.0", "", "1.2", Kind::kUpdateAvailable},
      {"1.10", "", "1.9", Kind::kUpdateAvailable},
      {"1.2.0-beta", "", "1.2.0", Kind::kUpdateAvailable},
      {"1.4.9", "1.5.0", "1.4.9", Kind::kUpdateRequired},  // version equals the running one
      {"1.0", "1.5.0", "1.4.9", Kind::kUpdateRequired},    // whatever the version
      {"2.0", "1.4.9", "1.4.9", Kind::kUpdateAvailable},   // a minimum reached has no effect
      {"1.4.9", "1.4.9", "1.4.9", Kind::kUpToDate},
      // Digit runs far beyond 64 bits compare by value.
      {"1.100000000000000000000000000000000001", "", "1.100000000000000000000000000000000000",
       Kind::kUpdateAvailable},
      {"1.99999999999999999999999999999", "", "1.100000000000000000000000000000", Kind::kUpToDate},
  };
  for (const auto& c : cases) {
    VersionInfo info{c.version, url, "ab", std::nullopt};
    // This tests the first character, so "" leaves the minimum absent. The pointer itself must not
    // be null.
    if (*c.minimum) info.minimum_version = c.minimum;
    auto r = UpdateChecker::Evaluate(info, c.running, "corvane.net", nullptr);
    ASSERT_TRUE(r) << c.version;
    EXPECT_EQ(r->kind, c.kind) << c.version << " min " << c.minimum << " running " << c.running;
    // The package is compared just for the two answers that offer one. For an up-to-date answer
    // the test asks nothing about it.
    if (c.kind != Kind::kUpToDate) {
      EXPECT_EQ(r->package, (models::UpdatePackage{c.version, url, "ab"}));
    }
    if (c.kind == Kind::kUpdateRequired) {
      EXPECT_EQ(r->minimum_version, c.minimum);
    }
  }
}

TEST(UpdateManifest, ARefusedAddressIsOneErrorLineAndNoAnswer) {
  CapturedLog captured;
  Logger log = captured.log.For("UpdateChecker");
  // The first address fails on its scheme, the second on its host, which ends in the domain's text
  // but not after a dot.
  for (const char* url : {"http://dl.corvane.net/c.deb", "https://dl.evilcorvane.net/c.deb"}) {
    // Neither an available nor a required update gets through.
    VersionInfo info{"9.0", url, "ab", "9.0"};
    // Running 1.0 is below both the version and the minimum of 9.0, so with an allowed address the
    // answer would be a required update. The address check has to stop that too.
    auto r = UpdateChecker::Evaluate(info, "1.0", "corvane.net", &log);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kUnsupportedURL));
    // Without a logger the refusal is the same and leaves no line, which is why the two addresses
    // give two lines below and not four.
    EXPECT_FALSE(UpdateChecker::Evaluate(info, "1.0", "corvane.net", nullptr));
  }
  auto rejected = captured.With("update.download_url.rejected");
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_NE(rejected[0].find("level=ERROR"), std::string::npos) << rejected[0];
  EXPECT_NE(rejected[0].find("reason=not_allowed url=http://dl.corvane.net/c.deb"),
            std::string::npos)
      << rejected[0];
  // A refused check must not also be logged as completed. The good check that follows shows that
  // the event does appear otherwise.
  EXPECT_TRUE(captured.With("update.check.completed").empty());
  auto ok = UpdateChecker::Evaluate({"2.0", "https://dl.corvane.net/c.deb", "ab", std::nullopt},
                                    "1.0", "corvane.net", &log);
  ASSERT_TRUE(ok);
  auto completed = captured.With("update.check.completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_NE(completed[0].find("level=DEBUG"), std::string::npos);
  EXPECT_NE(completed[0].find("current_version=1.0 latest_version=2.0"), std::string::npos);
}

// Member order matters: the checker is built with a pointer to http and a logger from captured, so
// both must be declared before it.
struct CheckerFixture {
  asio::io_context io;
  https::FakeClient http;
  CapturedLog captured;
  UpdateChecker checker{{.http = &http,
                         .endpoint = "https://dl.corvane.net/corvane/latest/linux.json",
                         .download_domain = "corvane.net",
                         .current_version = "1.0.0",
                         .log = captured.log.For("UpdateChecker")}};
  base::Result<models::UpdateCheckResult> Check() {
    // The result starts as an error, so a check that never reaches its end shows up as a failure
    // with the text "not run". The task writes to this local by reference, so the context has to
    // be drained before the function returns.
    base::Result<models::UpdateCheckResult> out = base::Error::New("not run");
    MainTask::Start(io.get_executor(),
                    [&]() -> asio::awaitable<void> { out = co_await checker.CheckForUpdates(); });
    RunUntilIdle(io);
    return out;
  }
  void Answer(int status, std::string body) {
    // Status and body are copied into the stored lambda and a new response is made for each
    // request, so one Answer serves any number of checks. A coroutine reads its captures from the
    // lambda itself, so respond must not be replaced while a request is still running.
    http.respond = [status, body](const https::Request&) -> asio::awaitable<https::Response> {
      co_return https::Response{status, body, "", {}};
    };
  }
};

TEST(UpdateChecker, OnlyAWholeGoodReplyIsAnAnswer) {
  CheckerFixture f;
  f.Answer(200, Manifest("1.1.0", "https://dl.corvane.net/c.deb"));
  auto ok = f.Check();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->kind, Kind::kUpdateAvailable);
  ASSERT_EQ(f.http.requests.size(), 1u);
  EXPECT_EQ(f.http.requests[0].method, "GET");
  EXPECT_EQ(f.http.requests[0].url, "https://dl.corvane.net/corvane/latest/linux.json");
  EXPECT_TRUE(f.http.requests[0].headers.empty());
  // The client gets the same limit as the decoder, so an oversized body can be cut off during the
  // transfer.
  EXPECT_EQ(f.http.requests[0].max_body, kMaxManifestBytes);

  // Valid bodies with another status are no answer.
  for (int status : {204, 304, 404, 500}) {
    // The body is the one accepted above, so the status alone makes these replies fail. Even 204
    // is refused, though it is a success code.
    f.Answer(status, Manifest("1.1.0", "https://dl.corvane.net/c.deb"));
    auto r = f.Check();
    ASSERT_FALSE(r) << status;
    EXPECT_TRUE(r.error().Is(kBadServerResponse)) << status;
  }
  f.http.respond = [](const https::Request&) -> asio::awaitable<https::Response> {
    throw https::Error(https::Error::Kind::kTooLarge, "too large");
    // This line is never reached, but its co_return makes the lambda a coroutine. Without it the
    // exception would leave the call itself and not the awaited result.
    co_return https::Response{};
  };
  // A body over the limit counts as a bad reply from the server, while a transport failure keeps
  // its own message, as the next case shows.
  EXPECT_TRUE(f.Check().error().Is(kBadServerResponse));
  f.http.respond = [](const https::Request&) -> asio::awaitable<https::Response> {
    throw https::Error(https::Error::Kind::kTransport, "connection refused");
    co_return https::Response{};
  };
  EXPECT_EQ(f.Check().error().Message(), "connection refused");
  f.Answer(200, R"({"version":"1.1.0"})");
  EXPECT_FALSE(f.Check());
  f.Answer(200, Manifest("1.1.0", "https://dl.elsewhere.test/c.deb"));
  EXPECT_TRUE(f.Check().error().Is(kUnsupportedURL));
  // The log covers the whole test, so a count of one also shows that none of the earlier failures
  // got as far as the address rule.
  EXPECT_EQ(f.captured.With("update.download_url.rejected").size(), 1u);
}

TEST(SignatureOutput, OnlyTheExpectedSignersValidSignaturePasses) {
  const std::string fpr = "C76A9D8BE7B0A60EA5CBB94E24F873003ECDE2EE";
  const std::string other = "92F7F455981E33F92782B65C577F7C447AFA6DF6";
  // The first fingerprint is the key that made the signature and the last field is its primary
  // key. A match on either is enough, which is how a signing subkey passes.
  auto valid = [](const std::string& key, const std::string& primary) {
    return "[GNUPG:] VALIDSIG " + key + " 2026-12-19 1797674890 0 4 0 22 8 00 " + primary + "\n";
  };
  // What gpgv prints for a good signature, its messages and status lines in one stream.
  const std::string good =
      "gpgv: Signature made Sat Dec 19 10:08:10 2026 UTC\n"
      "[GNUPG:] NEWSIG\n"
      "[GNUPG:] KEY_CONSIDERED " +
      fpr +
      " 0\n"
      "[GNUPG:] SIG_ID 6d/sCX+o3obDb/gOQSjYLLV6Z5c 2026-12-19 1797674890\n"
      "[GNUPG:] GOODSIG 24F873003ECDE2EE Corvane Test <t@test>\n" +
      valid(fpr, fpr) + "gpgv: Good signature from \"Corvane Test <t@test>\"\n";
  // The output is read line by line and split into words. A status line has [GNUPG:] as its first
  // whole word and a keyword in capitals after it. The last VALIDSIG decides, while a refusing
  // status wins wherever it stands. Fingerprints are compared in full: 39 of the 40 digits do not
  // match, and the 16-digit key ID in GOODSIG proves nothing.
  const std::pair<std::string, bool> cases[] = {
      {good, true},
      {valid(fpr, fpr), true},
      // A signing subkey of the expected key, and the expected key as a subkey.
      {valid(other, fpr), true},
      {valid(fpr, other), true},
      {valid(other, other), false},
      {valid(fpr.substr(0, 39), fpr.substr(0, 39)), false},
      {"[GNUPG:] VALIDSIG " + fpr + "\n", true},
      // Odd spacing, tabs and empty lines do not matter.
      {"\n\n  [GNUPG:]\t VALIDSIG   " + fpr + "  x\t\n\n", true},
      // A later VALIDSIG decides.
      {valid(fpr, fpr) + valid(other, other), false},
      {valid(other, other) + valid(fpr, fpr), true},
      // Each refusing status refuses at once, before or after a good one.
      {valid(fpr, fpr) + "[GNUPG:] BADSIG 24F873003ECDE2EE Corvane\n", false},
      {"[GNUPG:] ERRSIG 577F7C447AFA6DF6 22 8 00 1797674895 9 " + other + "\n" + valid(fpr, fpr),
       false},
      {valid(fpr, fpr) + "[GNUPG:] EXPSIG 24F873003ECDE2EE\n", false},
      {valid(fpr, fpr) + "[GNUPG:] EXPKEYSIG 24F873003ECDE2EE\n", false},
      {valid(fpr, fpr) + "[GNUPG:] REVKEYSIG 24F873003ECDE2EE\n", false},
      {"[GNUPG:] NO_PUBKEY 577F7C447AFA6DF6\n" + valid(fpr, fpr), false},
      // None of them.
      {"", false},
      {"\n \n\t\n", false},
      {"[GNUPG:] GOODSIG 24F873003ECDE2EE Corvane Test <t@test>\n", false},
      {"gpgv: Good signature from \"" + fpr + "\"\n", false},
      {"VALIDSIG " + fpr + "\n", false},
      {"gpgv: [GNUPG:] VALIDSIG " + fpr + "\n", false},
      {"[GNUPG:]VALIDSIG " + fpr + "\n", false},
      {"[GNUPG:] validsig " + fpr + "\n", false},
      // A message that merely mentions a refusing word is no status line.
      {"gpgv: not a BADSIG\n" + valid(fpr, fpr), true},
  };
  for (const auto& [output, accepted] : cases) {
    EXPECT_EQ(HasExpectedSignature(output, fpr), accepted) << output;
  }
  // With no expected fingerprint nothing passes, not even output that is good for a real one.
  EXPECT_FALSE(HasExpectedSignature(good, ""));
}

TEST(PackageNames, FieldOutputAndStoredFileNames) {
  EXPECT_TRUE(IsApplicationPackage("corvane\n"));
  EXPECT_TRUE(IsApplicationPackage("corvane"));
  // At most one newline is taken off the end, and the rest must equal the name exactly. Extra
  // output after the name, such as a warning, therefore refuses the package.
  for (const char* no : {"", "\n", "corvane\n\n", "Corvane\n", " corvane\n", "corvane-beta\n",
                         "corvane\ndpkg-deb: warning: something\n"}) {
    EXPECT_FALSE(IsApplicationPackage(no)) << no;
  }
  // Characters other than letters, digits, dots and hyphens are dropped here, not replaced: "1.2.3
  // (456)" loses the space and both brackets and becomes 1.2.3456. Different versions can
  // therefore share a file name. With the slashes gone, "../../etc/passwd" stays a single path
  // component. If nothing is left, "update" takes the version's place.
  const std::pair<const char*, const char*> names[] = {
      {"1.2.3", "Corvane-1.2.3.deb"},
      {"1.2.3 (456)", "Corvane-1.2.3456.deb"},
      {"2.0-beta.1", "Corvane-2.0-beta.1.deb"},
      {"../../etc/passwd", "Corvane-....etcpasswd.deb"},
      {"()/ \t\n", "Corvane-update.deb"},
      {"", "Corvane-update.deb"},
      {"2.0\xE2\x80\xAE\xFF", "Corvane-2.0.deb"},  // a format character and a stray byte
      {"βήτα٣", "Corvane-βήτα٣.deb"},              // letters and digits of any script
  };
  for (const auto& [version, name] : names) EXPECT_EQ(PackageFileName(version), name) << version;
}

TEST(UpdateSettings, EndpointsReplaceTheBuiltSettings) {
  // The signin key belongs to another part of the program and is passed over. The fingerprint may
  // be written in spaced lower-case groups; it is stored without spaces and in capitals, the form
  // the signature check is tested with.
  auto s = UpdateSettings::ParseEndpoints(
      R"({"signin":"https://id.test","update_download_domain":"127.0.0.1","dpkg_deb":"/x/dpkg-deb",)"
      R"("gpgv":"/x/gpgv","update_keyring":"/k/ring.gpg",)"
      R"("update_signer_fingerprint":"c76a 9d8b e7b0 a60e a5cb b94e 24f8 7300 3ecd e2ee"})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->download_domain, "127.0.0.1");
  EXPECT_EQ(s->dpkg_deb, "/x/dpkg-deb");
  EXPECT_EQ(s->gpgv, "/x/gpgv");
  EXPECT_EQ(s->keyring, "/k/ring.gpg");
  EXPECT_EQ(s->signer_fingerprint, "C76A9D8BE7B0A60EA5CBB94E24F873003ECDE2EE");
  // Keys that are absent keep their built values, so an empty object yields the built settings.
  auto built = UpdateSettings::ParseEndpoints("{}");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->download_domain, UpdateSettings::Built().download_domain);
  EXPECT_EQ(built->installer, UpdateSettings::Built().installer);
  // One bad value fails the whole parse and does not fall back to the built setting. Tool paths
  // must be absolute, and a fingerprint must be of full length and in hex digits.
  for (const char* bad :
       {R"({"update_download_domain":".corvane.net"})", R"({"update_download_domain":"a/b"})",
        R"({"gpgv":"gpgv"})", R"({"dpkg_deb":""})", R"({"update_signer_fingerprint":"abc"})",
        R"({"update_signer_fingerprint":"zz"})", R"({"update_keyring":1})"}) {
    EXPECT_FALSE(UpdateSettings::ParseEndpoints(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane::app::update
