'''Stand-in for GNOME Shell's screenshot interface, for capture tests (python3-dbusmock template).

ScreenshotArea(x, y, width, height, flash, filename) copies the PNG named by the "png" parameter
to filename and answers (true, filename), like the shell does; with "refuse" it answers false.
'''
import dbus

BUS_NAME = 'org.gnome.Shell.Screenshot'
MAIN_OBJ = '/org/gnome/Shell/Screenshot'
MAIN_IFACE = 'org.gnome.Shell.Screenshot'
SYSTEM_BUS = False


def load(mock, parameters):
    png = parameters.get('png', '')
    if parameters.get('refuse'):
        code = 'ret = (False, args[5])'
    else:
        code = f'import shutil; shutil.copyfile({png!r}, args[5]); ret = (True, args[5])'
    mock.AddMethod(MAIN_IFACE, 'ScreenshotArea', 'iiiibs', 'bs', code)
