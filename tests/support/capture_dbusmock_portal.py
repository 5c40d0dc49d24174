'''Stand-in for the XDG desktop portal's Screenshot interface, for capture tests
(python3-dbusmock template).

Screenshot(parent_window, options) copies the PNG named by the "png" parameter into the "dir"
parameter (as the portal saves into the user's pictures), creates the Request object named by
the caller's handle_token, emits its Response (0 and the file's uri, or "response" when given)
and answers the request's path.
'''
import dbus

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Screenshot'
SYSTEM_BUS = False


def load(mock, parameters):
    png = parameters.get('png', '')
    out_dir = parameters.get('dir', '/tmp')
    response = int(parameters.get('response', 0))
    code = f'''
import shutil
token = str(args[1].get('handle_token', 'none'))
path = '/org/freedesktop/portal/desktop/request/caller/' + token
target = {out_dir!r} + '/Screenshot-' + token + '.png'
shutil.copyfile({png!r}, target)
self.AddObject(path, 'org.freedesktop.portal.Request', {{}}, [])
results = {{'uri': dbus.String('file://' + target, variant_level=1)}} if {response} == 0 else {{}}
objects[path].EmitSignal('org.freedesktop.portal.Request', 'Response', 'ua{{sv}}',
                         [dbus.UInt32({response}), dbus.Dictionary(results, signature='sv')])
ret = dbus.ObjectPath(path)
'''
    mock.AddMethod(MAIN_IFACE, 'Screenshot', 'sa{sv}', 'o', code)
