'''Counts what is drawn on the X screen for a while: the XDamage rectangles reported for the root
window and everything on it, as repaints a second and pixels per repaint. Only the agent draws on
the benchmark's private X server, so this is what its view repaints, independent of the machine's
load. Usage: damage.py SECONDS   (prints one JSON line)
Plain libX11/libXdamage through ctypes, as the test helpers do.'''
import ctypes
import ctypes.util
import json
import sys
import time

x11 = ctypes.CDLL(ctypes.util.find_library('X11') or 'libX11.so.6')
xdamage = ctypes.CDLL(ctypes.util.find_library('Xdamage') or 'libXdamage.so.1')
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XPending.argtypes = [ctypes.c_void_p]
x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
xdamage.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
xdamage.XDamageCreate.restype = ctypes.c_ulong
xdamage.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]

class XDamageNotifyEvent(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('drawable', ctypes.c_ulong), ('damage', ctypes.c_ulong),
                ('level', ctypes.c_int), ('more', ctypes.c_int), ('timestamp', ctypes.c_ulong),
                ('area_x', ctypes.c_short), ('area_y', ctypes.c_short), ('area_w', ctypes.c_ushort),
                ('area_h', ctypes.c_ushort), ('geo_x', ctypes.c_short), ('geo_y', ctypes.c_short),
                ('geo_w', ctypes.c_ushort), ('geo_h', ctypes.c_ushort)]

REPORT_RAW_RECTANGLES = 0
seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
dpy = x11.XOpenDisplay(None)
if not dpy:
    sys.exit('no X display')
event_base, error_base = ctypes.c_int(), ctypes.c_int()
if not xdamage.XDamageQueryExtension(dpy, ctypes.byref(event_base), ctypes.byref(error_base)):
    sys.exit('no XDamage extension')
xdamage.XDamageCreate(dpy, x11.XDefaultRootWindow(dpy), REPORT_RAW_RECTANGLES)
x11.XFlush(dpy)

buf = ctypes.create_string_buffer(192)  # an XEvent
rects, pixels, frames, last_ts = 0, 0, 0, None
end = time.monotonic() + seconds
while time.monotonic() < end:
    while x11.XPending(dpy):
        x11.XNextEvent(dpy, buf)
        ev = XDamageNotifyEvent.from_buffer(buf)
        if ev.type != event_base.value:
            continue
        rects += 1
        pixels += ev.area_w * ev.area_h
        if ev.timestamp != last_ts:  # rectangles of one repaint share the server time
            frames += 1
            last_ts = ev.timestamp
    time.sleep(0.02)
print(json.dumps({'seconds': seconds, 'repaints_per_s': round(frames / seconds, 2),
                  'pixels_per_repaint': round(pixels / frames) if frames else 0, 'rectangles': rects}))
