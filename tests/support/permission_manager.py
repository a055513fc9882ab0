#!/usr/bin/python3
"""A stand-in for the permission manager on a (private) system bus.

Accepts every RequestElfSendPermission and TestRequestElfSendPermission call
with an empty return and prints each call on standard output. Started by the
demo beside its private dbus-daemon; it ends when the bus goes away or on
SIGTERM.

Debian's python3-dbus and python3-gi: run it with /usr/bin/python3.
"""
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.quorin.PermissionManager"
PATH = "/org/quorin/PermissionManager/DBusProtect"
IFACE = "org.quorin.PermissionManager.DBusProtect"


class Manager(dbus.service.Object):
    @dbus.service.method(IFACE, in_signature="ss", out_signature="")
    def RequestElfSendPermission(self, package, priority):
        print(f"permission manager: RequestElfSendPermission({str(package)!r}, {str(priority)!r})",
              flush=True)

    @dbus.service.method(IFACE, in_signature="ss", out_signature="")
    def TestRequestElfSendPermission(self, package, priority):
        print(f"permission manager: TestRequestElfSendPermission({str(package)!r}, {str(priority)!r})",
              flush=True)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()  # DBUS_SYSTEM_BUS_ADDRESS names the private bus
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda _conn: loop.quit())
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    Manager(bus, PATH)
    signal.signal(signal.SIGTERM, lambda *_: loop.quit())
    print("ready", flush=True)
    loop.run()
    del name
    return 0


if __name__ == "__main__":
    sys.exit(main())
