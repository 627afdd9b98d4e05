// The SFTP transfer watch: packets built by hand, fed in pieces, and the notes they give.

#include "pam/sftp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::pam {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Wire pieces of one SFTP packet.
struct Pkt {
  // The packet from its type byte on, without the length; Framed adds that. The builders return
  // the packet itself so that fields can be chained in wire order.
  std::string b;
  Pkt& U8(std::uint8_t v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  Pkt& U32(std::uint32_t v) {
    // Highest byte first, as SFTP requires: 1 becomes 00 00 00 01.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
    return *this;
  }
  Pkt& U64(std::uint64_t v) {
    return U32(static_cast<std::uint32_t>(v >> 32)).U32(static_cast<std::uint32_t>(v));
  }
  Pkt& Str(std::string_view s) {
    U32(static_cast<std::uint32_t>(s.size()));
    b.append(s);
    return *this;
  }
  // With its length in front.
  std::string Framed() const {
    Pkt p;
    p.U32(static_cast<std::uint32_t>(b.size()));
    return p.b + b;
  }
};

class Tap {
 public:
  Tap() {
    // The callback holds this, so a Tap must not be copied or moved. Each note is copied because
    // it arrives as a view.
    tap.SetNote([this](std::string_view n) { notes.emplace_back(n); });
  }
  base::Error Client(const Pkt& p) { return Feed(0, p.Framed()); }
  base::Error Server(const Pkt& p) { return Feed(1, p.Framed()); }
  // Direction 0 is client to server and 1 is server to client.
  base::Error Feed(int dir, std::string_view bytes) {
    return tap.Feed(dir, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  // The handshake, INIT and VERSION for protocol 3. It has to come first, since a stream that
  // begins with any other packet is refused.
  void Start() {
    ASSERT_FALSE(Client(Pkt().U8(1).U32(3)));
    ASSERT_FALSE(Server(Pkt().U8(2).U32(3)));
  }
  // OPEN (or OPENDIR) of path answered with handle.
  void Open(std::uint32_t id, std::string_view path, std::string_view handle, bool dir = false) {
    // The open flags are 1 for every file, even those written later, so the wording of a note
    // comes from the bytes moved and not from the flags.
    ASSERT_FALSE(Client(Pkt().U8(dir ? 11 : 3).U32(id).Str(path).U32(1).U32(0)));
    // The handle is known only from this answer, matched to its request by id.
    ASSERT_FALSE(Server(Pkt().U8(102).U32(id).Str(handle)));
  }
  SFTPTap tap;
  std::vector<std::string> notes;
};

Pkt Status(std::uint32_t id, std::uint32_t code, std::string_view msg) {
  // The last, empty string is the language tag that ends a STATUS packet.
  return Pkt().U8(101).U32(id).U32(code).Str(msg).Str("");
}

TEST(SFTPTap, DownloadInChunksGivesOneNoteWithTheSum) {
  Tap t;
  t.Start();
  t.Open(1, "/etc/motd", "h1");
  // Ids 2, 3 and 4 are answered with 2000, 3000 and 4000 bytes, 9000 in total. The sum counts the
  // data received, not the 32768 asked for, and ignores the offsets.
  for (std::uint32_t id = 2; id < 5; ++id) {
    ASSERT_FALSE(t.Client(Pkt().U8(5).U32(id).Str("h1").U64(0).U32(32768)));
    ASSERT_FALSE(t.Server(Pkt().U8(103).U32(id).Str(std::string(1000 * id, 'x'))));
  }
  ASSERT_FALSE(t.Client(Pkt().U8(5).U32(5).Str("h1").U64(9000).U32(32768)));
  ASSERT_FALSE(t.Server(Status(5, 1, "EOF")));  // end of file: no note
  // The summary is written when the client asks to close, without waiting for the server's answer.
  ASSERT_FALSE(t.Client(Pkt().U8(4).U32(6).Str("h1")));
  EXPECT_THAT(t.notes, ElementsAre("[sftp] download \"/etc/motd\", 9000 bytes"));
}

TEST(SFTPTap, UploadBothAndNeitherFormsAndNotClosed) {
  Tap t;
  t.Start();
  t.Open(1, "up", "a");
  // Written bytes count as soon as the client sends them; no status is needed.
  ASSERT_FALSE(t.Client(Pkt().U8(6).U32(2).Str("a").U64(0).Str("12345")));
  ASSERT_FALSE(t.Client(Pkt().U8(4).U32(3).Str("a")));
  t.Open(4, "both", "b");
  ASSERT_FALSE(t.Client(Pkt().U8(6).U32(5).Str("b").U64(0).Str("12")));
  ASSERT_FALSE(t.Client(Pkt().U8(5).U32(6).Str("b").U64(0).U32(10)));
  ASSERT_FALSE(t.Server(Pkt().U8(103).U32(6).Str("abc")));
  ASSERT_FALSE(t.Client(Pkt().U8(4).U32(7).Str("b")));
  t.Open(8, "none", "c");
  ASSERT_FALSE(t.Client(Pkt().U8(4).U32(9).Str("c")));
  t.Open(10, "open", "d");
  // This file is never closed, so its summary has to wait for Finish, which marks it "(not
  // closed)".
  ASSERT_FALSE(t.Client(Pkt().U8(6).U32(11).Str("d").U64(0).Str("7777777")));
  // A directory is noted when its handle arrives. That is why "list" stands before the upload of
  // "open" below, although that file was opened first.
  t.Open(12, "/srv", "e", true);
  ASSERT_FALSE(t.Client(Pkt().U8(4).U32(13).Str("e")));  // a directory: no summary
  t.tap.Finish();
  EXPECT_THAT(t.notes,
              ElementsAre("[sftp] upload \"up\", 5 bytes",
                          "[sftp] open \"both\", 3 bytes read, 2 bytes written",
                          "[sftp] open \"none\", 0 bytes read, 0 bytes written",
                          "[sftp] list \"/srv\"", "[sftp] upload \"open\", 7 bytes (not closed)"));
}

TEST(SFTPTap, ChangesAndTheirFailures) {
  Tap t;
  t.Start();
  // A change is noted when it is requested, and a failure adds a second note with the server's
  // message.
  ASSERT_FALSE(t.Client(Pkt().U8(13).U32(1).Str("gone")));
  ASSERT_FALSE(t.Server(Status(1, 2, "No such file")));
  // A refused open gives only the failure note. With an empty message the status number is shown
  // instead.
  ASSERT_FALSE(t.Client(Pkt().U8(3).U32(2).Str("secret").U32(1).U32(0)));
  ASSERT_FALSE(t.Server(Status(2, 3, "")));
  ASSERT_FALSE(t.Client(Pkt().U8(5).U32(3).Str("nohandle").U64(0).U32(1)));
  ASSERT_FALSE(t.Server(Status(3, 4, "read failed")));  // failed READ: no note
  ASSERT_FALSE(t.Client(Pkt().U8(14).U32(4).Str("d")));
  ASSERT_FALSE(t.Server(Status(4, 0, "")));
  // The requests from here on get no answer, and their notes appear all the same.
  ASSERT_FALSE(t.Client(Pkt().U8(15).U32(5).Str("d")));
  ASSERT_FALSE(t.Client(Pkt().U8(18).U32(6).Str("a").Str("b")));
  ASSERT_FALSE(t.Client(Pkt().U8(20).U32(7).Str("l1").Str("t1")));
  ASSERT_FALSE(t.Client(Pkt().U8(21).U32(8).Str("l2").Str("t2")));
  ASSERT_FALSE(t.Client(Pkt().U8(9).U32(9).Str("s")));
  // Type 10 sets attributes through a handle, so the path is known only if the tap saw that handle
  // being opened.
  ASSERT_FALSE(t.Client(Pkt().U8(10).U32(10).Str("unknown")));
  // OpenSSH's extensions are noted like the plain requests they correspond to: rename, link and
  // setstat.
  ASSERT_FALSE(t.Client(Pkt().U8(200).U32(11).Str("posix-rename@openssh.com").Str("x").Str("y")));
  ASSERT_FALSE(t.Client(Pkt().U8(200).U32(12).Str("hardlink@openssh.com").Str("x").Str("z")));
  ASSERT_FALSE(t.Client(Pkt().U8(200).U32(13).Str("lsetstat@openssh.com").Str("q")));
  // A file system query changes nothing and leaves no note, while an extension the tap doesn't
  // know is noted by name.
  ASSERT_FALSE(t.Client(Pkt().U8(200).U32(14).Str("statvfs@openssh.com").Str("/")));
  ASSERT_FALSE(t.Client(Pkt().U8(200).U32(15).Str("odd\x01")));
  // Control characters are escaped, so a file name can't start a line of its own in the log.
  ASSERT_FALSE(t.Client(Pkt().U8(13).U32(16).Str("line\nfeed")));
  // 1023 letters and a two-byte character make 1025 bytes, one over the limit. Cutting at 1024
  // would split the character, so it is dropped whole.
  ASSERT_FALSE(t.Client(Pkt().U8(13).U32(17).Str(std::string(1023, 'a') + "\xc3\xa9")));
  EXPECT_THAT(
      t.notes,
      ElementsAre("[sftp] remove \"gone\"", "[sftp] remove \"gone\" failed: \"No such file\"",
                  "[sftp] open \"secret\" failed: \"status 3\"", "[sftp] mkdir \"d\"",
                  "[sftp] rmdir \"d\"", "[sftp] rename \"a\" to \"b\"",
                  "[sftp] symlink \"l1\" \"t1\"", "[sftp] link \"l2\" \"t2\"",
                  "[sftp] setstat \"s\"", "[sftp] setstat (unknown handle)",
                  "[sftp] rename \"x\" to \"y\"", "[sftp] link \"x\" \"z\"", "[sftp] setstat \"q\"",
                  "[sftp] extension \"odd\\x01\"", "[sftp] remove \"line\\nfeed\"",
                  "[sftp] remove \"" + std::string(1023, 'a') + "…\""));
}

TEST(SFTPTap, PacketsSplitAnywhereAndJoinedInOneFeed) {
  Tap t;
  std::string all = Pkt().U8(1).U32(3).Framed() + Pkt().U8(13).U32(1).Str("a").Framed() +
                    Pkt().U8(14).U32(2).Str("b").Framed();
  // Single bytes split even the four-byte length, so the tap must keep a partial packet between
  // calls.
  for (char c : all) ASSERT_FALSE(t.Feed(0, std::string_view(&c, 1)));
  ASSERT_FALSE(
      t.Feed(0, Pkt().U8(15).U32(3).Str("c").Framed() + Pkt().U8(15).U32(4).Str("d").Framed()));
  EXPECT_THAT(t.notes, ElementsAre("[sftp] remove \"a\"", "[sftp] mkdir \"b\"",
                                   "[sftp] rmdir \"c\"", "[sftp] rmdir \"d\""));
}

TEST(SFTPTap, WhatIsNotSFTPFreezesTheTap) {
  // Each case gives what both sides send and the exact error. Two show that the length is judged
  // before the body arrives: 1048577 comes with no body at all, and the banner's first four bytes
  // "SSH-", 53 53 48 2D in hex, read as a length of 1397966893.
  struct Case {
    const char* name;
    std::string client, server;
    const char* err;
  } cases[] = {
      {"first client packet", Pkt().U8(3).U32(1).Framed(), "",
       "the stream isn't SFTP: the client began with packet type 3"},
      {"first server packet", Pkt().U8(1).U32(3).Framed(), Pkt().U8(101).U32(1).Framed(),
       "the stream isn't SFTP: the server began with packet type 101"},
      {"zero length", std::string(4, '\0'), "", "the stream isn't SFTP: a packet of 0 bytes"},
      {"too long", Pkt().U32(1048577).b, "", "the stream isn't SFTP: a packet of 1048577 bytes"},
      {"second INIT", Pkt().U8(1).U32(3).Framed() + Pkt().U8(1).U32(3).Framed(), "",
       "the stream isn't SFTP: a second INIT"},
      {"truncated", Pkt().U8(1).U32(3).Framed() + Pkt().U8(13).U32(1).U32(9).Framed(), "",
       "the stream isn't SFTP: a truncated packet"},
      {"ssh banner", "SSH-2.0-OpenSSH_9.2\r\n", "",
       "the stream isn't SFTP: a packet of 1397966893 bytes"},
  };
  for (const auto& c : cases) {
    Tap t;
    base::Error err = t.Feed(0, c.client);
    // The server's bytes are fed only if the client's passed, so err holds the first failure.
    if (!err) err = t.Feed(1, c.server);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Is(ErrNotSFTP)) << c.name;
    EXPECT_EQ(err.Message(), c.err) << c.name;
    // Frozen: the same error, and nothing more is read.
    EXPECT_EQ(t.Feed(0, Pkt().U8(13).U32(1).Str("x").Framed()).Message(), c.err) << c.name;
    EXPECT_THAT(t.notes, IsEmpty()) << c.name;
  }
}

TEST(SFTPTap, PacketOfExactlyOneMebibyteIsAccepted) {
  Tap t;
  t.Start();
  // The data fills what the other fields leave: 1 byte of type, 4 of id, 4 and 1 for the handle, 8
  // of offset and 4 of data length. That is 22 bytes, leaving 1048554. The limit doesn't count the
  // packet's own length field.
  std::string data(1048576 - 1 - 4 - 4 - 8 - 4 - 1, 'x');
  Pkt big = Pkt().U8(6).U32(1).Str("h").U64(0).Str(data);
  ASSERT_EQ(big.b.size(), 1048576u);
  EXPECT_FALSE(t.Client(big));
}

TEST(SFTPTap, LimitsOfRequestsInFlightAndHandles) {
  Tap t;
  t.Start();
  for (std::uint32_t id = 0; id < 4096; ++id)
    ASSERT_FALSE(t.Client(Pkt().U8(5).U32(id).Str("h").U64(0).U32(1)));
  // All 4096 places are taken, but an id already in use takes over its own place and needs no new
  // one.
  ASSERT_FALSE(t.Client(Pkt().U8(5).U32(7).Str("h").U64(0).U32(1)));  // same id: replaces
  base::Error err = t.Client(Pkt().U8(5).U32(4096).Str("h").U64(0).U32(1));
  EXPECT_EQ(err.Message(), "the stream isn't SFTP: more than 4096 requests in flight");

  // A fresh tap is needed, because the first one is frozen by its error.
  Tap h;
  h.Start();
  for (std::uint32_t id = 0; id < 4096; ++id) h.Open(id, "f", "h" + std::to_string(id));
  // Earlier opens were answered, so few requests are pending and this one passes. The limit on
  // handles strikes only when the server hands out number 4097.
  ASSERT_FALSE(h.Client(Pkt().U8(3).U32(5000).Str("f").U32(1).U32(0)));
  err = h.Server(Pkt().U8(102).U32(5000).Str("new"));
  EXPECT_EQ(err.Message(), "the stream isn't SFTP: more than 4096 open handles");
}

TEST(SFTPTap, UnknownResponsesAndHandlesAreNotErrors) {
  Tap t;
  t.Start();
  // Answers and handles the tap never saw are passed over in silence; an error here would freeze
  // the tap for the rest of the session.
  EXPECT_FALSE(t.Server(Status(99, 4, "whatever")));
  EXPECT_FALSE(t.Server(Pkt().U8(103).U32(98).Str("data")));
  EXPECT_FALSE(t.Client(Pkt().U8(4).U32(1).Str("nope")));
  EXPECT_FALSE(t.Client(Pkt().U8(6).U32(2).Str("nope").U64(0).Str("x")));
  EXPECT_THAT(t.notes, IsEmpty());
}

TEST(SFTPTap, QuotePathCutsAtCharacters) {
  // Quotes and backslashes are escaped so that the end of a quoted path is unambiguous; other
  // unprintable bytes become hex.
  EXPECT_EQ(QuotePath("a\"b\\c\td\x7f"), "\"a\\\"b\\\\c\\td\\x7f\"");
  EXPECT_EQ(QuotePath("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // Valid UTF-8 is kept as it is, but a byte that can't be part of it is shown in hex.
  EXPECT_EQ(QuotePath("\xff"), "\"\\xff\"");
  // The limit of 1024 bytes applies to the path itself; the quotes and the ellipsis come on top.
  EXPECT_EQ(QuotePath(std::string(1024, 'a')), "\"" + std::string(1024, 'a') + "\"");
  EXPECT_EQ(QuotePath(std::string(1025, 'a')), "\"" + std::string(1024, 'a') + "…\"");
}

}  // namespace
}  // namespace corvane::pam
