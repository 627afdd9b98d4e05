/*
 * Turns SSH protocol messages into structs and back. A Parse reads its fields in wire order
 * through a WireReader, joined by short-circuit tests, so the first bad field ends it with false
 * and may leave the output half filled; use the output only after true. A message with an open
 * tail hands the unread bytes on as rest, payload or extra for a second parser, and the others
 * refuse leftover bytes. Marshal writes the same fields in the same order, so a change to one side
 * must be made to the other.
 */
#include "ssh/messages.h"

#include "ssh/wire.h"

namespace corvane::ssh {

namespace {

// Reads the message number and checks it.
bool Type(WireReader& r, std::uint8_t want) {
  // The number is consumed even on a mismatch, so a reader that failed here can't be tried again
  // as another message.
  std::uint8_t t = 0;
  return r.U8(t) && t == want;
}

// Any nonzero byte reads as true, while the Marshal methods write only 0 or 1. A flag that came in
// as 2 therefore goes out as 1, and the re-marshalled bytes differ from those received.
bool Bool(WireReader& r, bool& v) {
  std::uint8_t b = 0;
  if (!r.U8(b)) return false;
  v = b != 0;
  return true;
}

// The names are copied into strings of their own, so the list does not depend on the buffer being
// read.
bool NameList(WireReader& r, std::vector<std::string>& out) {
  std::string_view s;
  return r.String(s) && ParseNameList(s, out);
}

// Begins a message with its number and returns the writer by value, so callers can chain the
// fields onto it. The request payloads further down have no number and start from a bare
// WireWriter instead.
WireWriter Start(std::uint8_t type) {
  WireWriter w;
  w.U8(type);
  return w;
}

}  // namespace

// Splits on commas. Empty text is a valid empty list, but an empty name is not: ",a", "a,,b" and
// "a," all fail. On failure out keeps the names read before the bad one.
bool ParseNameList(std::string_view text, std::vector<std::string>& out) {
  out.clear();
  if (text.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // With a trailing comma, as in "a,", start equals the text's size here; substr allows that and
    // gives an empty name, which the next test refuses.
    const std::string_view name = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (name.empty()) return false;
    for (char c : name) {
      // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fall
      // under the first test, as positive ones under the second.
      if (c <= ' ' || c >= 0x7f) return false;
    }
    out.emplace_back(name);
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// Undoes ParseNameList: no names give empty text, which parses back to an empty list. Names are
// written as they are, so they must hold no comma.
std::string JoinNameList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out.push_back(',');
    out += n;
  }
  return out;
}

// The smallest message accepted has 62 bytes: 1 for the number, 16 for the cookie, ten empty lists
// of 4 bytes each, 1 for the flag and 4 for the reserved word.
bool KexInit::Parse(std::string_view p, KexInit& out) {
  WireReader r(p);
  // Type runs first and consumes the number, so the size test counts only what follows it. It also
  // guards the fixed 16-byte cuts below.
  if (!Type(r, msg::kKexInit) || r.Rest().size() < 16) return false;
  out.cookie = std::string(r.Rest().substr(0, 16));
  // The cookie has no length prefix, so it can't be read as a string; a new reader over the
  // remainder steps past it.
  r = WireReader(r.Rest().substr(16));
  return NameList(r, out.kex) && NameList(r, out.host_key) && NameList(r, out.cipher_c2s) &&
         NameList(r, out.cipher_s2c) && NameList(r, out.mac_c2s) && NameList(r, out.mac_s2c) &&
         NameList(r, out.comp_c2s) && NameList(r, out.comp_s2c) && NameList(r, out.lang_c2s) &&
         NameList(r, out.lang_s2c) && Bool(r, out.first_kex_follows) && r.U32(out.reserved) &&
         r.Empty();
}

std::string KexInit::Marshal() const {
  WireWriter w = Start(msg::kKexInit);
  std::string c = cookie;
  // The cookie's width is fixed on the wire. A shorter one is padded with zeros and a longer one
  // cut, since any other size would shift every list after it.
  c.resize(16, '\0');
  w.Raw(c);
  // The order of these pointers is the wire order and must match the one in KexInit::Parse. All
  // ten lists look alike, so a swap would still parse but land in the wrong fields.
  for (const auto* list : {&kex, &host_key, &cipher_c2s, &cipher_s2c, &mac_c2s, &mac_s2c, &comp_c2s,
                           &comp_s2c, &lang_c2s, &lang_s2c})
    w.String(JoinNameList(*list));
  w.U8(first_kex_follows ? 1 : 0).U32(reserved);
  return w.Take();
}

bool Disconnect::Parse(std::string_view p, Disconnect& out) {
  WireReader r(p);
  if (!Type(r, msg::kDisconnect) || !r.U32(out.reason) || !r.String(out.description)) return false;
  // Some peers leave out the language tag.
  out.language = {};
  // Reset before this return, so a reused struct does not keep an earlier message's tag. If any
  // bytes are left, they must form exactly one string.
  if (r.Empty()) return true;
  return r.String(out.language) && r.Empty();
}

// The language string is written even when empty, so the shorter form that Parse accepts is never
// produced.
std::string Disconnect::Marshal() const {
  return Start(msg::kDisconnect).U32(reason).String(description).String(language).Take();
}

bool ServiceRequest::Parse(std::string_view p, ServiceRequest& out) {
  WireReader r(p);
  return Type(r, msg::kServiceRequest) && r.String(out.name) && r.Empty();
}

std::string ServiceRequest::Marshal() const {
  return Start(msg::kServiceRequest).String(name).Take();
}

bool ServiceAccept::Parse(std::string_view p, ServiceAccept& out) {
  WireReader r(p);
  return Type(r, msg::kServiceAccept) && r.String(out.name) && r.Empty();
}

std::string ServiceAccept::Marshal() const {
  return Start(msg::kServiceAccept).String(name).Take();
}

// Extensions are kept in wire order, duplicates included. With 20 bytes left after the count, at
// most 20 / 8 = 2 are accepted, so a huge count fails before the loop starts.
bool ExtInfo::Parse(std::string_view p, ExtInfo& out) {
  WireReader r(p);
  std::uint32_t n = 0;
  if (!Type(r, msg::kExtInfo) || !r.U32(n)) return false;
  out.extensions.clear();
  // Each extension takes at least 8 bytes: a count beyond that is a lie.
  if (n > r.Rest().size() / 8) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string_view name, value;
    if (!r.String(name) || !r.String(value)) return false;
    out.extensions.emplace_back(name, value);
  }
  return r.Empty();
}

std::string ExtInfo::Marshal() const {
  WireWriter w = Start(msg::kExtInfo);
  w.U32(static_cast<std::uint32_t>(extensions.size()));
  for (const auto& [name, value] : extensions) w.String(name).String(value);
  return w.Take();
}

bool KexECDHInit::Parse(std::string_view p, KexECDHInit& out) {
  WireReader r(p);
  return Type(r, msg::kKexECDHInit) && r.String(out.client_public) && r.Empty();
}

std::string KexECDHInit::Marshal() const {
  return Start(msg::kKexECDHInit).String(client_public).Take();
}

// The three strings are taken as opaque blobs. True means only that the framing is right; decoding
// the key and checking the signature are separate steps.
bool KexECDHReply::Parse(std::string_view p, KexECDHReply& out) {
  WireReader r(p);
  return Type(r, msg::kKexECDHReply) && r.String(out.host_key) && r.String(out.server_public) &&
         r.String(out.signature) && r.Empty();
}

std::string KexECDHReply::Marshal() const {
  return Start(msg::kKexECDHReply).String(host_key).String(server_public).String(signature).Take();
}

// Reads only the fields common to all methods. What follows depends on the method, so it is left
// in rest, which PublickeyAuth::Parse can take when the method is public key.
bool UserauthRequest::Parse(std::string_view p, UserauthRequest& out) {
  WireReader r(p);
  if (!Type(r, msg::kUserauthRequest) || !r.String(out.user) || !r.String(out.service) ||
      !r.String(out.method))
    return false;
  out.rest = r.Rest();
  return true;
}

std::string UserauthRequest::Marshal() const {
  return Start(msg::kUserauthRequest).String(user).String(service).String(method).Raw(rest).Take();
}

// Takes the tail of a UserauthRequest, so there is no message number to check.
bool PublickeyAuth::Parse(std::string_view rest, PublickeyAuth& out) {
  WireReader r(rest);
  if (!Bool(r, out.has_signature) || !r.String(out.algorithm) || !r.String(out.key)) return false;
  // Cleared first, so a request without a signature can't show one left from an earlier parse.
  // With the flag false, a signature sent anyway counts as leftover bytes and fails the parse.
  out.signature = {};
  if (out.has_signature && !r.String(out.signature)) return false;
  return r.Empty();
}

bool UserauthFailure::Parse(std::string_view p, UserauthFailure& out) {
  WireReader r(p);
  return Type(r, msg::kUserauthFailure) && NameList(r, out.methods) && Bool(r, out.partial) &&
         r.Empty();
}

std::string UserauthFailure::Marshal() const {
  return Start(msg::kUserauthFailure).String(JoinNameList(methods)).U8(partial ? 1 : 0).Take();
}

bool UserauthBanner::Parse(std::string_view p, UserauthBanner& out) {
  WireReader r(p);
  return Type(r, msg::kUserauthBanner) && r.String(out.message) && r.String(out.language) &&
         r.Empty();
}

std::string UserauthBanner::Marshal() const {
  return Start(msg::kUserauthBanner).String(message).String(language).Take();
}

bool GlobalRequest::Parse(std::string_view p, GlobalRequest& out) {
  WireReader r(p);
  if (!Type(r, msg::kGlobalRequest) || !r.String(out.type) || !Bool(r, out.want_reply))
    return false;
  out.payload = r.Rest();
  return true;
}

std::string GlobalRequest::Marshal() const {
  return Start(msg::kGlobalRequest).String(type).U8(want_reply ? 1 : 0).Raw(payload).Take();
}

// The reply does not name the request it answers, so the caller must know which one is pending to
// interpret the payload. An empty payload is valid.
bool RequestSuccess::Parse(std::string_view p, RequestSuccess& out) {
  WireReader r(p);
  if (!Type(r, msg::kRequestSuccess)) return false;
  out.payload = r.Rest();
  return true;
}

std::string RequestSuccess::Marshal() const {
  return Start(msg::kRequestSuccess).Raw(payload).Take();
}

// Only the sender's channel number is here, as the peer has not assigned its own yet; the
// confirmation carries both. The extra bytes depend on the channel type, and TCPIPChannel reads
// one such layout.
bool ChannelOpen::Parse(std::string_view p, ChannelOpen& out) {
  WireReader r(p);
  if (!Type(r, msg::kChannelOpen) || !r.String(out.type) || !r.U32(out.sender) ||
      !r.U32(out.window) || !r.U32(out.max_packet))
    return false;
  out.extra = r.Rest();
  return true;
}

std::string ChannelOpen::Marshal() const {
  return Start(msg::kChannelOpen)
      .String(type)
      .U32(sender)
      .U32(window)
      .U32(max_packet)
      .Raw(extra)
      .Take();
}

bool ChannelOpenConfirm::Parse(std::string_view p, ChannelOpenConfirm& out) {
  WireReader r(p);
  if (!Type(r, msg::kChannelOpenConfirm) || !r.U32(out.recipient) || !r.U32(out.sender) ||
      !r.U32(out.window) || !r.U32(out.max_packet))
    return false;
  out.extra = r.Rest();
  return true;
}

std::string ChannelOpenConfirm::Marshal() const {
  return Start(msg::kChannelOpenConfirm)
      .U32(recipient)
      .U32(sender)
      .U32(window)
      .U32(max_packet)
      .Raw(extra)
      .Take();
}

bool ChannelOpenFailure::Parse(std::string_view p, ChannelOpenFailure& out) {
  WireReader r(p);
  if (!Type(r, msg::kChannelOpenFailure) || !r.U32(out.recipient) || !r.U32(out.reason) ||
      !r.String(out.message))
    return false;
  // The language tag is optional here, as in Disconnect: cleared first, then read only if bytes
  // remain.
  out.language = {};
  if (r.Empty()) return true;
  return r.String(out.language) && r.Empty();
}

std::string ChannelOpenFailure::Marshal() const {
  return Start(msg::kChannelOpenFailure)
      .U32(recipient)
      .U32(reason)
      .String(message)
      .String(language)
      .Take();
}

bool ChannelWindowAdjust::Parse(std::string_view p, ChannelWindowAdjust& out) {
  WireReader r(p);
  return Type(r, msg::kChannelWindowAdjust) && r.U32(out.recipient) && r.U32(out.bytes) &&
         r.Empty();
}

std::string ChannelWindowAdjust::Marshal() const {
  return Start(msg::kChannelWindowAdjust).U32(recipient).U32(bytes).Take();
}

// Handles both data messages. They differ only in the data type word between recipient and data,
// and data_type is set to 0 for the plain one so that no old value remains.
bool ChannelData::Parse(std::string_view p, ChannelData& out) {
  WireReader r(p);
  std::uint8_t t = 0;
  if (!r.U8(t) || !r.U32(out.recipient)) return false;
  if (t == msg::kChannelData) {
    out.extended = false;
    out.data_type = 0;
  } else if (t == msg::kChannelExtendedData) {
    out.extended = true;
    if (!r.U32(out.data_type)) return false;
  } else {
    return false;
  }
  return r.String(out.data) && r.Empty();
}

// Writes everything up to and including the data's length, but not the data: the caller must send
// exactly data.size() bytes right after it. The header takes 9 bytes for plain data (1 + 4 + 4)
// and 13 for extended.
std::string ChannelData::MarshalHeader() const {
  WireWriter w = Start(extended ? msg::kChannelExtendedData : msg::kChannelData);
  w.U32(recipient);
  if (extended) w.U32(data_type);
  w.U32(static_cast<std::uint32_t>(data.size()));
  return w.Take();
}

// Four messages share this layout of a number and a recipient, so the number is kept in type
// rather than checked against one value. Marshal writes type unchecked, so set it to one of these
// four.
bool ChannelSignal::Parse(std::string_view p, ChannelSignal& out) {
  WireReader r(p);
  if (!r.U8(out.type)) return false;
  switch (out.type) {
    case msg::kChannelEOF:
    case msg::kChannelClose:
    case msg::kChannelSuccess:
    case msg::kChannelFailure:
      break;
    default:
      return false;
  }
  return r.U32(out.recipient) && r.Empty();
}

std::string ChannelSignal::Marshal() const {
  return Start(type).U32(recipient).Take();
}

bool ChannelRequest::Parse(std::string_view p, ChannelRequest& out) {
  WireReader r(p);
  if (!Type(r, msg::kChannelRequest) || !r.U32(out.recipient) || !r.String(out.type) ||
      !Bool(r, out.want_reply))
    return false;
  // The layout of the payload depends on the request's type, so the caller picks the matching
  // payload struct by it.
  out.payload = r.Rest();
  return true;
}

std::string ChannelRequest::Marshal() const {
  return Start(msg::kChannelRequest)
      .U32(recipient)
      .String(type)
      .U8(want_reply ? 1 : 0)
      .Raw(payload)
      .Take();
}

// ---- request payloads ----

bool PtyRequest::Parse(std::string_view p, PtyRequest& out) {
  // From here on the structs describe payloads inside another message, so Parse starts at the
  // first field with no number to check. Nothing in the bytes tells one layout from another.
  WireReader r(p);
  return r.String(out.term) && r.U32(out.cols) && r.U32(out.rows) && r.U32(out.width) &&
         r.U32(out.height) && r.String(out.modes) && r.Empty();
}

std::string PtyRequest::Marshal() const {
  return WireWriter().String(term).U32(cols).U32(rows).U32(width).U32(height).String(modes).Take();
}

// The same four sizes as in PtyRequest, without the terminal name and modes; the payload is
// exactly 16 bytes.
bool WindowChange::Parse(std::string_view p, WindowChange& out) {
  WireReader r(p);
  return r.U32(out.cols) && r.U32(out.rows) && r.U32(out.width) && r.U32(out.height) && r.Empty();
}

std::string WindowChange::Marshal() const {
  return WireWriter().U32(cols).U32(rows).U32(width).U32(height).Take();
}

bool StringRequest::Parse(std::string_view p, StringRequest& out) {
  WireReader r(p);
  return r.String(out.value) && r.Empty();
}

std::string StringRequest::Marshal() const {
  return WireWriter().String(value).Take();
}

bool EnvRequest::Parse(std::string_view p, EnvRequest& out) {
  WireReader r(p);
  return r.String(out.name) && r.String(out.value) && r.Empty();
}

std::string EnvRequest::Marshal() const {
  return WireWriter().String(name).String(value).Take();
}

bool ExitStatus::Parse(std::string_view p, ExitStatus& out) {
  WireReader r(p);
  return r.U32(out.status) && r.Empty();
}

std::string ExitStatus::Marshal() const {
  return WireWriter().U32(status).Take();
}

// Unlike in Disconnect, the language string is required here, though it may be empty.
bool ExitSignal::Parse(std::string_view p, ExitSignal& out) {
  WireReader r(p);
  return r.String(out.signal) && Bool(r, out.core_dumped) && r.String(out.message) &&
         r.String(out.language) && r.Empty();
}

std::string ExitSignal::Marshal() const {
  return WireWriter()
      .String(signal)
      .U8(core_dumped ? 1 : 0)
      .String(message)
      .String(language)
      .Take();
}

// Ports travel as 32-bit numbers and are not checked against 65535 here, so a caller that narrows
// them must check the range first.
bool TCPIPChannel::Parse(std::string_view p, TCPIPChannel& out) {
  WireReader r(p);
  return r.String(out.host) && r.U32(out.port) && r.String(out.origin_host) &&
         r.U32(out.origin_port) && r.Empty();
}

std::string TCPIPChannel::Marshal() const {
  return WireWriter().String(host).U32(port).String(origin_host).U32(origin_port).Take();
}

bool TCPIPForward::Parse(std::string_view p, TCPIPForward& out) {
  WireReader r(p);
  return r.String(out.address) && r.U32(out.port) && r.Empty();
}

std::string TCPIPForward::Marshal() const {
  return WireWriter().String(address).U32(port).Take();
}

}  // namespace corvane::ssh
