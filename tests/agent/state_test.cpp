/*
 * Checks how the agent's state, parked profiles and device keys are written to disk and read back,
 * including file modes, exact JSON and failure cases. Each fixture test works in its own temporary
 * folder. SaveState and LoadState handle the active state.json; ParkActiveState moves it under
 * profiles/, in a folder named by the ProfileID of its device id, and ActivateParkedState brings
 * it back. Parking therefore needs a saved state with a device id, and activating needs the id
 * that parking returned.
 */
#include "agent/state.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"

namespace corvane::agent {
namespace {

namespace fs = std::filesystem;

class StateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent-state-XXXXXX";
    // mkdtemp writes the generated name over the X characters, so tmpl has to be a writable array
    // and not a pointer to a literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits but keeps setuid, setgid and sticky, so an unexpected special bit
    // also fails the comparison.
    return st.st_mode & 07777;
  }
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted to make comparisons
    // stable.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_;
};

State Sample() {
  State s;
  s.controlplane_url = "https://cp.example";
  s.device_id = "dev-1";
  s.device_token = "tok";
  // Exactly 2025-01-01T00:00:00Z, the text expected in the saved file. Whole seconds let the value
  // compare equal after loading.
  s.token_expires_at = std::chrono::system_clock::time_point(std::chrono::seconds(1735689600));
  s.overlay_ipv4 = "100.64.0.7";
  s.private_key = std::string(43, 'A') + "=";
  s.account = "user-1";
  s.email = "a@example.com";
  return s;
}

// The missing parent folders are created with mode 0700 too, not just the last one. The file is
// compared byte for byte, so key order matters.
TEST_F(StateDir, SaveWritesPrivateFileInOrder) {
  const std::string dir = root_ + "/a/b/managed";
  ASSERT_FALSE(SaveState(dir, Sample()));
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(root_ + "/a"), 0700u);
  EXPECT_EQ(Mode(dir + "/state.json"), 0600u);
  EXPECT_EQ(*base::ReadFile(dir + "/state.json"),
            R"({"controlplane_url":"https://cp.example","device_id":"dev-1","device_token":"tok",)"
            R"("token_expires_at":"2025-01-01T00:00:00Z","overlay_ipv4":"100.64.0.7",)"
            R"("private_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","account":"user-1",)"
            R"("email":"a@example.com"})");
  auto loaded = LoadState(dir);
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->token_expires_at, Sample().token_expires_at);
  EXPECT_EQ((*loaded)->email, "a@example.com");
  // Also shows that no temporary file is left beside the result.
  EXPECT_EQ(Names(dir), std::vector<std::string>{"state.json"});
}

// A default time_point is the 1970 epoch in memory, but it is written as year 1 and read back as
// the default again.
TEST_F(StateDir, ZeroExpiryRoundTripsAsGoZeroTime) {
  State s;
  EXPECT_NE(EncodeState(s).find(R"("token_expires_at":"0001-01-01T00:00:00Z")"), std::string::npos);
  ASSERT_FALSE(SaveState(root_, s));
  EXPECT_EQ((*LoadState(root_))->token_expires_at, std::chrono::system_clock::time_point{});
}

TEST_F(StateDir, WriteFileAtomicTightensFolderAndCleansUp) {
  // mkdtemp already creates the folder as 0700, so it is loosened first; otherwise the mode check
  // below would prove nothing.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_FALSE(WriteFileAtomic(root_, "x.json", "1"));
  EXPECT_EQ(Mode(root_), 0700u);
  EXPECT_EQ(Mode(root_ + "/x.json"), 0600u);
  // A target that cannot be replaced (a folder) fails and leaves no temporary file.
  ASSERT_EQ(::mkdir((root_ + "/busy").c_str(), 0700), 0);
  // Makes busy a non-empty folder, which a file cannot be renamed over.
  ASSERT_EQ(::mkdir((root_ + "/busy/inner").c_str(), 0700), 0);
  EXPECT_TRUE(WriteFileAtomic(root_, "busy", "2"));
  EXPECT_EQ(Names(root_), (std::vector<std::string>{"busy", "x.json"}));
}

// A missing file is a success holding no state, while a file that does not parse is an error.
// Callers have to check both levels before using the state.
TEST_F(StateDir, LoadMissingAndBroken) {
  auto none = LoadState(root_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_FALSE(WriteFileAtomic(root_, "state.json", "{not json"));
  EXPECT_FALSE(LoadState(root_).ok());
  // Unknown members are ignored.
  ASSERT_FALSE(WriteFileAtomic(root_, "state.json", R"({"device_id":"d","future":[1]})"));
  EXPECT_EQ((*LoadState(root_))->device_id, "d");
}

// An id is eight lowercase hex digits, the start of the SHA-256 of the device id.
TEST(ProfileIDs, Rules) {
  EXPECT_EQ(ProfileID("dev-1"), ProfileID("dev-1"));
  EXPECT_EQ(ProfileID(""), "e3b0c442");  // SHA-256 of nothing
  EXPECT_TRUE(ValidProfileID(ProfileID("dev-1")));
  // The first two are eight characters long, so they fail on their characters and not on length.
  // The others cover upper case, seven and nine digits, empty, and a letter past f.
  for (const char* bad :
       {"../../x1", "a/b0c0d0", "ABCDEF01", "abcdef0", "abcdef012", "", "abcdefg1"}) {
    EXPECT_FALSE(ValidProfileID(bad)) << bad;
    // The id becomes part of a path, so ParkedDir rejects a bad one instead of joining it.
    auto dir = ParkedDir("/s", bad);
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().Message(), std::string("invalid profile id \"") + bad + "\"");
  }
  EXPECT_EQ(*ParkedDir("/s", "0123abcd"), "/s/profiles/0123abcd");
}

TEST_F(StateDir, ParkAndActivate) {
  auto none = ParkActiveState(root_);
  ASSERT_TRUE(none.ok());
  // Nothing to park is not an error; the empty id tells the caller so.
  EXPECT_EQ(*none, "");

  // The profile folder is named after the device id, so a state without one cannot be parked.
  State noid = Sample();
  noid.device_id.clear();
  ASSERT_FALSE(SaveState(root_, noid));
  EXPECT_EQ(ParkActiveState(root_).error().Message(), "active state has no device id");

  ASSERT_FALSE(SaveState(root_, Sample()));
  // Keeps the raw text so that parking is shown to leave the file's content unchanged.
  const std::string before = *base::ReadFile(root_ + "/state.json");
  auto id = ParkActiveState(root_);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, ProfileID("dev-1"));
  EXPECT_FALSE(fs::exists(root_ + "/state.json"));
  EXPECT_EQ(*base::ReadFile(root_ + "/profiles/" + *id + "/state.json"), before);
  EXPECT_EQ(Mode(root_ + "/profiles/" + *id), 0700u);

  // Activation replaces whatever is active: dev-2 is in place before the call and dev-1 after it.
  // The parked folder is then gone, so a second activation fails.
  State other = Sample();
  other.device_id = "dev-2";
  ASSERT_FALSE(SaveState(root_, other));
  ASSERT_FALSE(ActivateParkedState(root_, *id));
  EXPECT_EQ((*LoadState(root_))->device_id, "dev-1");
  EXPECT_FALSE(fs::exists(root_ + "/profiles/" + *id));
  EXPECT_TRUE(ActivateParkedState(root_, *id));  // nothing parked any more
}

// One real profile sits among a badly named folder, one without a state, one with broken JSON and
// a plain file. Each is skipped without failing the call, and the result is keyed by profile id.
TEST_F(StateDir, LoadParkedStatesSkipsStrangers) {
  ASSERT_FALSE(SaveState(root_, Sample()));
  const std::string id = *ParkActiveState(root_);
  const std::string profiles = root_ + "/profiles";
  fs::create_directories(profiles + "/not-an-id");
  fs::create_directories(profiles + "/0000abcd");  // valid name, no state
  fs::create_directories(profiles + "/1111abcd");
  ASSERT_FALSE(base::WriteFileAtomic(profiles + "/1111abcd/state.json", "{broken"));
  ASSERT_FALSE(base::WriteFileAtomic(profiles + "/2222abcd", "{}"));  // a file
  auto got = LoadParkedStates(root_);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(id).device_id, "dev-1");
  ASSERT_FALSE(RemoveParkedState(root_, id));
  EXPECT_TRUE(LoadParkedStates(root_)->empty());
  // A root that does not exist gives an empty result, not an error.
  EXPECT_TRUE(LoadParkedStates(root_ + "/nowhere")->empty());
}

// Keys are stored per account. Set ignores an empty account or key, and KeyFor returns an empty
// string when there is no entry.
TEST_F(StateDir, DeviceKeys) {
  auto empty = LoadDeviceKeys(root_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->keys.empty());
  DeviceKeys keys;
  keys.Set("user-1", "key1");
  keys.Set("user-2", "");  // ignored
  keys.Set("", "key3");    // ignored
  ASSERT_FALSE(keys.Save(root_));
  EXPECT_EQ(*base::ReadFile(root_ + "/device_key.json"), R"({"keys":{"user-1":"key1"}})");
  EXPECT_EQ(Mode(root_ + "/device_key.json"), 0600u);
  auto loaded = LoadDeviceKeys(root_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->KeyFor("user-1"), "key1");
  EXPECT_EQ(loaded->KeyFor("user-2"), "");
  EXPECT_EQ(loaded->KeyFor(""), "");
  loaded->Remove("user-1");
  EXPECT_EQ(loaded->KeyFor("user-1"), "");
  // A null value for keys loads as no keys, but an array is the wrong type and makes the load
  // fail.
  ASSERT_FALSE(WriteFileAtomic(root_, "device_key.json", R"({"keys":null})"));
  EXPECT_TRUE(LoadDeviceKeys(root_)->keys.empty());
  ASSERT_FALSE(WriteFileAtomic(root_, "device_key.json", R"({"keys":[]})"));
  EXPECT_FALSE(LoadDeviceKeys(root_).ok());
}

}  // namespace
}  // namespace corvane::agent
