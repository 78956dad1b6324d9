#!/usr/bin/python3
"""A stand-in for the desktop's settings portal, for the theme tests.

Usage: fake_portal.py BUS_ADDRESS VALUE_FILE MODE

Owns org.freedesktop.portal.Desktop on the given bus and serves
org.freedesktop.portal.Settings at /org/freedesktop/portal/desktop. The
answer to "org.freedesktop.appearance" "color-scheme" is the number in
VALUE_FILE, read at every call, so a test changes the desktop's preference
by rewriting the file. MODE says what kind of portal to play:

  current   ReadOne and Read, as xdg-desktop-portal 1.15 and later
  legacy    Read only, which wraps the value in one more variant
  notfound  answers that the setting does not exist
  silent    takes every call and never answers
  once      answers the first call as "current" does, and then none

Prints "ready" on standard output once the name is owned, and counts the
calls it received on standard error, one line each.
"""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
XML = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    %s
  </interface>
</node>
"""
READ_ONE = """
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>"""


def main():
    address, value_file, mode = sys.argv[1:4]
    held = []  # the silent portal's unanswered calls, kept so they stay open
    calls = []

    def on_call(conn, sender, path, iface, method, params, invocation):
        namespace, key = params.unpack()
        sys.stderr.write("call %s %s %s\n" % (method, namespace, key))
        sys.stderr.flush()
        calls.append(method)
        if mode == "silent" or (mode == "once" and len(calls) > 1):
            held.append(invocation)
            return
        if mode == "notfound" or (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound",
                                         "Requested setting not found")
            return
        with open(value_file) as f:
            value = GLib.Variant("u", int(f.read().strip()))
        if method == "Read":
            value = GLib.Variant("v", value)
        invocation.return_value(GLib.Variant("(v)", (value,)))

    conn = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    info = Gio.DBusNodeInfo.new_for_xml(XML % ("" if mode == "legacy" else READ_ONE))
    conn.register_object(PATH, info.interfaces[0], on_call, None, None)
    reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", GLib.Variant("(su)", (NAME, 4)), GLib.VariantType("(u)"),
                           Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:  # 1: we are the primary owner
        sys.exit("fake portal: could not own " + NAME)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
