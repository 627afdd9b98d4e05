// The packet codec and the transport state machine, two transports talking to each other in
// memory.

#include "ssh/transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "ssh/cert.h"
#include "ssh/kex.h"
#include "ssh/messages.h"
#include "ssh/packet.h"
#include "ssh/tool.h"
#include "ssh/wire.h"

namespace corvane::ssh {
namespace {

using testing::RunTool;
using testing::TempDir;

std::string Bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31);
  return s;
}

std::span<std::uint8_t> Span(std::string& s) {
  return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}

// ---- packets ----

TEST(Packet, SealedPacketsOpenInOrderAndAnyChangedByteFails) {
  for (std::string_view cipher : {kCipherChaCha20Poly1305, kCipherAES256GCM}) {
    SCOPED_TRACE(cipher);
    std::size_t key_len = 0, iv_len = 0;
    ASSERT_TRUE(CipherKeySizes(cipher, key_len, iv_len));
    const std::string key = Bytes(key_len, 1), iv = Bytes(iv_len, 2);
    PacketSealer out;
    PacketOpener in;
    ASSERT_FALSE(out.SetKeys(cipher, key, iv));
    ASSERT_FALSE(in.SetKeys(cipher, key, iv));
    std::string wire;
    std::vector<std::string> sent;
    for (std::size_t n : {1, 2, 15, 16, 17, 255, 4096, 32768, 100000}) {
      sent.push_back(Bytes(n, static_cast<char>(n)));
      out.Seal(sent.back(), wire);
    }
    // Byte by byte at first: a packet is only taken whole.
    std::size_t at = 0;
    for (const auto& want : sent) {
      PacketOpener::Result r;
      std::size_t have = std::min<std::size_t>(wire.size() - at, 3);
      while (true) {
        r = in.Open(Span(wire).subspan(at, have));
        ASSERT_FALSE(r.err) << r.err.Message();
        if (r.consumed) break;
        ASSERT_GT(r.needed, have);
        have = r.needed;
      }
      EXPECT_EQ(r.payload, want);
      at += r.consumed;
    }
    EXPECT_EQ(at, wire.size());

    // A flipped bit in the body or the tag, or a replayed packet, fails authentication.
    for (std::size_t flip : {std::size_t{5}, std::size_t{20}, std::size_t{40}}) {
      PacketSealer o2;
      PacketOpener i2;
      ASSERT_FALSE(o2.SetKeys(cipher, key, iv));
      ASSERT_FALSE(i2.SetKeys(cipher, key, iv));
      std::string w;
      o2.Seal(Bytes(20, 'x'), w);
      w[flip] ^= 1;
      EXPECT_TRUE(i2.Open(Span(w)).err.Is(ErrBadMAC)) << flip;
    }
    PacketSealer o3;
    PacketOpener i3;
    ASSERT_FALSE(o3.SetKeys(cipher, key, iv));
    ASSERT_FALSE(i3.SetKeys(cipher, key, iv));
    std::string first, second;
    o3.Seal("one", first);
    o3.Seal("two", second);
    std::string again = first;
    ASSERT_TRUE(i3.Open(Span(first)).consumed);
    EXPECT_TRUE(i3.Open(Span(again)).err) << "a replayed packet must not open";
  }
}

TEST(Packet, LengthBeyondTheLimitFailsFromItsFourBytes) {
  // In clear (the first exchange) and under each cipher: the length alone decides, long
  // before 4 GiB could arrive.
  for (std::string_view cipher : {std::string_view(), kCipherChaCha20Poly1305, kCipherAES256GCM}) {
    SCOPED_TRACE(cipher);
    PacketSealer out;
    PacketOpener in;
    if (!cipher.empty()) {
      std::size_t key_len = 0, iv_len = 0;
      CipherKeySizes(cipher, key_len, iv_len);
      ASSERT_FALSE(out.SetKeys(cipher, Bytes(key_len, 3), Bytes(iv_len, 4)));
      ASSERT_FALSE(in.SetKeys(cipher, Bytes(key_len, 3), Bytes(iv_len, 4)));
    }
    std::string w;
    out.Seal("x", w);
    // The length field is in clear or a stream cipher's output: turn it into 0xffffffff.
    const std::string plain_len =
        WireWriter()
            .U32(static_cast<std::uint32_t>(w.size() - 4 - (cipher.empty() ? 0 : 16)))
            .str();
    for (int i = 0; i < 4; ++i) w[i] = static_cast<char>(w[i] ^ plain_len[i] ^ '\xff');
    auto r = in.Open(Span(w).subspan(0, 4));
    EXPECT_TRUE(r.err.Is(ErrPacketTooLarge)) << r.err.Message();
  }
}

TEST(Packet, ClearPacketsWithBadPaddingOrAlignmentFail) {
  struct Case {
    std::uint32_t len;
    std::uint8_t pad;
  };
  for (Case c : {Case{12, 3}, Case{12, 11}, Case{13, 4}, Case{4, 4}}) {
    WireWriter w;
    w.U32(c.len).U8(c.pad).Raw(std::string(c.len - 1, 'p'));
    std::string bytes = w.Take();
    PacketOpener in;
    EXPECT_TRUE(in.Open(Span(bytes)).err.Is(ErrBadPacket)) << c.len << "/" << int(c.pad);
  }
}

// ---- transports ----

struct Side {
  explicit Side(TransportConfig cfg) : t(std::move(cfg)) {}
  Transport t;
  std::vector<std::string> got;
  std::function<base::Error(const PublicKey&)> verdict = [](const PublicKey&) {
    return base::Error();
  };
  int verdicts = 0;
};

void Deliver(Side& from, Side& to, std::size_t chunk) {
  std::string& out = from.t.Output();
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t n = std::min(chunk, out.size() - at);
    auto buf = to.t.ReceiveBuffer(n);
    std::memcpy(buf.data(), out.data() + at, n);
    to.t.Commit(n);
    at += n;
  }
  from.t.ClearOutput();
}

void Drain(Side& s) {
  while (true) {
    std::string_view m;
    const auto step = s.t.Next(m);
    if (step == Transport::Step::kMessage) {
      s.got.emplace_back(m);
    } else if (step == Transport::Step::kHostKey) {
      ++s.verdicts;
      s.t.HostKeyVerdict(s.verdict(s.t.PendingHostKey()));
    } else {
      return;
    }
  }
}

// Moves bytes both ways until neither side has anything to say.
void Pump(Side& a, Side& b, std::size_t chunk = 1 << 20) {
  for (int i = 0; i < 1000; ++i) {
    if (a.t.Output().empty() && b.t.Output().empty()) return;
    Deliver(a, b, chunk);
    Deliver(b, a, chunk);
    Drain(a);
    Drain(b);
  }
  FAIL() << "the transports keep talking";
}

// Host keys of each kind, made once by ssh-keygen (Ed25519 by us), with certificates.
struct HostKeys {
  std::map<std::string, std::shared_ptr<Signer>> keys;
  std::shared_ptr<PrivateKey> ca;
  static const HostKeys& Get() {
    static HostKeys* k = [] {
      auto* h = new HostKeys;
      TempDir dir;
      h->ca = *PrivateKey::GenerateEd25519();
      h->keys["ssh-ed25519"] = *PrivateKey::GenerateEd25519();
      for (auto [name, args] : {std::pair{"ecdsa-sha2-nistp256", "-t ecdsa -b 256"},
                                std::pair{"ssh-rsa", "-t rsa -b 2048"}}) {
        const std::string path = dir / name;
        EXPECT_EQ(RunTool(std::string("ssh-keygen -q -N '' -C '' ") + args + " -f " + path).status,
                  0);
        auto key = PrivateKey::Parse(testing::ReadText(path));
        EXPECT_TRUE(key.ok());
        h->keys[name] = *key;
      }
      for (auto [name, key] : std::map(h->keys)) {
        Certificate c;
        c.key = key->Public();
        c.cert_type = kHostCert;
        c.key_id = "host";
        c.valid_before = ~std::uint64_t{0};
        EXPECT_FALSE(c.Sign(*h->ca));
        h->keys[name + std::string(kCertSuffix)] = NewCertSigner(c, key);
      }
      return h;
    }();
    return *k;
  }
};

TransportConfig ServerConfig(std::shared_ptr<Signer> key) {
  TransportConfig c;
  c.server = true;
  c.host_keys = {std::move(key)};
  return c;
}

TEST(Transport, HandshakeWithEveryCipherAndHostKeyAlgorithm) {
  const auto& keys = HostKeys::Get();
  struct Case {
    std::string key;
    std::string algorithm;
  };
  std::vector<Case> cases;
  for (const auto& [name, key] : keys.keys) {
    for (const auto& alg : HostKeyAlgorithmsFor(key->Public())) cases.push_back({name, alg});
  }
  ASSERT_EQ(cases.size(), 8u);
  for (const auto& c : cases) {
    for (const auto& cipher : DefaultCiphers()) {
      SCOPED_TRACE(c.algorithm + " " + cipher);
      Side server(ServerConfig(keys.keys.at(c.key)));
      TransportConfig cc;
      cc.ciphers = {cipher};
      cc.host_key_algorithms = {c.algorithm};
      Side client(cc);
      PublicKey seen;
      client.verdict = [&](const PublicKey& k) {
        seen = k;
        return base::Error();
      };
      client.t.Send("\x05hello from the client");  // held until the keys are there
      Pump(client, server, 7);
      ASSERT_FALSE(client.t.Failed()) << client.t.error().Message();
      ASSERT_FALSE(server.t.Failed()) << server.t.error().Message();
      EXPECT_TRUE(client.t.Established());
      EXPECT_TRUE(server.t.Established());
      EXPECT_TRUE(client.t.Strict());
      EXPECT_EQ(client.t.negotiated().host_key, c.algorithm);
      EXPECT_EQ(server.t.negotiated().cipher_s2c, cipher);
      EXPECT_EQ(client.t.SessionId(), server.t.SessionId());
      EXPECT_EQ(seen, keys.keys.at(c.key)->Public());
      EXPECT_EQ(client.verdicts, 1);
      ASSERT_EQ(server.got, std::vector<std::string>{"\x05hello from the client"});
      const std::string big = "\x5e" + Bytes(200000, 9);
      server.t.Send(big);
      Pump(client, server, 65536);
      ASSERT_EQ(client.got.size(), 1u);
      EXPECT_EQ(client.got[0], big);
      EXPECT_EQ(client.t.ServerSigAlgs().size(), 6u);
    }
  }
}

TEST(Transport, RekeysByBytesInBothDirectionsWithoutLosingMessages) {
  Side server(ServerConfig(HostKeys::Get().keys.at("ssh-ed25519")));
  TransportConfig cc;
  cc.rekey_bytes = 64 * 1024;
  Side client(cc);
  Pump(client, server);
  std::vector<std::string> to_server, to_client;
  for (int i = 0; i < 64; ++i) {
    to_server.push_back("\x5e" + Bytes(16 * 1024 + i, static_cast<char>(i)));
    to_client.push_back("\x5e" + Bytes(8 * 1024 + i, static_cast<char>(i + 1)));
    client.t.Send(to_server.back());
    server.t.Send(to_client.back());
    if (i % 3 == 0) Pump(client, server, 1000);
  }
  Pump(client, server);
  ASSERT_FALSE(client.t.Failed()) << client.t.error().Message();
  ASSERT_FALSE(server.t.Failed()) << server.t.error().Message();
  EXPECT_GE(client.t.Exchanges(), 10);
  EXPECT_EQ(client.t.Exchanges(), server.t.Exchanges());
  EXPECT_EQ(server.got, to_server);
  EXPECT_EQ(client.got, to_client);
}

TEST(Transport, RekeysAfterTheIntervalOnItsClock) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  TransportConfig cc;
  cc.now = [now] { return *now; };
  Side server(ServerConfig(HostKeys::Get().keys.at("ssh-ed25519")));
  Side client(cc);
  Pump(client, server);
  ASSERT_EQ(client.t.Exchanges(), 1);
  client.t.Send("\x5e one");
  Pump(client, server);
  EXPECT_EQ(client.t.Exchanges(), 1);
  *now += std::chrono::minutes(61);
  client.t.Send("\x5e two");
  Pump(client, server);
  EXPECT_EQ(client.t.Exchanges(), 2);
  EXPECT_EQ(server.t.Exchanges(), 2);
  EXPECT_EQ(server.got, (std::vector<std::string>{"\x5e one", "\x5e two"}));
}

TEST(Transport, RefusedHostKeyEndsTheHandshakeWithTheVerdict) {
  const base::Error refused = base::Error::New("not this key");
  Side server(ServerConfig(HostKeys::Get().keys.at("ssh-ed25519")));
  Side client(TransportConfig{});
  client.verdict = [&](const PublicKey&) { return refused; };
  client.t.Send("\x05secret");
  Pump(client, server);
  ASSERT_TRUE(client.t.Failed());
  EXPECT_TRUE(client.t.error().Is(refused)) << client.t.error().Message();
  ASSERT_TRUE(server.t.Failed());
  const auto* d = server.t.error().As<PeerDisconnect>();
  ASSERT_NE(d, nullptr) << server.t.error().Message();
  EXPECT_EQ(d->reason, disconnect::kHostKeyNotVerifiable);
  EXPECT_TRUE(server.got.empty()) << "nothing is sent under keys the client refused";
}

// A client's KEXINIT.
KexInit RawKexInit(bool strict, std::string c2s = std::string(kCipherChaCha20Poly1305),
                   std::string s2c = std::string(kCipherChaCha20Poly1305)) {
  KexInit k;
  k.cookie = std::string(16, 'c');
  k.kex = {"curve25519-sha256", std::string(kExtInfoClient)};
  if (strict) k.kex.emplace_back(kKexStrictClient);
  k.host_key = {"ssh-ed25519"};
  k.cipher_c2s = {std::move(c2s)};
  k.cipher_s2c = {std::move(s2c)};
  k.mac_c2s = k.mac_s2c = {"hmac-sha2-256"};
  k.comp_c2s = k.comp_s2c = {"none"};
  return k;
}

// The raw start of a client: its version line and KEXINIT in clear, perhaps after another
// packet.
std::string RawClientStart(bool strict, bool ignore_first) {
  std::string wire = "SSH-2.0-Raw\r\n";
  PacketSealer clear;
  if (ignore_first) clear.Seal(WireWriter().U8(msg::kIgnore).String("x").str(), wire);
  clear.Seal(RawKexInit(strict).Marshal(), wire);
  return wire;
}

void Feed(Transport& t, std::string_view bytes) {
  auto buf = t.ReceiveBuffer(bytes.size());
  std::memcpy(buf.data(), bytes.data(), bytes.size());
  t.Commit(bytes.size());
}

// Works through what was fed: the messages handed up, and the step that ended it.
std::vector<std::string> NextAll(Transport& t, Transport::Step& last) {
  std::vector<std::string> got;
  std::string_view m;
  while ((last = t.Next(m)) == Transport::Step::kMessage) got.emplace_back(m);
  return got;
}

// The message numbers of packets in clear after a version line.
std::vector<int> ClearTypes(std::string wire) {
  std::vector<int> types;
  std::size_t at = wire.find("\r\n") + 2;
  PacketOpener in;
  while (at < wire.size()) {
    auto r = in.Open(Span(wire).subspan(at));
    if (r.err || r.consumed == 0) break;
    types.push_back(MessageType(r.payload));
    at += r.consumed;
  }
  return types;
}

TEST(Transport, StrictKeyExchangeRefusesAnythingBeforeKexinit) {
  struct Case {
    bool strict, ignore_first, fails;
  };
  for (Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.strict << c.ignore_first);
    Transport server(ServerConfig(HostKeys::Get().keys.at("ssh-ed25519")));
    const std::string raw = RawClientStart(c.strict, c.ignore_first);
    auto buf = server.ReceiveBuffer(raw.size());
    std::memcpy(buf.data(), raw.data(), raw.size());
    server.Commit(raw.size());
    std::string_view m;
    const auto step = server.Next(m);
    EXPECT_EQ(step == Transport::Step::kFailed, c.fails) << server.error().Message();
    if (!c.fails) {
      EXPECT_EQ(server.Strict(), c.strict);
    }
  }
}

TEST(Transport, OversizedOrMalformedInputFailsTheConnection) {
  struct Case {
    std::string name;
    std::string input;
    std::string error;
  };
  std::vector<Case> cases = {
      {"4 GiB length", "SSH-2.0-x\r\n\xff\xff\xff\xff", "exceeds the limit"},
      {"endless version line", "SSH-2.0-" + std::string(300, 'a'), "version line too long"},
      {"protocol 1", "SSH-1.5-old\r\n", "unsupported protocol version"},
      {"a line before the version", "hello\r\nSSH-2.0-x\r\n", "invalid version line"},
      {"service request before keys",
       "SSH-2.0-x\r\n" +
           [] {
             std::string w;
             PacketSealer clear;
             clear.Seal(ServiceRequest{"ssh-userauth"}.Marshal(), w);
             return w;
           }(),
       "during the key exchange"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transport server(ServerConfig(HostKeys::Get().keys.at("ssh-ed25519")));
    server.ClearOutput();
    auto buf = server.ReceiveBuffer(c.input.size());
    std::memcpy(buf.data(), c.input.data(), c.input.size());
    server.Commit(c.input.size());
    std::string_view m;
    EXPECT_EQ(server.Next(m), Transport::Step::kFailed);
    EXPECT_NE(server.error().Message().find(c.error), std::string::npos)
        << server.error().Message();
    // The peer is told why.
    EXPECT_NE(server.Output().find(c.error), std::string::npos);
  }
}

TEST(Transport, MessagesNotUnderstoodAreAnsweredOnlyUnderKeysAndOnlySoOften) {
  // In clear: never answered (an unread flood of them would pile up answers), and past the
  // cap the peer is cut off.
  {
    Transport server(ServerConfig(HostKeys::Get().keys.at("ssh-ed25519")));
    server.ClearOutput();
    std::string wire = "SSH-2.0-Raw\r\n";
    PacketSealer clear;
    for (int i = 0; i < kMaxUnimplemented; ++i) clear.Seal("\x08xyz", wire);
    Feed(server, wire);
    Transport::Step last;
    EXPECT_TRUE(NextAll(server, last).empty());
    EXPECT_EQ(last, Transport::Step::kNeedMore) << server.error().Message();
    EXPECT_EQ(server.OutputSize(), 0u);
    wire.clear();
    clear.Seal("\x1d", wire);
    Feed(server, wire);
    NextAll(server, last);
    EXPECT_EQ(last, Transport::Step::kFailed);
    EXPECT_NE(server.error().Message().find("too many messages not understood"), std::string::npos)
        << server.error().Message();
  }

  // Under keys: one answer each, as many as the cap, then the peer is disconnected.
  Side server(ServerConfig(HostKeys::Get().keys.at("ssh-ed25519")));
  Side client(TransportConfig{});
  Pump(client, server);
  ASSERT_TRUE(server.t.Established());
  client.t.Send("\x08");
  Deliver(client, server, 1 << 20);
  Drain(server);
  const std::size_t one = server.t.OutputSize();
  EXPECT_GT(one, 0u);
  Deliver(server, client, 1 << 20);
  for (int i = 1; i < kMaxUnimplemented; ++i) client.t.Send(i % 2 ? "\x0c" : "\x16");
  Deliver(client, server, 1 << 20);
  Drain(server);
  ASSERT_FALSE(server.t.Failed()) << server.t.error().Message();
  EXPECT_EQ(server.t.OutputSize(), one * (kMaxUnimplemented - 1));
  Deliver(server, client, 1 << 20);
  Drain(client);
  ASSERT_FALSE(client.t.Failed()) << client.t.error().Message();
  client.t.Send("\x13");
  Pump(client, server);
  ASSERT_TRUE(server.t.Failed());
  ASSERT_TRUE(client.t.Failed());
  const auto* d = client.t.error().As<PeerDisconnect>();
  ASSERT_NE(d, nullptr) << client.t.error().Message();
  EXPECT_EQ(d->reason, disconnect::kProtocolError);
  EXPECT_NE(d->description.find("not understood"), std::string::npos) << d->description;
}

TEST(Transport, KeysThatCannotBeInstalledEndTheConnection) {
  // The server offers a cipher it has no implementation of; a raw client picks it for one
  // direction, finishes the exchange, and goes on in clear.
  const std::string chacha(kCipherChaCha20Poly1305), unknown = "aes128-ctr";
  struct Case {
    std::string name, c2s, s2c;
  };
  for (const Case& c : {Case{"outgoing", chacha, unknown}, Case{"incoming", unknown, chacha}}) {
    SCOPED_TRACE(c.name);
    TransportConfig sc = ServerConfig(HostKeys::Get().keys.at("ssh-ed25519"));
    sc.ciphers = {chacha, unknown};
    Transport server(sc);
    std::string wire = "SSH-2.0-Raw\r\n";
    PacketSealer clear;
    clear.Seal(RawKexInit(true, c.c2s, c.s2c).Marshal(), wire);
    const Curve25519 mine = Curve25519::Generate();
    KexECDHInit init;
    const std::string pub(reinterpret_cast<const char*>(mine.public_key.data()), 32);
    init.client_public = pub;
    clear.Seal(init.Marshal(), wire);
    clear.Seal(std::string(1, static_cast<char>(msg::kNewKeys)), wire);
    clear.Seal(ServiceRequest{"ssh-userauth"}.Marshal(), wire);
    Feed(server, wire);
    Transport::Step last;
    EXPECT_TRUE(NextAll(server, last).empty()) << "a message taken in clear after NEWKEYS";
    EXPECT_EQ(last, Transport::Step::kFailed);
    EXPECT_NE(server.error().Message().find("unsupported cipher aes128-ctr"), std::string::npos)
        << server.error().Message();
    EXPECT_FALSE(server.Established());
    if (c.name == "outgoing") {
      // Nothing follows our NEWKEYS in clear: no EXT_INFO, no DISCONNECT.
      EXPECT_EQ(ClearTypes(server.Output()),
                (std::vector<int>{msg::kKexInit, msg::kKexECDHReply, msg::kNewKeys}));
    }
  }
}

}  // namespace
}  // namespace corvane::ssh
