#!/usr/bin/env python3
"""A stand-in for systemd-logind's Inhibit call, for the tests: owns
org.freedesktop.login1 on the bus at the given address and appends one line
per event to a log file: "inhibit <what> <who> <mode> <why>" when an
inhibitor is handed out and "release <n>" when the holder closes the n-th
one. With "refuse-block" it refuses the "block" mode as logind does for a
user without that right.
Usage: logind_recorder.py <bus address> <log file> [refuse-block]"""
import os
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
  </interface>
</node>
"""

address, log_path = sys.argv[1], sys.argv[2]
refuse_block = len(sys.argv) > 3 and sys.argv[3] == "refuse-block"
count = [0]


def log(line):
    with open(log_path, "a", encoding="utf-8") as out:
        out.write(line + "\n")


def on_call(conn, sender, path, iface, method, params, invocation):
    what, who, why, mode = params.unpack()
    if refuse_block and mode == "block":
        invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "not allowed to block")
        return
    count[0] += 1
    n = count[0]
    read_end, write_end = os.pipe()
    log("inhibit %s %s %s %s" % (what, who, mode, why))

    def on_hangup(fd, condition):
        log("release %d" % n)
        os.close(fd)
        return False

    GLib.io_add_watch(read_end, GLib.IO_HUP | GLib.IO_ERR, on_hangup)
    fds = Gio.UnixFDList.new_from_array([write_end])  # the list owns write_end now
    invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)


conn = Gio.DBusConnection.new_for_address_sync(
    address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)
info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
conn.register_object("/org/freedesktop/login1", info, on_call, None, None)


def on_name(*_):
    open(log_path, "a").close()  # the file exists once the name is ours


Gio.bus_own_name_on_connection(conn, "org.freedesktop.login1", Gio.BusNameOwnerFlags.NONE, on_name,
                               lambda *a: sys.exit(1))
GLib.MainLoop().run()
