'''Maps an X window with the given class and title and makes it the active window the way a
window manager would: by setting _NET_ACTIVE_WINDOW on the root window (the test's X server runs
no window manager). Prints the window id, then keeps the window until stdin closes or it is told
to set a new title with a line "title NEW TITLE" on stdin.

Usage: flows_x_window.py CLASS TITLE
Plain libX11 through ctypes, so it needs nothing beyond the X libraries the agent uses anyway.
'''
import ctypes
import ctypes.util
import os
import sys

XA_ATOM, XA_CARDINAL, XA_STRING, XA_WINDOW = 4, 6, 31, 33
PROP_MODE_REPLACE = 0

x11 = ctypes.CDLL(ctypes.util.find_library('X11') or 'libX11.so.6')
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XCreateSimpleWindow.restype = ctypes.c_ulong
x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                    ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
x11.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]


def main():
    if len(sys.argv) != 3:
        print('usage: flows_x_window.py CLASS TITLE', file=sys.stderr)
        return 2
    wm_class, title = sys.argv[1], sys.argv[2]
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        print('[flows-x-window] cannot open the display', file=sys.stderr)
        return 1
    root = x11.XDefaultRootWindow(dpy)
    win = x11.XCreateSimpleWindow(dpy, root, 0, 0, 320, 200, 0, 0, 0xffffff)
    atom = lambda name: x11.XInternAtom(dpy, name.encode(), 0)
    utf8 = atom('UTF8_STRING')

    def set_bytes(window, prop, kind, data):
        buf = ctypes.create_string_buffer(data, len(data))
        x11.XChangeProperty(dpy, window, prop, kind, 8, PROP_MODE_REPLACE, buf, len(data))

    def set_long(window, prop, kind, value):
        v = ctypes.c_ulong(value)
        x11.XChangeProperty(dpy, window, prop, kind, 32, PROP_MODE_REPLACE, ctypes.byref(v), 1)

    def set_title(text):
        set_bytes(win, atom('_NET_WM_NAME'), utf8, text.encode())
        set_bytes(win, atom('WM_NAME'), XA_STRING, text.encode('latin-1', 'replace'))
        x11.XSync(dpy, 0)

    set_bytes(win, atom('WM_CLASS'), XA_STRING, f'{wm_class}\0{wm_class}\0'.encode())
    set_long(win, atom('_NET_WM_PID'), XA_CARDINAL, os.getpid())
    set_title(title)
    x11.XMapWindow(dpy, win)
    set_long(root, atom('_NET_ACTIVE_WINDOW'), XA_WINDOW, win)
    x11.XSync(dpy, 0)
    print(hex(win), flush=True)
    for line in sys.stdin:
        if line.startswith('title '):
            set_title(line[len('title '):].rstrip('\n'))
            print('ok', flush=True)
    set_long(root, atom('_NET_ACTIVE_WINDOW'), XA_WINDOW, 0)
    x11.XDestroyWindow(dpy, win)
    x11.XCloseDisplay(dpy)
    return 0


if __name__ == '__main__':
    sys.exit(main())
