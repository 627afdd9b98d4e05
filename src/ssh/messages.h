#pragma once
// The SSH protocol messages and the standard request payloads: their numbers, their fields
// and their wire form. Every Parse takes a whole payload (message number first, for messages)
// and fails on a short field or on bytes left over; views in the result point into the input.
//
//   ChannelOpen open;
//   if (!ChannelOpen::Parse(payload, open)) return protocol error;
//   Send(ChannelOpenConfirm{open.sender, id, window, max_packet}.Marshal());

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::ssh {

namespace msg {
inline constexpr std::uint8_t kDisconnect = 1;
inline constexpr std::uint8_t kIgnore = 2;
inline constexpr std::uint8_t kUnimplemented = 3;
inline constexpr std::uint8_t kDebug = 4;
inline constexpr std::uint8_t kServiceRequest = 5;
inline constexpr std::uint8_t kServiceAccept = 6;
inline constexpr std::uint8_t kExtInfo = 7;
inline constexpr std::uint8_t kKexInit = 20;
inline constexpr std::uint8_t kNewKeys = 21;
inline constexpr std::uint8_t kKexECDHInit = 30;
inline constexpr std::uint8_t kKexECDHReply = 31;
inline constexpr std::uint8_t kUserauthRequest = 50;
inline constexpr std::uint8_t kUserauthFailure = 51;
inline constexpr std::uint8_t kUserauthSuccess = 52;
inline constexpr std::uint8_t kUserauthBanner = 53;
inline constexpr std::uint8_t kUserauthPKOK = 60;
inline constexpr std::uint8_t kGlobalRequest = 80;
inline constexpr std::uint8_t kRequestSuccess = 81;
inline constexpr std::uint8_t kRequestFailure = 82;
inline constexpr std::uint8_t kChannelOpen = 90;
inline constexpr std::uint8_t kChannelOpenConfirm = 91;
inline constexpr std::uint8_t kChannelOpenFailure = 92;
inline constexpr std::uint8_t kChannelWindowAdjust = 93;
inline constexpr std::uint8_t kChannelData = 94;
inline constexpr std::uint8_t kChannelExtendedData = 95;
inline constexpr std::uint8_t kChannelEOF = 96;
inline constexpr std::uint8_t kChannelClose = 97;
inline constexpr std::uint8_t kChannelRequest = 98;
inline constexpr std::uint8_t kChannelSuccess = 99;
inline constexpr std::uint8_t kChannelFailure = 100;
}  // namespace msg

// Disconnect reason codes.
namespace disconnect {
inline constexpr std::uint32_t kProtocolError = 2;
inline constexpr std::uint32_t kKeyExchangeFailed = 3;
inline constexpr std::uint32_t kMACError = 5;
inline constexpr std::uint32_t kServiceNotAvailable = 7;
inline constexpr std::uint32_t kHostKeyNotVerifiable = 9;
inline constexpr std::uint32_t kConnectionLost = 10;
inline constexpr std::uint32_t kByApplication = 11;
inline constexpr std::uint32_t kTooManyConnections = 12;
inline constexpr std::uint32_t kNoMoreAuthMethods = 14;
}  // namespace disconnect

// Channel-open failure reason codes.
namespace openfail {
inline constexpr std::uint32_t kAdministrativelyProhibited = 1;
inline constexpr std::uint32_t kConnectFailed = 2;
inline constexpr std::uint32_t kUnknownChannelType = 3;
inline constexpr std::uint32_t kResourceShortage = 4;
}  // namespace openfail

// The message number of a payload, 0 for an empty one.
inline std::uint8_t MessageType(std::string_view payload) {
  return payload.empty() ? 0 : static_cast<std::uint8_t>(payload[0]);
}

// A name-list: comma-separated, no empty names; false when malformed.
bool ParseNameList(std::string_view text, std::vector<std::string>& out);
std::string JoinNameList(const std::vector<std::string>& names);

struct KexInit {
  std::string cookie;  // 16 bytes
  std::vector<std::string> kex, host_key, cipher_c2s, cipher_s2c, mac_c2s, mac_s2c, comp_c2s,
      comp_s2c, lang_c2s, lang_s2c;
  bool first_kex_follows = false;
  std::uint32_t reserved = 0;
  static bool Parse(std::string_view p, KexInit& out);
  std::string Marshal() const;
};

struct Disconnect {
  std::uint32_t reason = 0;
  std::string_view description, language;
  static bool Parse(std::string_view p, Disconnect& out);
  std::string Marshal() const;
};

struct ServiceRequest {
  std::string_view name;
  static bool Parse(std::string_view p, ServiceRequest& out);
  std::string Marshal() const;
};

struct ServiceAccept {
  std::string_view name;
  static bool Parse(std::string_view p, ServiceAccept& out);
  std::string Marshal() const;
};

struct ExtInfo {
  std::vector<std::pair<std::string_view, std::string_view>> extensions;
  static bool Parse(std::string_view p, ExtInfo& out);
  std::string Marshal() const;
};

struct KexECDHInit {
  std::string_view client_public;
  static bool Parse(std::string_view p, KexECDHInit& out);
  std::string Marshal() const;
};

struct KexECDHReply {
  std::string_view host_key, server_public, signature;
  static bool Parse(std::string_view p, KexECDHReply& out);
  std::string Marshal() const;
};

struct UserauthRequest {
  std::string_view user, service, method;
  std::string_view rest;  // the method's own fields
  static bool Parse(std::string_view p, UserauthRequest& out);
  std::string Marshal() const;
};

// The fields of a "publickey" user-authentication request.
struct PublickeyAuth {
  bool has_signature = false;
  std::string_view algorithm, key, signature;
  static bool Parse(std::string_view rest, PublickeyAuth& out);
};

struct UserauthFailure {
  std::vector<std::string> methods;
  bool partial = false;
  static bool Parse(std::string_view p, UserauthFailure& out);
  std::string Marshal() const;
};

struct UserauthBanner {
  std::string_view message, language;
  static bool Parse(std::string_view p, UserauthBanner& out);
  std::string Marshal() const;
};

struct GlobalRequest {
  std::string_view type;
  bool want_reply = false;
  std::string_view payload;
  static bool Parse(std::string_view p, GlobalRequest& out);
  std::string Marshal() const;
};

// SSH_MSG_REQUEST_SUCCESS with its request-specific data.
struct RequestSuccess {
  std::string_view payload;
  static bool Parse(std::string_view p, RequestSuccess& out);
  std::string Marshal() const;
};

struct ChannelOpen {
  std::string_view type;
  std::uint32_t sender = 0, window = 0, max_packet = 0;
  std::string_view extra;
  static bool Parse(std::string_view p, ChannelOpen& out);
  std::string Marshal() const;
};

struct ChannelOpenConfirm {
  std::uint32_t recipient = 0, sender = 0, window = 0, max_packet = 0;
  std::string_view extra;
  static bool Parse(std::string_view p, ChannelOpenConfirm& out);
  std::string Marshal() const;
};

struct ChannelOpenFailure {
  std::uint32_t recipient = 0, reason = 0;
  std::string_view message, language;
  static bool Parse(std::string_view p, ChannelOpenFailure& out);
  std::string Marshal() const;
};

struct ChannelWindowAdjust {
  std::uint32_t recipient = 0, bytes = 0;
  static bool Parse(std::string_view p, ChannelWindowAdjust& out);
  std::string Marshal() const;
};

// Data (extended when data_type is not 0; standard error is 1).
struct ChannelData {
  std::uint32_t recipient = 0;
  std::uint32_t data_type = 0;
  bool extended = false;
  std::string_view data;
  static bool Parse(std::string_view p, ChannelData& out);
  // The message header without the data bytes (for writing the data after it).
  std::string MarshalHeader() const;
};

// EOF, close, success and failure: one recipient field.
struct ChannelSignal {
  std::uint8_t type = 0;
  std::uint32_t recipient = 0;
  static bool Parse(std::string_view p, ChannelSignal& out);
  std::string Marshal() const;
};

struct ChannelRequest {
  std::uint32_t recipient = 0;
  std::string_view type;
  bool want_reply = false;
  std::string_view payload;
  static bool Parse(std::string_view p, ChannelRequest& out);
  std::string Marshal() const;
};

// ---- request payloads (no message number) ----

struct PtyRequest {
  std::string_view term;
  std::uint32_t cols = 0, rows = 0, width = 0, height = 0;
  std::string_view modes;
  static bool Parse(std::string_view p, PtyRequest& out);
  std::string Marshal() const;
};

struct WindowChange {
  std::uint32_t cols = 0, rows = 0, width = 0, height = 0;
  static bool Parse(std::string_view p, WindowChange& out);
  std::string Marshal() const;
};

// "exec" (the command), "subsystem" (the name): one string.
struct StringRequest {
  std::string_view value;
  static bool Parse(std::string_view p, StringRequest& out);
  std::string Marshal() const;
};

struct EnvRequest {
  std::string_view name, value;
  static bool Parse(std::string_view p, EnvRequest& out);
  std::string Marshal() const;
};

struct ExitStatus {
  std::uint32_t status = 0;
  static bool Parse(std::string_view p, ExitStatus& out);
  std::string Marshal() const;
};

struct ExitSignal {
  std::string_view signal;
  bool core_dumped = false;
  std::string_view message, language;
  static bool Parse(std::string_view p, ExitSignal& out);
  std::string Marshal() const;
};

// The extra data of "direct-tcpip" and "forwarded-tcpip" channel opens.
struct TCPIPChannel {
  std::string_view host;
  std::uint32_t port = 0;
  std::string_view origin_host;
  std::uint32_t origin_port = 0;
  static bool Parse(std::string_view p, TCPIPChannel& out);
  std::string Marshal() const;
};

// "tcpip-forward" and "cancel-tcpip-forward".
struct TCPIPForward {
  std::string_view address;
  std::uint32_t port = 0;
  static bool Parse(std::string_view p, TCPIPForward& out);
  std::string Marshal() const;
};

}  // namespace corvane::ssh
