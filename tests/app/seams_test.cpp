// The desktop seams on Linux: preferences file, log store, notification bus, URL opener,
// application lookup and the autostart login item.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app_lookup.h"
#include "app/clock.h"
#include "app/fakes/env.h"
#include "app/launch_at_login.h"
#include "app/log.h"
#include "app/notifications.h"
#include "app/preferences.h"
#include "app/task.h"
#include "app/url_opener.h"
#include "doubles/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test's folder under /tmp.
class TempDir : public corvane::testing::TempDir {
 public:
  TempDir() : corvane::testing::TempDir("corvane-app") {}
};

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Member order matters: boot needs io, store needs boot, and log needs both as well as lines,
// which its sink appends to. The sink holds this, so an instance must stay where it was built.
struct Logs {
  boost::asio::io_context io;
  VirtualClock boot{io};
  LogStore store{boot};
  std::vector<std::string> lines;
  AppLog log{store, boot, LogLevel::kDebug, [this](std::string_view l) { lines.emplace_back(l); }};
};

TEST(Preferences, TypedReadsTellAbsentFromWrongType) {
  MemoryPreferences p;
  p.Set("flag", true);
  p.Set("count", std::int64_t{3});
  p.Set("name", std::string("x"));
  // A missing key and a key of another type are separate results, so a caller can tell an unset
  // preference from a damaged one.
  EXPECT_TRUE(p.GetBool("missing").absent());
  EXPECT_TRUE(p.GetBool("count").wrong_type());
  EXPECT_TRUE(p.GetBool("flag").Present());
  EXPECT_TRUE(p.GetBool("flag").value());
  EXPECT_EQ(p.GetDouble("count").value(), 3.0);  // a whole number reads as a number
  EXPECT_TRUE(p.GetInt("name").wrong_type());
  p.Remove("flag");
  EXPECT_TRUE(p.GetBool("flag").absent());
}

TEST(Preferences, FileRoundTripPrivateAndAtomic) {
  TempDir dir;
  Logs logs;
  // Neither cfg nor cfg/corvane exists yet; the store has to create them, which is why the
  // folder's mode is checked too.
  const std::string path = dir / "cfg/corvane/preferences.json";
  {
    // The block ends this object's life before the file is checked, so the values read later by a
    // second object can only come from disk.
    JsonFilePreferences p(path, logs.log.For("Preferences"));
    p.Set("autoConnect", false);
    p.Set("corvane.update.attemptCount", std::int64_t{2});
    p.Set("favoriteResources", PrefDict{{"sub-1", {"r1", "r2"}}});
    p.Set("DashboardWindow", std::string("10 20 800 600"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner read and write here, and
  // owner access only for the folder below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "cfg/corvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  JsonFilePreferences again(path, logs.log.For("Preferences"));
  // The fallback is the opposite of the stored value, so a lost key would fail instead of passing
  // by default.
  EXPECT_FALSE(again.GetBool("autoConnect").value_or(true));
  EXPECT_EQ(again.GetInt("corvane.update.attemptCount").value(), 2);
  EXPECT_EQ(again.GetDict("favoriteResources").value().at("sub-1"), (PrefList{"r1", "r2"}));
  EXPECT_EQ(again.GetString("DashboardWindow").value(), "10 20 800 600");
}

TEST(Preferences, UnknownShapesAreWrongTypeAndKeptOnWrite) {
  TempDir dir;
  Logs logs;
  const std::string path = dir / "preferences.json";
  // Valid JSON whose shapes do not fit the typed readers: a dictionary entry holding an object
  // where a list of strings is wanted, a list of numbers, and text where a Boolean is wanted.
  std::ofstream(path) << R"({"nested":{"a":{"b":1}},"nums":[1,2],"onboardingCompleted":"yes"})";
  JsonFilePreferences p(path, logs.log.For("Preferences"));
  EXPECT_TRUE(p.GetDict("nested").wrong_type());
  EXPECT_TRUE(p.GetList("nums").wrong_type());
  EXPECT_TRUE(p.GetBool("onboardingCompleted").wrong_type());
  // A write to an unrelated key saves the file again, and values no reader understands must come
  // through it unchanged.
  p.Set("autoConnect", true);
  const std::string text = Slurp(path);
  EXPECT_NE(text.find(R"("nested":{"a":{"b":1}})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("nums":[1,2])"), std::string::npos) << text;
}

TEST(Preferences, CorruptFileIsMovedAsideNotOverwritten) {
  TempDir dir;
  Logs logs;
  const std::string path = dir / "preferences.json";
  std::ofstream(path) << "{not json";
  JsonFilePreferences p(path, logs.log.For("Preferences"));
  EXPECT_TRUE(p.GetBool("autoConnect").absent());
  // The move happens on load, before any write, so the unreadable text is kept even if nothing is
  // ever set.
  EXPECT_EQ(Slurp(path + ".bad"), "{not json");
  p.Set("autoConnect", true);
  // The later write goes to a fresh preferences file and must leave the set-aside copy alone.
  EXPECT_EQ(Slurp(path + ".bad"), "{not json");
  ASSERT_FALSE(logs.lines.empty());
  EXPECT_NE(logs.lines[0].find("msg=preferences.load_failed"), std::string::npos);
}

TEST(AppLog, LinesEscapeTextAndTheStoreKeepsADay) {
  Logs logs;
  Logger log = logs.log.For("Connection");
  log.Info("app.connection.changed", {{"from", "idle"}, {"to", "connecting"}});
  // The reply holds spaces and a line break, so it must be quoted and the break written as a
  // backslash and n; otherwise one event could pass for two lines or for extra fields.
  log.Error("vpn.settings_push.rejected", {{"reply", "error: bad\nx=1"}, {"n", 3}, {"ok", false}});
  ASSERT_EQ(logs.lines.size(), 2u);
  EXPECT_NE(logs.lines[0].find(" level=INFO category=Connection msg=app.connection.changed "
                               "from=idle to=connecting\n"),
            std::string::npos)
      << logs.lines[0];
  EXPECT_NE(logs.lines[1].find("msg=vpn.settings_push.rejected reply=\"error: bad\\nx=1\" n=3 "
                               "ok=false\n"),
            std::string::npos)
      << logs.lines[1];
  // The one real line break is the terminator at the end of the line.
  EXPECT_EQ(std::count(logs.lines[1].begin(), logs.lines[1].end(), '\n'), 1);

  // The clock moves only when told to. The first two entries are made at 0 h and the third at 23
  // h; at 25 h the first two are 25 h old and drop out, while the third is only 2 h old.
  logs.boot.Advance(23h);
  log.Info("later");
  EXPECT_EQ(logs.store.Entries().size(), 3u);
  logs.boot.Advance(2h);  // the first two are now older than 24 h
  auto entries = logs.store.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "later");
  EXPECT_EQ(entries[0].category, "Connection");
}

TEST(AppLog, ThresholdDropsAndStoreIsBounded) {
  boost::asio::io_context io;
  VirtualClock boot(io);
  // Room for three entries: of e0 to e4 the oldest two are pushed out, so e2 is at the front. The
  // line sink has no such limit and gets all five.
  LogStore store(boot, 3);
  int lines = 0;
  AppLog log(store, boot, LogLevel::kInfo, [&](std::string_view) { ++lines; });
  // Below the threshold, so it reaches neither the sink nor the store; the count of five lines
  // below would otherwise be six.
  log.For("X").Debug("dropped");
  for (int i = 0; i < 5; ++i) log.For("X").Info("e" + std::to_string(i));
  EXPECT_EQ(lines, 5);
  auto entries = store.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.front().text, "e2");
}

TEST(NotificationBus, ObjectFilterOrderAndRemovalDuringDelivery) {
  NotificationBus bus;
  // Only the addresses matter, as sender identities; the values are never read.
  int state_a, state_b;
  std::vector<std::string> got;
  // A null object means posts from any sender are heard, while &state_a below limits the observer
  // to that sender.
  auto any = bus.Observe("dashboardNavigate", nullptr,
                         [&](const Notification& n) { got.push_back("any:" + n.info.at("tab")); });
  // Declared ahead of the callback that assigns later, so that the new subscription outlives the
  // delivery in which it was made. Resetting a token ends its subscription.
  NotificationBus::Token only_a;
  NotificationBus::Token later;
  only_a = bus.Observe("dashboardNavigate", &state_a, [&](const Notification& n) {
    got.push_back("a:" + n.info.at("tab"));
    // Added during delivery: not called for this post.
    later = bus.Observe("dashboardNavigate", nullptr,
                        [&](const Notification&) { got.push_back("later"); });
  });
  auto other = bus.Observe("dashboardFocusSearch", nullptr,
                           [&](const Notification&) { got.push_back("focus"); });
  // Comes from state_b, so only the unfiltered observer hears it. The next post, from state_a,
  // reaches both in the order they were registered.
  bus.Post("dashboardNavigate", &state_b, {{"tab", "devices"}});
  bus.Post("dashboardNavigate", &state_a, {{"tab", "home"}});
  EXPECT_EQ(got, (std::vector<std::string>{"any:devices", "any:home", "a:home"}));
  got.clear();
  only_a.Reset();
  bus.Post("dashboardNavigate", &state_a, {{"tab", "activity"}});
  EXPECT_EQ(got, (std::vector<std::string>{"any:activity", "later"}));
}

TEST(UrlOpener, RefusesWhatIsNotAWebAddress) {
  for (const char* bad : {"file:///etc/passwd", "-x", "javascript:alert(1)", "https:", "http://a b",
                          "https://x\ny", "", "/tmp/a"}) {
    // CheckOpenableUrl returns an error, so true means refused. The list covers local files,
    // script schemes, a leading dash that a program could take for an option, missing parts, and
    // spaces or line breaks.
    EXPECT_TRUE(CheckOpenableUrl(bad)) << bad;
  }
  // The scheme is compared without regard to case, and mailto is accepted beside the web schemes.
  for (const char* good : {"https://example.com/a?b=c", "HTTP://x", "mailto:a@example.com"}) {
    EXPECT_FALSE(CheckOpenableUrl(good)) << good;
  }
}

TEST(UrlOpener, RunsXdgOpenWithTheAddressAsItsOnlyArgument) {
  TempDir dir;
  const std::string out = dir / "args";
  const std::string script = dir / "xdg-open";
  // Stands in for the real xdg-open: it appends each argument on a line of its own, so a split
  // address would give several lines, and then exits with 3 to exercise the failure log.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " << out
                        << "; done\nexit 3\n";
  ::chmod(script.c_str(), 0755);
  const char* old_path = ::getenv("PATH");
  // Copied before setenv, since the pointer from getenv need not stay valid once the environment
  // changes.
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (dir.Path() + ":" + saved).c_str(), 1);
  boost::asio::io_context io;
  Logs logs;
  XdgUrlOpener opener(io.get_executor(), logs.log.For("Url"));
  EXPECT_TRUE(opener.Open("https://example.com/a b"));  // refused: a space
  // Full of shell syntax: had a shell seen the address, $(...) would have run and the semicolon
  // would have split the command.
  auto err = opener.Open("https://example.com/$(touch${IFS}x);y");
  ASSERT_FALSE(err) << err.Message();
  ::setenv("PATH", saved.c_str(), 1);
  // The child exits in its own time, so io is run in 10 ms slices until the failure is logged,
  // giving up after about 5 s.
  for (int i = 0; i < 500 && logs.lines.empty(); ++i) io.run_for(10ms);
  // Exactly one line: the address arrived whole and unexpanded, and the refused one never started
  // the program.
  EXPECT_EQ(Slurp(out), "https://example.com/$(touch${IFS}x);y\n");
  ASSERT_EQ(logs.lines.size(), 1u);  // reaped, and its failing status logged
  EXPECT_NE(logs.lines[0].find("msg=url.open.failed status=3"), std::string::npos);
}

TEST(AppLookup, FindsNameAndIconInTheDataFolders) {
  TempDir dir;
  const std::string home = dir / "home", sys = dir / "sys";
  fs::create_directories(home + "/applications");
  fs::create_directories(sys + "/applications/org");
  fs::create_directories(sys + "/icons/hicolor/48x48/apps");
  fs::create_directories(sys + "/icons/hicolor/scalable/apps");
  // The name under the action group, the spaces around the equals sign and the localized name are
  // all traps: only the plain Name in the [Desktop Entry] group counts.
  std::ofstream(sys + "/applications/org/example-Editor.desktop")
      << "[Desktop Action new]\nName=Wrong\n[Desktop Entry]\nName = Example "
         "Editor\nName[de]=Editor\n"
         "Icon=example-editor\n";
  std::ofstream(sys + "/icons/hicolor/48x48/apps/example-editor.png") << "png";
  // Both icon sizes exist under the same name, so the expected path shows that the scalable one
  // wins over 48x48.
  std::ofstream(sys + "/icons/hicolor/scalable/apps/example-editor.svg") << "svg";
  std::ofstream(home + "/applications/term.desktop")
      << "[Desktop Entry]\nName=Home Term\nIcon=/nope.png\n";
  std::ofstream(sys + "/applications/term.desktop") << "[Desktop Entry]\nName=System Term\n";
  XdgAppLookup lookup({home, sys});
  // A subfolder becomes part of the identifier, joined by a dash: org/example-Editor.desktop is
  // org-example-Editor. The dash inside the file name has to stay a dash.
  auto editor = lookup.Find("org-example-Editor");
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->name, "Example Editor");
  EXPECT_EQ(editor->icon_path, sys + "/icons/hicolor/scalable/apps/example-editor.svg");
  // The identifier may carry the .desktop suffix or leave it out, as above.
  auto term = lookup.Find("term.desktop");
  ASSERT_TRUE(term);
  EXPECT_EQ(term->name, "Home Term");  // the user's folder comes first
  // The entry names an absolute icon path that does not exist, which gives an empty path and not a
  // lost entry.
  EXPECT_EQ(term->icon_path, "");
  EXPECT_FALSE(lookup.Find("../sys/applications/term"));
  EXPECT_FALSE(lookup.Find(".hidden"));
  EXPECT_FALSE(lookup.Find("missing"));
}

TEST(AppLookup, AnExecutableNamedByTheEntryThatRunsIt) {
  TempDir dir;
  const std::string data = dir / "data";
  fs::create_directories(data + "/applications/vendor");
  fs::create_directories(data + "/pixmaps");
  std::ofstream(data + "/pixmaps/mailer.png") << "png";
  // The line without an equals sign and the one without a key must be skipped without giving up on
  // the rest. Exec is quoted because its path has a space; only that first word, unquoted,
  // identifies the program.
  std::ofstream(data + "/applications/vendor/mailer.desktop")
      << "[Desktop Entry]\nbroken line\n=\nName=Mailer\nIcon=mailer\n"
         "Exec=\"/opt/Mail App/bin/mailer\" --new %U\n";
  // Exec starts sh, which says nothing about the application, so the match has to come from
  // TryExec.
  std::ofstream(data + "/applications/fetch.desktop")
      << "[Desktop Entry]\nName=Fetcher\nTryExec=fetchtool\nExec=sh -c fetchtool\n";
  // Too large to be a desktop entry: not read.
  std::ofstream(data + "/applications/huge.desktop")
      << "[Desktop Entry]\nName=Huge\nExec=/usr/bin/huge\n"
      << std::string(kMaxDesktopFileSize, '#');
  // Saved as a string so that PATH can be put back as soon as the lookup has taken its copy.
  const std::string saved_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  XdgAppLookup lookup({data});  // reads PATH here
  ::setenv("PATH", saved_path.c_str(), 1);
  // The executable index may not be ready when the constructor returns, so the test waits before
  // asking for paths.
  lookup.WaitForIndex();
  ASSERT_TRUE(lookup.ExecutablesKnown());
  auto mailer = lookup.FindExecutable("/opt/Mail App/bin/mailer");
  ASSERT_TRUE(mailer);
  // The identifier includes the vendor subfolder, just as it would in a lookup by identifier.
  EXPECT_EQ(mailer->id, "vendor-mailer");
  EXPECT_EQ(mailer->name, "Mailer");
  EXPECT_EQ(mailer->icon_path, data + "/pixmaps/mailer.png");
  // A bare program stands for itself in the folders of PATH only.
  EXPECT_EQ(lookup.FindExecutable(dir / "bin/fetchtool").value_or(AppInfo{}).name, "Fetcher");
  // The same program name in a folder outside PATH must not match, or an unrelated file could take
  // on the application's name.
  EXPECT_FALSE(lookup.FindExecutable("/elsewhere/fetchtool"));
  EXPECT_FALSE(lookup.FindExecutable("/usr/bin/huge"));
  EXPECT_FALSE(lookup.FindExecutable("relative/mailer"));

  // The resolver names paths by their entry, else by their last component, and asks once.
  AppIdentityResolver real(&lookup);
  EXPECT_EQ(real.DisplayName("/opt/Mail App/bin/mailer"), "Mailer");
  EXPECT_EQ(real.Icon("/opt/Mail App/bin/mailer"), data + "/pixmaps/mailer.png");
  EXPECT_EQ(real.DisplayName("/usr/bin/curl"), "curl");
  // An unknown path still gets a display name from its last component, but no icon is made up for
  // it.
  EXPECT_EQ(real.Icon("/usr/bin/curl"), std::nullopt);
}

TEST(AppLookup, ResolverAsksOncePerIdentifierAndKeepsMisses) {
  FakeAppLookup fake;
  fake.apps["org.example.Mail"] = AppInfo{"org.example.Mail", "Mail", "/icons/mail.svg", ""};
  fake.executables["/usr/bin/mailer"] = AppInfo{"mailer", "Mailer", "", ""};
  AppIdentityResolver resolver(&fake);
  // An empty identifier is answered by the resolver itself, which the count of zero lookups below
  // confirms.
  EXPECT_EQ(resolver.DisplayName(""), "Other");
  EXPECT_EQ(resolver.Icon(""), std::nullopt);
  EXPECT_EQ(fake.finds, 0);
  // Three rounds of seven questions make 21 calls about five identifiers. Name and icon share one
  // lookup, and later rounds must come from what the resolver kept.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(resolver.DisplayName("org.example.Mail"), "Mail");
    EXPECT_EQ(resolver.Icon("org.example.Mail"), "/icons/mail.svg");
    EXPECT_EQ(resolver.DisplayName("com.unknown"), "com.unknown");
    EXPECT_EQ(resolver.Icon("com.unknown"), std::nullopt);
    EXPECT_EQ(resolver.DisplayName("/usr/bin/mailer"), "Mailer");
    // A path without an entry loses a trailing .app, but only in lower case, as the next line
    // shows.
    EXPECT_EQ(resolver.DisplayName("/Apps/Notes.app"), "Notes");
    EXPECT_EQ(resolver.DisplayName("/Apps/Notes.APP"), "Notes.APP");
  }
  EXPECT_EQ(fake.finds, 5);  // one per identifier, misses included
  // Before the executables are indexed a path is named by its component and asked again.
  FakeAppLookup pending;
  pending.executables_known = false;
  AppIdentityResolver early(&pending);
  EXPECT_EQ(early.DisplayName("/usr/bin/mailer"), "mailer");
  // The entry appears only now; had the earlier fallback name been kept, the last check would
  // still see "mailer".
  pending.executables["/usr/bin/mailer"] = AppInfo{"mailer", "Mailer", "", ""};
  pending.executables_known = true;
  EXPECT_EQ(early.DisplayName("/usr/bin/mailer"), "Mailer");
}

TEST(LaunchAtLogin, AutostartEntryWrittenAndRemoved) {
  TempDir dir;
  boost::asio::io_context io;
  Logs logs;
  const std::string path = dir / "autostart/net.corvane.Corvane.desktop";
  AutostartLaunchAtLogin service(path, "/opt/Corvane App/corvane", logs.log.For("LaunchAtLogin"));
  EXPECT_FALSE(service.IsEnabled());
  std::vector<base::Error> results;
  // SetEnabled is a coroutine, so the task is started and io run until idle; by the time run
  // returns, its result is in results and the file is in its final state.
  auto run = [&](bool v) {
    MainTask::Start(io.get_executor(), [&, v]() -> boost::asio::awaitable<void> {
      results.push_back(co_await service.SetEnabled(v));
    });
    RunUntilIdle(io);
  };
  run(true);
  EXPECT_TRUE(service.IsEnabled());
  // The program path has a space, so it must be quoted in Exec, with the --login-item argument
  // outside the quotes.
  EXPECT_NE(Slurp(path).find("Exec=\"/opt/Corvane App/corvane\" --login-item\n"),
            std::string::npos);
  run(false);
  EXPECT_FALSE(service.IsEnabled());
  run(false);  // removing what is not there succeeds
  ASSERT_EQ(results.size(), 3u);
  // An error that tests false means success, so all three calls, including the repeated removal,
  // must have worked.
  for (const auto& r : results) EXPECT_FALSE(r);
  EXPECT_NE(logs.lines[0].find("msg=launch_at_login.applied enabled=true status=enabled"),
            std::string::npos);
  EXPECT_NE(logs.lines[1].find("msg=launch_at_login.applied enabled=false"), std::string::npos);

  // A folder that cannot be made: the error is logged and returned.
  std::ofstream(dir / "file") << "x";
  // A plain file sits where the path needs a folder, so creating file/autostart fails whatever the
  // user's rights.
  AutostartLaunchAtLogin broken(dir / "file/autostart/x.desktop", "/bin/corvane",
                                logs.log.For("LaunchAtLogin"));
  // Turns the working service on once more, then clears results so that the only one left to check
  // is from the broken service.
  run(true);
  results.clear();
  MainTask::Start(io.get_executor(), [&]() -> boost::asio::awaitable<void> {
    results.push_back(co_await broken.SetEnabled(true));
  });
  RunUntilIdle(io);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]);
  EXPECT_NE(logs.lines.back().find("msg=launch_at_login.register_failed enabled=true err="),
            std::string::npos);
}

TEST(LaunchAtLogin, ExecQuotingOfOddPaths) {
  // An ordinary path is written bare, without quotes.
  EXPECT_NE(AutostartLaunchAtLogin::EntryText("/usr/bin/corvane")
                .find("Exec=/usr/bin/corvane --login-item"),
            std::string::npos);
  // A percent sign starts a field code in Exec, so it is doubled; inside the quotes a dollar sign
  // and a quote each get a backslash. Thus 100% becomes 100%% and $x"y becomes \$x\"y.
  EXPECT_NE(AutostartLaunchAtLogin::EntryText("/a/100%/$x\"y")
                .find(R"(Exec="/a/100%%/\$x\"y" --login-item)"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::app
