"""The X requests the tests make themselves, through libX11 and ctypes.

- ask_to_close(): the WM_DELETE_WINDOW client message a window manager sends
  for its close button, sent directly so that the test does not depend on
  where openbox draws that button; `xdotool windowclose` destroys the
  window instead of asking.
- selection_owner(): who owns a selection, to know when xsettingsd is up.
- window_icons(): the pictures a window offers as its icon (_NET_WM_ICON).
No python Xlib binding is needed.
"""
import ctypes


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


_CLIENT_MESSAGE = 33

_x11 = ctypes.CDLL("libX11.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XInternAtom.restype = ctypes.c_ulong
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XGetSelectionOwner.restype = ctypes.c_ulong
_x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                            ctypes.POINTER(_XEvent)]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
    ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong))]
_x11.XFree.argtypes = [ctypes.c_void_p]


class _Display:
    def __init__(self, name):
        self.dpy = _x11.XOpenDisplay(name.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + name)

    def __enter__(self):
        return self.dpy

    def __exit__(self, *exc):
        _x11.XCloseDisplay(self.dpy)
        return False


def ask_to_close(display, window):
    with _Display(display) as dpy:
        ev = _XEvent()
        ev.xclient.type = _CLIENT_MESSAGE
        ev.xclient.window = window
        ev.xclient.message_type = _x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = _x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.xclient.data[1] = 0  # CurrentTime
        _x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
        _x11.XFlush(dpy)


def selection_owner(display, selection):
    with _Display(display) as dpy:
        atom = _x11.XInternAtom(dpy, selection.encode(), 1)
        return _x11.XGetSelectionOwner(dpy, atom) if atom else 0


def window_icons(display, window):
    """[(width, height, [0xAARRGGBB per pixel, row by row])] in the order the
    window lists them; [] when it has no _NET_WM_ICON."""
    with _Display(display) as dpy:
        atom = _x11.XInternAtom(dpy, b"_NET_WM_ICON", 0)
        actual_type, fmt = ctypes.c_ulong(), ctypes.c_int()
        count, after = ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.POINTER(ctypes.c_ulong)()
        status = _x11.XGetWindowProperty(dpy, window, atom, 0, 1 << 20, 0, 0,  # AnyPropertyType
                                         ctypes.byref(actual_type), ctypes.byref(fmt),
                                         ctypes.byref(count), ctypes.byref(after),
                                         ctypes.byref(data))
        if status != 0 or not data:
            return []
        # Format-32 data arrives as C longs, whatever their width.
        values = [data[i] & 0xFFFFFFFF for i in range(count.value)]
        _x11.XFree(data)
    icons = []
    while len(values) >= 2:
        w, h = values[0], values[1]
        icons.append((w, h, values[2:2 + w * h]))
        values = values[2 + w * h:]
    return icons
