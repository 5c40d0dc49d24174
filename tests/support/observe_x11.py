#!/usr/bin/python3
# Puts windows on the X server named by DISPLAY for the observation end-to-end tests, through
# the real libX11 (ctypes, so nothing has to be compiled). No window manager runs under Xvfb,
# so this program also plays its one part the tests need: setting _NET_ACTIVE_WINDOW on the root.
#
# One JSON request per line on stdin, one JSON answer per line on stdout:
#   {"op": "screen"}                                   -> {"width": W, "height": H, "depth": D}
#   {"op": "window", "title": T, "wm_class": [a, b]}   -> {"id": N}  (unmapped, _NET_WM_NAME and WM_CLASS set)
#   {"op": "rect", "x":, "y":, "w":, "h":, "rgb": 0xRRGGBB} -> {"id": N}  (mapped, filled by the server)
#   {"op": "activate", "id": N}                        -> {}  (_NET_ACTIVE_WINDOW on the root)
#   {"op": "deactivate"}                               -> {}  (the root property deleted)
# The windows live as long as this process: it exits at end of input.
import ctypes
import json
import sys

x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XDefaultDepth.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XCreateSimpleWindow.restype = ctypes.c_ulong
x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                              ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
x.XDeleteProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

PROP_MODE_REPLACE = 0
XA_STRING = 31
XA_WINDOW = 33

dpy = x.XOpenDisplay(None)
if not dpy:
    print("[observe-x11] cannot open the display", file=sys.stderr)
    sys.exit(1)
root = x.XDefaultRootWindow(dpy)


def atom(name):
    return x.XInternAtom(dpy, name.encode(), 0)


def set_bytes(win, prop, type_, data):
    buf = ctypes.create_string_buffer(data, len(data))
    x.XChangeProperty(dpy, win, atom(prop), type_, 8, PROP_MODE_REPLACE, buf, len(data))


def handle(req):
    op = req["op"]
    if op == "screen":
        return {"width": x.XDisplayWidth(dpy, 0), "height": x.XDisplayHeight(dpy, 0), "depth": x.XDefaultDepth(dpy, 0)}
    if op == "window":
        win = x.XCreateSimpleWindow(dpy, root, 0, 0, 200, 100, 0, 0, 0)
        set_bytes(win, "_NET_WM_NAME", atom("UTF8_STRING"), req["title"].encode())
        set_bytes(win, "WM_CLASS", XA_STRING, b"".join(part.encode() + b"\0" for part in req["wm_class"]))
        x.XSync(dpy, 0)
        return {"id": win}
    if op == "rect":
        win = x.XCreateSimpleWindow(dpy, root, req["x"], req["y"], req["w"], req["h"], 0, 0, req["rgb"])
        x.XMapWindow(dpy, win)
        x.XSync(dpy, 0)
        return {"id": win}
    if op == "activate":
        # Format 32 data is passed to Xlib as C longs.
        value = (ctypes.c_long * 1)(req["id"])
        x.XChangeProperty(dpy, root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PROP_MODE_REPLACE, value, 1)
        x.XSync(dpy, 0)
        return {}
    if op == "deactivate":
        x.XDeleteProperty(dpy, root, atom("_NET_ACTIVE_WINDOW"))
        x.XSync(dpy, 0)
        return {}
    raise ValueError("unknown op " + op)


for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    try:
        answer = handle(json.loads(line))
    except Exception as e:  # the test sees the failure as an answer, not as a silent hang
        answer = {"error": str(e)}
    print(json.dumps(answer), flush=True)
