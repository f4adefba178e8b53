#!/usr/bin/env python3
"""A desktop notification service for the desktop tests: owns
org.freedesktop.Notifications on the session bus and appends each
notification to a file, one line "summary<TAB>body". With a delay, it
answers each notification that many seconds after logging it, as a slow or
hung service does.
Usage: notification_log.py <file> [delay seconds]"""
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>
"""

log_path = sys.argv[1]
delay = int(sys.argv[2]) if len(sys.argv) > 2 else 0
counter = [0]


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    elif method == "Notify":
        _app, _replaces, _icon, summary, body = params.unpack()[:5]
        with open(log_path, "a", encoding="utf-8") as out:
            out.write(summary.replace("\n", " ") + "\t" + body.replace("\n", " ") + "\n")
        counter[0] += 1
        reply = GLib.Variant("(u)", (counter[0],))
        if delay:
            GLib.timeout_add_seconds(delay, lambda: invocation.return_value(reply) or False)
        else:
            invocation.return_value(reply)
    elif method == "CloseNotification":
        invocation.return_value(None)
    else:
        invocation.return_value(GLib.Variant("(ssss)", ("notification-log", "quillstow-tests", "1", "1.2")))


def on_bus(conn, name):
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    conn.register_object("/org/freedesktop/Notifications", info, on_call, None, None)


def on_name(conn, name):
    open(log_path, "a").close()  # the file exists once the name is ours


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *a: sys.exit(1))
GLib.MainLoop().run()
