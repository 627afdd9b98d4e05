// Decoding replies: CNAME chains in any order, loops and long chains, absurd record counts.

#include "dnsos/message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvane::dnsos {
namespace {

using Bytes = std::vector<std::uint8_t>;

void Name(Bytes& out, const std::string& dotted) {
  std::size_t start = 0;
  while (start < dotted.size()) {
    const std::size_t dot = dotted.find('.', start);
    const std::string label = dotted.substr(start, dot - start);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    start = dot + 1;
  }
  out.push_back(0);
}

void U16(Bytes& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

struct RR {
  std::string owner;
  std::uint16_t type;
  std::string target;  // CNAME
  Bytes addr;          // A
};

// A reply with id 7 to "start.test." A, with these answers in this order.
Bytes Reply(const std::vector<RR>& answers, std::size_t declared = 0) {
  Bytes out;
  U16(out, 7);
  U16(out, 0x8180);
  U16(out, 1);
  U16(out, declared ? declared : answers.size());
  U16(out, 0);
  U16(out, 0);
  Name(out, "start.test.");
  U16(out, kTypeA);
  U16(out, 1);
  for (const RR& rr : answers) {
    Name(out, rr.owner);
    U16(out, rr.type);
    U16(out, 1);
    out.insert(out.end(), {0, 0, 0, 60});
    Bytes data = rr.addr;
    if (rr.type == 5) Name(data, rr.target);
    U16(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// A chain start -> c1 -> ... -> c<links> whose last name has an address; the records listed
// last link first.
Bytes ReversedChain(int links) {
  std::vector<RR> rrs;
  rrs.push_back({"c" + std::to_string(links) + ".test.", kTypeA, "", {192, 0, 2, 1}});
  for (int i = links; i >= 1; --i)
    rrs.push_back({i == 1 ? "start.test." : "c" + std::to_string(i - 1) + ".test.",
                   5,
                   "c" + std::to_string(i) + ".test.",
                   {}});
  return Reply(rrs);
}

std::size_t Found(const Bytes& wire) {
  auto r = ParseReply(wire, 7, "start.test.", kTypeA);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? r->addrs.size() : 0;
}

TEST(ParseReply, CNAMEChainsFollowedForAFewLinks) {
  EXPECT_EQ(Found(ReversedChain(1)), 1u);
  EXPECT_EQ(Found(ReversedChain(16)), 1u);
  EXPECT_EQ(Found(ReversedChain(17)), 0u);  // past the last link followed
  // Owners in any letter case; a loop ends; an address of a name off the chain is not ours.
  EXPECT_EQ(Found(Reply({{"START.Test.", 5, "a.test.", {}},
                         {"a.test.", 5, "start.test.", {}},
                         {"A.TEST.", kTypeA, "", {192, 0, 2, 2}},
                         {"other.test.", kTypeA, "", {192, 0, 2, 3}}})),
            1u);
}

TEST(ParseReply, LongReversedChainIsQuick) {
  // Walked record by record for every name found, this took seconds; it is one pass now.
  const Bytes wire = ReversedChain(800);
  ASSERT_LT(wire.size(), 65535u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Found(wire), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(ParseReply, AbsurdAnswerCountsAreRefused) {
  std::vector<RR> many;
  for (int i = 0; i < 1100; ++i)
    many.push_back({"start.test.", kTypeA, "", {192, 0, 2, static_cast<std::uint8_t>(i)}});
  auto r = ParseReply(Reply(many), 7, "start.test.", kTypeA);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "too many answer records");
  many.resize(1024);
  EXPECT_EQ(Found(Reply(many)), 1024u);
  // A count that says more than the message holds is malformed, whatever it says.
  EXPECT_FALSE(ParseReply(Reply({}, 0xffff), 7, "start.test.", kTypeA).ok());
}

}  // namespace
}  // namespace corvane::dnsos
