/*
 * Converts the control socket's bytes to typed requests, replies and events, and back. A request
 * is one line of words with an optional body after the first newline; its first word picks the
 * branch that checks the arguments and the body. The start and save bodies are JSON: the first is
 * read here, the second by TunnelConfiguration. Each parser stops at its first error and hands
 * back no half-filled value, and no state is kept between calls.
 */
#include "extshared/control_protocol.h"

#include <boost/json/value.hpp>
#include <charconv>

#include "base/format.h"
#include "base/json.h"
#include "base/json_read.h"

namespace corvane::extshared {

namespace json = boost::json;
using Command = ControlRequest::Command;

namespace {

// The command line's words, split at single spaces: "stop 1 app-traffic".
std::vector<std::string_view> Words(std::string_view line) {
  // The returned views point into line, so the request text must outlive them. Two spaces in a row
  // give an empty word: "stop  1" becomes "stop", "" and "1", and the empty word is then refused
  // as a reason. One space at the end adds nothing, because the loop ends once the line is used
  // up.
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const std::size_t sp = line.find(' ');
    out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  return out;
}

// Takes 0 to 999999. The limit of six characters keeps the value well inside an int, from_chars
// takes no leading plus, and the end check refuses "12x". A text such as "-1" does parse, so the
// sign is tested afterwards.
std::optional<int> SmallNumber(std::string_view s) {
  if (s.empty() || s.size() > 6) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Copies the text members of one object field into out. A missing or null field counts as an empty
// object; the empty Error returned then tests as false, which callers read as success.
base::Error TextMembers(const json::object& o, std::string_view key,
                        std::map<std::string, std::string>& out) {
  const json::value* m = o.if_contains(key);
  if (!m || m->is_null()) return {};
  if (!m->is_object()) return base::Errorf("field %q: want object", std::string(key));
  // Members that are not text are left out, as a start takes only text.
  for (const auto& [k, v] : m->as_object()) {
    if (!v.is_string()) continue;
    // Tested before the insertion and after the type check, so 32 text members pass, the 33rd
    // fails, and members of other types do not use up the limit.
    if (out.size() >= kMaxStartOptions)
      return base::Errorf("field %q: more than %d members", std::string(key),
                          static_cast<std::int64_t>(kMaxStartOptions));
    out.emplace(std::string(k), std::string(v.as_string()));
  }
  return {};
}

// The map is sorted, so equal maps are written as equal bytes.
void WriteTextMembers(base::JsonWriter& w, std::string_view key,
                      const std::map<std::string, std::string>& m) {
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) w.Key(k).String(v);
  w.EndObject();
}

}  // namespace

// The command is set before the empty-body return, so a bare "start" is a complete request: packet
// tunnel, waiting, no options.
base::Result<ControlRequest> ParseStartBody(std::string_view body) {
  ControlRequest req;
  req.command = Command::kStart;
  if (body.empty()) return req;
  auto v = base::ParseJson(body);
  if (!v) return v.error();
  auto obj = base::AsObject(*v);
  if (!obj) return obj.error();
  const json::object& o = **obj;
  // Names are checked before a value is read, so a misspelt field such as "waits" fails the start
  // rather than silently leaving the default in force.
  for (const auto& [k, val] : o) {
    if (k != "options" && k != "providerConfiguration" && k != "kind" && k != "wait" &&
        k != "configuration")
      return base::Errorf("start: unknown field %q", std::string(k));
  }
  if (auto err = TextMembers(o, "options", req.options)) return err;
  if (auto err = TextMembers(o, "providerConfiguration", req.provider_configuration)) return err;
  auto kind = base::GetOptionalString(o, "kind");
  if (!kind) return kind.error();
  // There are two layers here: the result carries a read error, while an empty optional inside it
  // leaves the default kind in place.
  if (*kind) {
    auto k = ParseKind(**kind);
    if (!k) return base::Errorf("start: unknown kind %q", **kind);
    req.kind = *k;
  }
  auto wait = base::GetOptionalBool(o, "wait");
  if (!wait) return wait.error();
  req.wait = wait->value_or(true);
  auto id = base::GetOptionalString(o, "configuration");
  if (!id) return id.error();
  if (*id) {
    // Only the form is checked. Whether a configuration with this identifier is stored is for the
    // caller to find out.
    if (!TunnelConfiguration::ValidIdentifier(**id))
      return base::Error::New("start: not a configuration identifier");
    req.configuration_id = **id;
  }
  return req;
}

base::Result<ControlRequest> ParseControlRequest(std::string_view request) {
  // Comes first so that nothing below scans or copies more than 1048576 bytes.
  if (request.size() > kMaxRequest) return base::Error::New("request too large");
  // Without a newline nl is npos, and substr(0, npos) takes the whole text as the line. "status"
  // and "status\n" therefore parse alike, both with an empty body.
  const std::size_t nl = request.find('\n');
  const std::string_view line = request.substr(0, nl);
  const std::string_view body =
      nl == std::string_view::npos ? std::string_view() : request.substr(nl + 1);
  const auto words = Words(line);
  if (words.empty()) return base::Error::New("empty request");
  const std::string_view verb = words[0];
  const std::size_t args = words.size() - 1;
  // For verbs that have no use for a body: stray bytes are an error rather than dropped.
  auto no_body = [&]() -> base::Error {
    if (!body.empty()) return base::Errorf("%s takes no body", std::string(verb));
    return {};
  };
  ControlRequest req;
  if (verb == "start") {
    if (args != 0) return base::Error::New("start takes no arguments");
    return ParseStartBody(body);
  }
  if (verb == "stop") {
    // Both arguments are optional: "stop" alone means reason 0 and the packet tunnel, "stop 1"
    // changes the reason, and a kind can only follow a reason.
    if (args > 2) return base::Error::New("stop: too many arguments");
    if (auto err = no_body()) return err;
    req.command = Command::kStop;
    if (args >= 1) {
      auto reason = SmallNumber(words[1]);
      if (!reason) return base::Error::New("stop: the reason is a number");
      req.stop_reason = *reason;
    }
    if (args == 2) {
      auto kind = ParseKind(words[2]);
      if (!kind) return base::Errorf("stop: unknown kind %q", std::string(words[2]));
      req.kind = *kind;
    }
    return req;
  }
  if (verb == "message") {
    if (args != 0) return base::Error::New("message takes no arguments");
    req.command = Command::kMessage;
    // The body is copied because the views die with the caller's buffer; an empty body is accepted
    // here.
    req.message = std::string(body);
    return req;
  }
  if (verb == "configurations") {
    if (args > 1) return base::Error::New("configurations: too many arguments");
    if (auto err = no_body()) return err;
    req.command = Command::kConfigurations;
    if (args == 1) {
      req.only = ParseKind(words[1]);
      // An empty only means both kinds to the reader of the request, so a name that failed to
      // parse must be refused here or it would widen the question.
      if (!req.only) return base::Errorf("configurations: unknown kind %q", std::string(words[1]));
    }
    return req;
  }
  if (verb == "save") {
    if (args != 0) return base::Error::New("save takes no arguments");
    req.command = Command::kSave;
    auto c = TunnelConfiguration::Decode(body);
    if (!c) return c.error();
    req.configuration = std::move(*c);
    return req;
  }
  if (verb == "load" || verb == "remove") {
    // The count is tested first, which makes words[1] exist when it is read.
    if (args != 1 || !TunnelConfiguration::ValidIdentifier(words[1]))
      return base::Errorf("%s takes a configuration identifier", std::string(verb));
    if (auto err = no_body()) return err;
    req.command = verb == "load" ? Command::kLoad : Command::kRemove;
    req.identifier = std::string(words[1]);
    return req;
  }
  if (verb == "status" || verb == "events") {
    if (args != 0) return base::Errorf("%s takes no arguments", std::string(verb));
    if (auto err = no_body()) return err;
    req.command = verb == "status" ? Command::kStatus : Command::kEvents;
    return req;
  }
  // A request with a leading space also ends here, since its first word is empty.
  return base::Errorf("unknown command %q", std::string(verb));
}

// Writes what ParseControlRequest reads, using just the fields that belong to the command. Values
// are not checked: a stop_reason outside 0 to 999999, for example, is written but would be refused
// by the parser.
std::string EncodeControlRequest(const ControlRequest& r) {
  switch (r.command) {
    case Command::kStart: {
      base::JsonWriter w;
      w.SetEscapeHTML(false);
      w.BeginObject();
      WriteTextMembers(w, "options", r.options);
      if (!r.provider_configuration.empty())
        WriteTextMembers(w, "providerConfiguration", r.provider_configuration);
      w.Key("kind").String(KindName(r.kind));
      w.Key("wait").Bool(r.wait);
      // An empty identifier must be left out, as the parser would refuse it for its form.
      if (!r.configuration_id.empty()) w.Key("configuration").String(r.configuration_id);
      w.EndObject();
      return "start\n" + w.Take();
    }
    case Command::kStop:
      // Both words are written even at their defaults, so the receiver's defaults play no part.
      return "stop " + std::to_string(r.stop_reason) + " " + std::string(KindName(r.kind));
    case Command::kMessage:
      return "message\n" + r.message;
    case Command::kConfigurations:
      return r.only ? "configurations " + std::string(KindName(*r.only)) : "configurations";
    case Command::kSave:
      return "save\n" + r.configuration.Encoded();
    case Command::kLoad:
      return "load " + r.identifier;
    case Command::kRemove:
      return "remove " + r.identifier;
    case Command::kStatus:
      return "status";
    case Command::kEvents:
      return "events";
  }
  return "status";
}

// Removes the six characters of "error:", so "error:bad-settings" leaves "bad-settings" in error
// and ok stays false.
ControlReply ParseControlReply(std::string_view reply) {
  ControlReply out;
  if (reply.starts_with("error:")) {
    out.error = std::string(reply.substr(6));
    return out;
  }
  // Success is exactly "ok" or "ok" with a newline; "okay" is an unexpected reply.
  if (reply == "ok") {
    out.ok = true;
  } else if (reply.starts_with("ok\n")) {
    out.ok = true;
    out.body = std::string(reply.substr(3));
  } else {
    out.error = reply.empty() ? "no reply" : "unexpected reply";
  }
  return out;
}

std::string EncodeControlEvent(const ControlEvent& e) {
  base::JsonWriter w;
  w.BeginObject();
  if (e.type == ControlEvent::Type::kStatus) {
    w.Key("event").String("status");
    w.Key("kind").String(KindName(e.kind));
    w.Key("status").Int(static_cast<int>(e.status));
  } else {
    w.Key("event").String("configurations");
    w.Key("kind").String(KindName(e.kind));
  }
  w.EndObject();
  return w.Take();
}

// Returns nothing for a line it cannot use, without a reason. Unlike a start body, extra members
// are ignored.
std::optional<ControlEvent> ParseControlEvent(std::string_view line) {
  auto v = base::ParseJson(line);
  if (!v) return std::nullopt;
  auto obj = base::AsObject(*v);
  if (!obj) return std::nullopt;
  auto event = base::GetString(**obj, "event");
  auto kind_name = base::GetString(**obj, "kind");
  if (!event || !kind_name) return std::nullopt;
  auto kind = ParseKind(*kind_name);
  if (!kind) return std::nullopt;
  ControlEvent e;
  e.kind = *kind;
  if (*event == "configurations") {
    e.type = ControlEvent::Type::kConfigurations;
    return e;
  }
  if (*event != "status") return std::nullopt;
  auto status = base::GetInt64(**obj, "status");
  // The range must be checked before the cast, which would turn 6 into a VPNStatus without a name.
  // A new state in the enum needs this bound raised too.
  if (!status || *status < 0 || *status > 5) return std::nullopt;
  e.status = static_cast<VPNStatus>(*status);
  return e;
}

}  // namespace corvane::extshared
