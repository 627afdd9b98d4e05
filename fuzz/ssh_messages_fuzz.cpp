// The SSH message and request parsers on payloads from either peer, and the gateway's own
// readings of them (channel destinations, file-transfer commands): nothing crashes, and what
// parses writes back to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pam/ssh_session.h"
#include "ssh/messages.h"

using namespace corvane;

namespace {

// Gives the whole input, with no selector byte, to the message parsers one after another, so a
// seed needs no header and the order of the calls does not matter. Many types go through
// RoundTrip, others are parsed for crashes alone, and channel data is rebuilt from its header. The
// gateway's helpers then read the same bytes as a destination, a command or text to cut.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Parse, and when it parses, marshal back to the input.
template <class T>
void RoundTrip(std::string_view in) {
  T v;
  // A rejected input passes; an accepted one must marshal byte for byte, so a parser that silently
  // dropped trailing bytes would abort here.
  if (T::Parse(in, v)) Check(v.Marshal() == in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  RoundTrip<ssh::ServiceRequest>(in);
  RoundTrip<ssh::ServiceAccept>(in);
  RoundTrip<ssh::KexECDHInit>(in);
  RoundTrip<ssh::KexECDHReply>(in);
  RoundTrip<ssh::ChannelOpen>(in);
  RoundTrip<ssh::ChannelOpenConfirm>(in);
  RoundTrip<ssh::ChannelWindowAdjust>(in);
  RoundTrip<ssh::ChannelSignal>(in);
  RoundTrip<ssh::RequestSuccess>(in);
  RoundTrip<ssh::ExtInfo>(in);
  RoundTrip<ssh::UserauthBanner>(in);
  RoundTrip<ssh::PtyRequest>(in);
  RoundTrip<ssh::WindowChange>(in);
  RoundTrip<ssh::StringRequest>(in);
  RoundTrip<ssh::EnvRequest>(in);
  RoundTrip<ssh::ExitStatus>(in);
  RoundTrip<ssh::TCPIPChannel>(in);
  RoundTrip<ssh::TCPIPForward>(in);

  // The types from here to ChannelData are not written back, so nothing is checked about how they
  // would marshal.
  ssh::Disconnect disc;
  (void)ssh::Disconnect::Parse(in, disc);
  ssh::ChannelOpenFailure fail;
  (void)ssh::ChannelOpenFailure::Parse(in, fail);
  ssh::UserauthRequest auth;
  // The public key reader gets rest, not the whole input, so it runs only once the outer request
  // has parsed.
  if (ssh::UserauthRequest::Parse(in, auth)) {
    ssh::PublickeyAuth pk;
    (void)ssh::PublickeyAuth::Parse(auth.rest, pk);
  }
  ssh::UserauthFailure uf;
  (void)ssh::UserauthFailure::Parse(in, uf);
  ssh::GlobalRequest gr;
  (void)ssh::GlobalRequest::Parse(in, gr);
  ssh::ChannelRequest cr;
  (void)ssh::ChannelRequest::Parse(in, cr);
  ssh::ExitSignal sig;
  (void)ssh::ExitSignal::Parse(in, sig);
  ssh::ChannelData cd;
  // Only the header is marshalled; the data is appended as it stands to compare with the whole
  // input.
  if (ssh::ChannelData::Parse(in, cd)) Check(cd.MarshalHeader() + std::string(cd.data) == in);

  const std::string dest = pam::ForwardDestination("direct-tcpip", in);
  ssh::TCPIPChannel tc;
  // Both sides are booleans, so != demands that exactly one holds: a destination comes back just
  // when the payload parses as a TCPIPChannel.
  Check(dest.empty() != ssh::TCPIPChannel::Parse(in, tc));
  (void)pam::IsFileTransfer(in);
  (void)pam::IsSFTPServer(in);
  const std::string cut = pam::CutText(in, 64);
  // The result may pass the limit of 64 by three bytes, so 67 is the longest allowed.
  Check(cut.size() <= 64 + 3);
  return 0;
}

// Some seeds are whole messages and some bare inner payloads, since ForwardDestination and the
// request parsers read the inner form directly.
std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  auto bytes = [](std::string s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  return {
      bytes(ssh::ChannelOpen{"direct-tcpip", 1, 2097152, 32768,
                             ssh::TCPIPChannel{"db", 5432, "127.0.0.1", 4000}.Marshal()}
                .Marshal()),
      bytes(ssh::ChannelRequest{7, "pty-req", true,
                                ssh::PtyRequest{"xterm", 80, 24, 0, 0, "\x00"}.Marshal()}
                .Marshal()),
      bytes(ssh::TCPIPChannel{"fd00::1", 22, "::1", 2}.Marshal()),
      bytes(
          ssh::GlobalRequest{"tcpip-forward", true, ssh::TCPIPForward{"", 0}.Marshal()}.Marshal()),
      bytes(ssh::ExitSignal{"TERM", true, "gone", ""}.Marshal()),
      bytes("scp -t /tmp"),
      bytes(ssh::UserauthRequest{"alice", "ssh-connection", "none", ""}.Marshal()),
  };
}
