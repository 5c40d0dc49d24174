'''Stand-in for the XDG desktop portal's Settings interface (python3-dbusmock template), holding
org.freedesktop.appearance color-scheme.

Parameters: "color-scheme" (the value at start, default 0); "version" 1 makes it an older portal
that only knows Read (default 2, which adds ReadOne).
The test changes the value with local.test.PortalControl.SetColorScheme(u), which emits the
portal's SettingChanged signal as the real portal does when the desktop's preference changes.
'''
import dbus

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Settings'
SYSTEM_BUS = False

CONTROL_IFACE = 'local.test.PortalControl'

_NOT_FOUND = '''
raise dbus.exceptions.DBusException('Requested setting not found',
                                     name='org.freedesktop.portal.Error.NotFound')
'''


def load(mock, parameters):
    mock.color_scheme = int(parameters.get('color-scheme', 0))
    version = int(parameters.get('version', 2))
    mock.AddProperties(MAIN_IFACE, {'version': dbus.UInt32(version)})
    is_ours = "(args[0], args[1]) == ('org.freedesktop.appearance', 'color-scheme')"
    if version >= 2:
        mock.AddMethod(MAIN_IFACE, 'ReadOne', 'ss', 'v',
                       f'if not {is_ours}:{_NOT_FOUND.replace(chr(10), chr(10) + "    ")}\n'
                       'ret = dbus.UInt32(self.color_scheme, variant_level=1)')
    # The older call answers the value wrapped in one more variant.
    mock.AddMethod(MAIN_IFACE, 'Read', 'ss', 'v',
                   f'if not {is_ours}:{_NOT_FOUND.replace(chr(10), chr(10) + "    ")}\n'
                   'ret = dbus.UInt32(self.color_scheme, variant_level=2)')
    mock.AddMethod(MAIN_IFACE, 'ReadAll', 'as', 'a{sa{sv}}',
                   "ret = dbus.Dictionary({'org.freedesktop.appearance': dbus.Dictionary("
                   "{'color-scheme': dbus.UInt32(self.color_scheme, variant_level=1)}, signature='sv')},"
                   " signature='sa{sv}')")
    mock.AddMethod(CONTROL_IFACE, 'SetColorScheme', 'u', '',
                   'self.color_scheme = int(args[0])\n'
                   "self.EmitSignal('org.freedesktop.portal.Settings', 'SettingChanged', 'ssv', "
                   "['org.freedesktop.appearance', 'color-scheme', dbus.UInt32(args[0], variant_level=1)])")
