/*
 * Drives systemd-resolved's per-link DNS settings through its Manager object on the system bus.
 * Each public function opens its own bus connection, makes its calls one after another and closes
 * the connection on return, so no state is kept between calls. Messages with array arguments are
 * built by SetLinkDNS and SetLinkDomains and sent through Call, while SimpleCall covers methods
 * with plain arguments. The steps are separate D-Bus calls: if a later one fails, what the earlier
 * ones set stays on the link until it is replaced or reverted.
 */
#include "dnsos/resolved_bus.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

#include "base/format.h"
#include "dnsos/message.h"

namespace corvane::dnsos {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

struct BusUnref {
  // Sends what is still queued, closes the connection and drops the reference, so a Bus leaving
  // scope ends its connection.
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MsgUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Msg = std::unique_ptr<sd_bus_message, MsgUnref>;

base::Result<Bus> OpenSystemBus() {
  sd_bus* bus = nullptr;
  // DBUS_SYSTEM_BUS_ADDRESS, when set, names the bus (tests run their own).
  const int r = sd_bus_open_system(&bus);
  // sd-bus returns errors as negative errno values, hence the sign change here and in the helpers
  // below.
  if (r < 0) return base::Errorf("connect to the system bus: %w", base::Error::FromErrno(-r));
  return Bus(bus);
}

base::Error CallError(const char* method, int r, const sd_bus_error& e) {
  // The text sent by the service says more than the errno it maps to, so it is preferred; the
  // errno serves when no such text exists, as with a local failure.
  if (e.message) return base::Errorf("resolved %s: %s", method, e.message);
  return base::Errorf("resolved %s: %w", method, base::Error::FromErrno(-r));
}

// Sends a built call and waits for its reply.
base::Error Call(sd_bus* bus, sd_bus_message* m, const char* method) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The timeout is in microseconds: 5 * 1000 * 1000 is five seconds.
  const int r = sd_bus_call(bus, m, 5 * 1000 * 1000, &error, &reply);
  // The error text belongs to the sd_bus_error, so it has to be copied into err before the free
  // below.
  base::Error err = r < 0 ? CallError(method, r, error) : base::Error();
  sd_bus_error_free(&error);
  // The reply is still null after a failed call, which sd_bus_message_unref accepts.
  sd_bus_message_unref(reply);
  return err;
}

base::Result<Msg> NewCall(sd_bus* bus, const char* method) {
  sd_bus_message* m = nullptr;
  const int r = sd_bus_message_new_method_call(bus, &m, kService, kPath, kManager, method);
  if (r < 0) return base::Errorf("resolved %s: %w", method, base::Error::FromErrno(-r));
  return Msg(m);
}

base::Error Failed(const char* method, int r) {
  return base::Errorf("resolved %s: build message: %w", method, base::Error::FromErrno(-r));
}

base::Error SetLinkDNS(sd_bus* bus, int ifindex, const std::vector<base::Addr>& servers) {
  const char* method = "SetLinkDNS";
  auto m = NewCall(bus, method);
  if (!m) return m.error();
  int r = sd_bus_message_append(m->get(), "i", ifindex);
  // Opens the array of (family, address bytes) pairs. It is opened and closed even when servers is
  // empty, so the message keeps the method's signature with an array of no entries.
  if (r >= 0) r = sd_bus_message_open_container(m->get(), 'a', "(iay)");
  for (const base::Addr& a : servers) {
    // The next line overwrites r, so an earlier failure has to leave the loop here or it would be
    // lost.
    if (r < 0) break;
    r = sd_bus_message_open_container(m->get(), 'r', "iay");
    const auto bytes = a.AsSlice();
    // The family has to agree with the byte count: resolved expects 4 bytes with AF_INET and 16
    // with AF_INET6.
    if (r >= 0) r = sd_bus_message_append(m->get(), "i", a.Is4() ? AF_INET : AF_INET6);
    if (r >= 0) r = sd_bus_message_append_array(m->get(), 'y', bytes.data(), bytes.size());
    if (r >= 0) r = sd_bus_message_close_container(m->get());
  }
  // Closes the array itself; the struct around each server was closed inside the loop.
  if (r >= 0) r = sd_bus_message_close_container(m->get());
  if (r < 0) return Failed(method, r);
  return Call(bus, m->get(), method);
}

base::Error SetLinkDomains(sd_bus* bus, int ifindex, const std::vector<std::string>& search,
                           const std::vector<std::string>& routing, bool route_all) {
  const char* method = "SetLinkDomains";
  // Both lists are checked before a message is built, so a bad name sends nothing. The root "."
  // added for route_all is a constant and does not pass through this check.
  for (const auto* list : {&search, &routing}) {
    for (const std::string& d : *list) {
      if (!IsDomainName(d)) return base::Errorf("resolved %s: invalid domain %q", method, d);
    }
  }
  auto m = NewCall(bus, method);
  if (!m) return m.error();
  int r = sd_bus_message_append(m->get(), "i", ifindex);
  if (r >= 0) r = sd_bus_message_open_container(m->get(), 'a', "(sb)");
  for (const std::string& d : search) {
    if (r < 0) break;
    // The flag marks a domain as routing-only. With 0 the domain also completes short names; with
    // 1, as in the next loop, it only steers matching names to this link. sd-bus reads a "b"
    // argument as an int, so plain 0 and 1 are right here.
    r = sd_bus_message_append(m->get(), "(sb)", d.c_str(), 0);
  }
  for (const std::string& d : routing) {
    if (r < 0) break;
    r = sd_bus_message_append(m->get(), "(sb)", d.c_str(), 1);
  }
  // The root as a routing-only domain: every name goes to this link.
  if (route_all && r >= 0) r = sd_bus_message_append(m->get(), "(sb)", ".", 1);
  if (r >= 0) r = sd_bus_message_close_container(m->get());
  if (r < 0) return Failed(method, r);
  return Call(bus, m->get(), method);
}

// The length of types decides how many variadic arguments are passed: "i" sends ifindex alone,
// "ib" sends flag as well. The two must agree, because sd-bus reads as many arguments as the
// signature names. Other signatures do not fit this helper. The five-second limit of Call does not
// apply; sd-bus's default timeout does.
base::Error SimpleCall(sd_bus* bus, const char* method, const char* types, int ifindex,
                       int flag = 0) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = std::strlen(types) == 1 ? sd_bus_call_method(bus, kService, kPath, kManager, method,
                                                             &error, &reply, types, ifindex)
                                        : sd_bus_call_method(bus, kService, kPath, kManager, method,
                                                             &error, &reply, types, ifindex, flag);
  base::Error err = r < 0 ? CallError(method, r, error) : base::Error();
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return err;
}

}  // namespace

bool ResolvedRunning() {
  auto bus = OpenSystemBus();
  if (!bus) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int has = 0;
  // Asks the bus daemon who owns the name instead of calling the service, since a call to an
  // activatable service could start it.
  int r = sd_bus_call_method(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", kService);
  // The value is copied into has, so it can still be used after the reply is released. It stays 0
  // if the call or the read fails.
  if (r >= 0) r = sd_bus_message_read(reply, "b", &has);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return r >= 0 && has;
}

base::Error ResolvedSetLink(int ifindex, const std::vector<base::Addr>& servers,
                            const std::vector<std::string>& search_domains) {
  auto bus = OpenSystemBus();
  if (!bus) return bus.error();
  if (base::Error err = SetLinkDNS(bus->get(), ifindex, servers)) return err;
  // The final true adds the root as a routing-only domain beside the search domains.
  if (base::Error err = SetLinkDomains(bus->get(), ifindex, search_domains, {}, true)) return err;
  // Older resolved lacks this call; the routing-only root domain does the same there.
  if (base::Error err = SimpleCall(bus->get(), "SetLinkDefaultRoute", "ib", ifindex, 1)) {
    // Goes by the text because CallError keeps the service's message and not the D-Bus error name.
    // An unknown method counts as success; other failures are returned.
    if (err.Message().find("Unknown method") == std::string::npos) return err;
  }
  return {};
}

base::Error ResolvedSetLinkSplit(int ifindex, const std::vector<base::Addr>& servers,
                                 const std::vector<std::string>& search_domains,
                                 const std::vector<std::string>& routing_domains) {
  // Checked before the first call, so a refused name leaves the link as it was.
  for (const auto* list : {&search_domains, &routing_domains}) {
    for (const std::string& d : *list) {
      // SetLinkDomains makes the same check, but only after SetLinkDNS has already changed the
      // link's servers.
      if (!IsDomainName(d)) return base::Errorf("resolved: invalid domain %q", d);
    }
  }
  auto bus = OpenSystemBus();
  if (!bus) return bus.error();
  if (base::Error err = SetLinkDNS(bus->get(), ifindex, servers)) return err;
  // With false the root is not added, so this call does not claim names outside the two lists.
  return SetLinkDomains(bus->get(), ifindex, search_domains, routing_domains, false);
}

base::Error ResolvedRevertLink(int ifindex) {
  auto bus = OpenSystemBus();
  if (!bus) return bus.error();
  // The "i" signature makes SimpleCall leave out its flag argument.
  return SimpleCall(bus->get(), "RevertLink", "i", ifindex);
}

}  // namespace corvane::dnsos
