// The process's connection to the D-Bus system bus and plain method calls
// over it (sd-bus underneath).
//
// The connection is opened by the first caller that needs it: the address
// comes from DBUS_SYSTEM_BUS_ADDRESS, else the standard system socket. An
// opening that fails (no bus, authentication refused, no Hello reply) leaves
// nothing behind, so the next caller starts again from scratch; a connection
// that opened is kept for the rest of the process and never closed.
#pragma once

#include <systemd/sd-bus.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace quorin::dbus {

inline constexpr char kDefaultSystemBusAddress[] = "unix:path=/var/run/dbus/system_bus_socket";

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;

// The address the system bus connection uses.
std::string systemBusAddress();

// Opens a client connection to address, authenticates and registers on the
// bus (waits for the Hello reply).
Result<Bus> connect(const std::string& address);

// The process-wide system bus connection (see above). Not thread-safe:
// callers use it from one thread.
Result<sd_bus*> systemBus();

struct Method {
  std::string_view destination;
  std::string_view path;
  std::string_view interface;
  std::string_view member;
};

// Sends a method call with no flags (a reply is expected, the bus may start
// the service) carrying the given strings as arguments, and waits for the
// reply. An error reply becomes an Error whose text is the reply's first
// argument when that is a string, else the error's name.
Result<Message> call(sd_bus* bus, const Method& method,
                     std::span<const std::string> stringArgs = {});

// The number of complete values in a message's body.
Result<std::size_t> valueCount(sd_bus_message* reply);

// Checks that a reply carries exactly `expected` values; otherwise the error
// is the length-mismatch text.
Status expectValues(sd_bus_message* reply, std::size_t expected);

// For a reply whose single value is a structure or an array: that value's
// first element when it is a string. Any other shape is an error.
Result<std::string> firstStringElement(sd_bus_message* reply);

}  // namespace quorin::dbus
