/*
 * Opens bus connections, sends method calls with string arguments and checks the shape of replies
 * before their values are used. The process-wide connection is made on first use and lent out as a
 * plain pointer, while a reply belongs to whoever made the call. Reply checks rest on the type
 * signature: one function measures a single complete type, another walks the whole signature with
 * it, and the public readers use the resulting count.
 */
#include "pkg/dbus/dbus.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace quorin::dbus {
namespace {

// sd-bus returns errors as negative errno values, hence the change of sign.
std::string errnoText(int negErrno) { return std::strerror(-negErrno); }

// Length of the complete type that starts at sig[pos], or 0 when the
// signature is malformed there.
std::size_t completeTypeLength(std::string_view sig, std::size_t pos, int depth = 0) {
  // Running off the end counts as malformed, so a lone "a" gives 0. The depth limit bounds the
  // recursion on nested containers.
  if (pos >= sig.size() || depth > 64) return 0;
  switch (sig[pos]) {
    case 'y':
    case 'b':
    case 'n':
    case 'q':
    case 'i':
    case 'u':
    case 'x':
    case 't':
    case 'd':
    case 'h':
    case 's':
    case 'o':
    case 'g':
    case 'v':
      return 1;
    case 'a': {
      // For "a{sv}" at 0, p starts at 2, passes the key to 3 and the value to 4, finds the brace
      // there and returns 5. A brace without the leading 'a' falls to the default case and is
      // malformed.
      if (pos + 1 < sig.size() && sig[pos + 1] == '{') {
        std::size_t p = pos + 2;
        std::size_t key = completeTypeLength(sig, p, depth + 1);
        if (key != 1) return 0;  // dictionary keys are basic types
        p += key;
        std::size_t val = completeTypeLength(sig, p, depth + 1);
        if (val == 0) return 0;
        p += val;
        if (p >= sig.size() || sig[p] != '}') return 0;
        return p + 1 - pos;
      }
      std::size_t elem = completeTypeLength(sig, pos + 1, depth + 1);
      return elem == 0 ? 0 : elem + 1;
    }
    // For "(si)" p goes from 1 to 3, where the bracket closes, and the length is 4. An empty "()"
    // and an unclosed "(s" both give 0.
    case '(': {
      std::size_t p = pos + 1;
      std::size_t fields = 0;
      while (p < sig.size() && sig[p] != ')') {
        std::size_t n = completeTypeLength(sig, p, depth + 1);
        if (n == 0) return 0;
        p += n;
        ++fields;
      }
      if (p >= sig.size() || fields == 0) return 0;
      return p + 1 - pos;
    }
    default:
      return 0;
  }
}

// For "sa{sv}u" the steps are 1, 5 and 1, so the count is 3. An empty signature is valid and
// counts 0.
Result<std::size_t> countCompleteTypes(std::string_view sig) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < sig.size();) {
    std::size_t n = completeTypeLength(sig, pos);
    if (n == 0) return Error("malformed reply signature \"" + std::string(sig) + "\"");
    pos += n;
    ++count;
  }
  return count;
}

// The one connection of the process; null until an opening succeeds.
sd_bus* gSystemBus = nullptr;

}  // namespace

std::string systemBusAddress() {
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A variable that is set but empty is treated like an unset one.
  return env && *env ? std::string(env) : std::string(kDefaultSystemBusAddress);
}

Result<Bus> connect(const std::string& address) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return Error("failed to create a bus connection: " + errnoText(r));
  // Takes ownership before the steps that can fail, so each early return below releases the
  // connection.
  Bus bus(raw);
  r = sd_bus_set_address(bus.get(), address.c_str());
  // Marks the connection as a client of a bus, which makes sd-bus send Hello; it has to be set
  // before the start. Once a step fails, r keeps its error and the later steps are skipped.
  if (r >= 0) r = sd_bus_set_bus_client(bus.get(), 1);
  if (r >= 0) r = sd_bus_start(bus.get());
  // Starting only begins the handshake; asking for the unique name waits
  // until authentication and the Hello exchange are through.
  const char* unique = nullptr;
  if (r >= 0) r = sd_bus_get_unique_name(bus.get(), &unique);
  if (r < 0) return Error("failed to connect to the system bus " + address + ": " + errnoText(r));
  return bus;
}

Result<sd_bus*> systemBus() {
  if (gSystemBus) return gSystemBus;
  auto bus = connect(systemBusAddress());
  if (!bus) return bus.error();
  // Gives up ownership so that BusUnref does not close the connection when the local variable goes
  // away.
  gSystemBus = bus->release();
  return gSystemBus;
}

Result<Message> call(sd_bus* bus, const Method& method, std::span<const std::string> stringArgs) {
  // A string_view need not end in a NUL, which the C interface requires, so the four names are
  // copied.
  std::string dest(method.destination), path(method.path), iface(method.interface),
      member(method.member);
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, dest.c_str(), path.c_str(), iface.c_str(),
                                         member.c_str());
  if (r < 0) return Error("failed to create the method call " + member + ": " + errnoText(r));
  Message msg(raw);
  for (const auto& arg : stringArgs) {
    // D-Bus strings cannot carry a NUL byte; sending a truncated one would
    // report something other than what was verified.
    if (arg.find('\0') != std::string::npos) {
      return Error("invalid string argument for " + member + ": contains a NUL byte");
    }
    r = sd_bus_message_append_basic(msg.get(), 's', arg.c_str());
    if (r < 0) return Error("invalid string argument for " + member + ": " + errnoText(r));
  }
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // A timeout of 0 selects the default of sd-bus, so the wait for a reply is bounded.
  r = sd_bus_call(bus, msg.get(), 0, &err, &reply);
  if (r < 0) {
    std::string text;
    // A set error means there is a name, and perhaps a message, to report; otherwise only the
    // errno value is known.
    if (sd_bus_error_is_set(&err)) {
      text = err.message ? err.message : err.name;
    } else {
      text = errnoText(r);
    }
    // Only after text has been copied, since the message and name belong to err.
    sd_bus_error_free(&err);
    return Error(text);
  }
  sd_bus_error_free(&err);
  return Message(reply);
}

Result<std::size_t> valueCount(sd_bus_message* reply) {
  // The 1 asks for the signature of the entire message, not of the container being read at the
  // moment.
  const char* sig = sd_bus_message_get_signature(reply, 1);
  return countCompleteTypes(sig ? sig : "");
}

// Counts top-level values only: a reply of "a{sv}" carries one value however many entries it
// holds, and "su" carries two.
Status expectValues(sd_bus_message* reply, std::size_t expected) {
  auto n = valueCount(reply);
  if (!n) return n.error();
  if (*n != expected) {
    return Error("length mismatch: the reply carries " + std::to_string(*n) + " values, " +
                 std::to_string(expected) + " expected");
  }
  return {};
}

Result<std::string> firstStringElement(sd_bus_message* reply) {
  const char* rawSig = sd_bus_message_get_signature(reply, 1);
  std::string sig = rawSig ? rawSig : "";
  auto n = countCompleteTypes(sig);
  if (!n) return n.error();
  // Also rules out "(s)(s)", which would otherwise pass the bracket test below as if it were one
  // structure.
  if (*n != 1) return Error("unexpected reply signature \"" + sig + "\"");
  // Goes back to the start of the message, so the result does not depend on what was read before.
  int r = sd_bus_message_rewind(reply, 1);
  if (r < 0) return Error("failed to read the reply: " + errnoText(r));
  char kind;
  std::string contents;
  if (sig.size() >= 3 && sig.front() == '(' && sig[1] == 's') {
    kind = SD_BUS_TYPE_STRUCT;
    // Drops the outer brackets, as entering a container needs the signature of its contents:
    // "(su)" gives "su".
    contents = sig.substr(1, sig.size() - 2);
  } else if (sig == "as") {
    kind = SD_BUS_TYPE_ARRAY;
    contents = "s";
  } else {
    return Error("unexpected reply signature \"" + sig + "\"");
  }
  r = sd_bus_message_enter_container(reply, kind, contents.c_str());
  // A return of 0 means there was no container to enter; it carries no errno, so EBADMSG stands
  // in.
  if (r <= 0) return Error("failed to read the reply: " + errnoText(r < 0 ? r : -EBADMSG));
  const char* first = nullptr;
  r = sd_bus_message_read_basic(reply, 's', &first);
  if (r < 0) return Error("failed to read the reply: " + errnoText(r));
  // An empty array ends up here, with 0 for the end of the container.
  if (r == 0 || !first) return Error("the reply holds no element");
  // The pointer refers to memory of the message, so the text is copied to outlive it.
  return std::string(first);
}

}  // namespace quorin::dbus
