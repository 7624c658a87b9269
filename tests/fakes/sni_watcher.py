#!/usr/bin/python3
"""A StatusNotifierWatcher on the session bus, and a client for the items' menus.

  sni_watcher.py watch                 own org.kde.StatusNotifierWatcher; print one line
                                       "registered <bus name> <object path>" per item
  sni_watcher.py labels BUS PATH       print the item's menu labels as a JSON array
  sni_watcher.py click BUS PATH LABEL  send the dbusmenu "clicked" event to that item

Run with Debian's python3 (python3-gi).
"""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def watch():
    items = []
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    loop = GLib.MainLoop()

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            arg = params.unpack()[0]
            bus, obj = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
            items.append(bus + obj)
            print("registered", bus, obj, flush=True)
            conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (bus + obj,)))
        invocation.return_value(None)

    def on_get(conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def on_bus(conn, name):
        conn.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)

    def on_name(conn, name):
        print("watching", flush=True)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, lambda *a: loop.quit())
    loop.run()


def menu_of(bus, path):
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    menu_path = conn.call_sync(bus, path, "org.freedesktop.DBus.Properties", "Get",
                               GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")),
                               None, Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    layout = conn.call_sync(bus, menu_path, "com.canonical.dbusmenu", "GetLayout",
                            GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000,
                            None).unpack()
    entries = [(child[0], child[1].get("label", "")) for child in layout[1][2]]
    return conn, menu_path, entries


def main():
    if sys.argv[1] == "watch":
        watch()
    elif sys.argv[1] == "labels":
        _, _, entries = menu_of(sys.argv[2], sys.argv[3])
        print(json.dumps([label for _, label in entries], ensure_ascii=False))
    elif sys.argv[1] == "click":
        conn, menu_path, entries = menu_of(sys.argv[2], sys.argv[3])
        ids = [i for i, label in entries if label == sys.argv[4]]
        if not ids:
            sys.exit("no item " + sys.argv[4])
        conn.call_sync(sys.argv[2], menu_path, "com.canonical.dbusmenu", "Event",
                       GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), 0)),
                       None, Gio.DBusCallFlags.NONE, 5000, None)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
