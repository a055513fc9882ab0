/*
 * Sends a package name and safety priority to the permission manager over the system D-Bus. Both
 * entry points go through notify() and differ in the method they call and in whether the caller
 * learns the outcome.
 */
#include "cmd/quorin-security-verify/verify.h"
#include "pkg/dbus/dbus.h"

namespace quorin::verify {
namespace {

constexpr std::string_view kDestination = "org.quorin.PermissionManager";
constexpr std::string_view kObjectPath = "/org/quorin/PermissionManager/DBusProtect";
constexpr std::string_view kInterface = "org.quorin.PermissionManager.DBusProtect";

// One call; a failure is printed here and returned.
Status notify(std::string_view member, const std::string& package, const std::string& priority) {
  auto bus = dbus::systemBus();
  if (!bus) {
    printLine(bus.error().message());
    return bus.error();
  }
  // The order is part of the call: package first, then priority.
  const std::string args[] = {package, priority};
  auto reply = dbus::call(*bus, {kDestination, kObjectPath, kInterface, member}, args);
  if (!reply) {
    printLine(reply.error().message());
    return reply.error();
  }
  // Only an empty return means the manager took the package.
  if (auto empty = dbus::expectValues(reply->get(), 0); !empty) {
    // A reply that carries values counts as a failure, even though the call itself went through.
    printLine(empty.error().message());
    return empty.error();
  }
  return {};
}

}  // namespace

Status requestElfSendPermission(const std::string& package, const std::string& priority) {
  return notify("RequestElfSendPermission", package, priority);
}

// The status is dropped, so a failure shows only as the line notify() prints.
void testRequestElfSendPermission(const std::string& package, const std::string& priority) {
  (void)notify("TestRequestElfSendPermission", package, priority);
}

}  // namespace quorin::verify
