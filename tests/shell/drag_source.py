#!/usr/bin/python3
"""A tiny GTK 3 drag source, the other X client in the drag-and-drop tests.

Usage: drag_source.py X Y [--text] PATH...

Shows a 160 x 80 window asking to be placed at (X, Y) (openbox adds its frame) that
drags the PATHs as file:// URIs. It offers text/uri-list and, as file
managers do, the same list as text/plain and UTF8_STRING, because FLTK asks
for plain text first. The bytes are written raw: GTK's set_text() would
re-encode non-ASCII text. With --text the PATHs are offered as they
stand, one per line, as plain text only: what dragging a selected word from
an editor gives. Prints "ready" once the window is mapped.
"""
import sys
import urllib.parse

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def uri_list(paths):
    # CRLF-separated, as text/uri-list (RFC 2483) wants.
    return "".join("file://" + urllib.parse.quote(p) + "\r\n" for p in paths).encode()


def main():
    x, y, paths = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    as_text = paths[:1] == ["--text"]
    if as_text:
        paths = paths[1:]
    data = "\n".join(paths).encode() if as_text else uri_list(paths)
    win = Gtk.Window(title="qk-drag-source")
    win.set_default_size(160, 80)
    win.move(x, y)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="drag me"))
    win.add(box)
    kinds = ["text/plain", "UTF8_STRING", "STRING"]
    if not as_text:
        kinds.insert(0, "text/uri-list")
    targets = [Gtk.TargetEntry.new(t, 0, i) for i, t in enumerate(kinds)]
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, targets, Gdk.DragAction.COPY)

    def on_get(_widget, _ctx, selection, _info, _time):
        selection.set(selection.get_target(), 8, data)

    def on_end(_widget, _ctx):
        print("drag-end", flush=True)

    box.connect("drag-data-get", on_get)
    box.connect("drag-end", on_end)
    win.connect("destroy", Gtk.main_quit)
    win.connect("map-event", lambda *_: print("ready", flush=True))
    win.show_all()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, Gtk.main_quit)
    Gtk.main()


if __name__ == "__main__":
    main()
