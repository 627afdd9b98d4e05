#pragma once
// A private dbus-daemon on a socket in a folder of its own, for tests of D-Bus clients and of
// stand-ins for the services they call. Needs libsystemd (sd-bus) linked into the test.
//
//   DBusDaemon bus;
//   ASSERT_TRUE(bus.Start()) << "no dbus-daemon";
//   ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);

#include <signal.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "doubles/spawn.h"
#include "doubles/wait.h"

namespace corvane::testing {

class DBusDaemon {
 public:
  DBusDaemon() = default;
  DBusDaemon(const DBusDaemon&) = delete;
  DBusDaemon& operator=(const DBusDaemon&) = delete;
  ~DBusDaemon() {
    daemon_.Signal(SIGTERM);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Starts the daemon and waits until a client gets answers from it (its socket file appears
  // before it listens); false when it never does.
  bool Start() {
    char tmpl[] = "/tmp/corvane-bus-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    const std::string socket = dir_ + "/bus";
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/><allow eavesdrop=\"true\"/></policy></busconfig>\n";
    // Its complaints about fd limits are not ours.
    daemon_ = Process::Spawn(
        {"/usr/bin/dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile"},
        {.stderr_file = "/dev/null"});
    if (daemon_.Pid() <= 0) return false;
    address_ = "unix:path=" + socket;
    return WaitFor([this] { return Answers(); });
  }

  // "unix:path=...", for sd_bus_set_address or the DBUS_*_BUS_ADDRESS variables.
  const std::string& Address() const { return address_; }
  // The daemon's folder, removed with it: room for the test's own files.
  const std::string& Dir() const { return dir_; }

 private:
  bool Answers() {
    if (!daemon_.Running()) return false;
    sd_bus* bus = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
                    sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
                    sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "GetId", &error, &reply, "") >= 0;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return ok;
  }

  std::string dir_, address_;
  Process daemon_;
};

}  // namespace corvane::testing
