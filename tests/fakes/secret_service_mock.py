'''A Secret Service for the credential store's tests (a python3-dbusmock template).

One collection, "login", with the items given in the parameters ("items": a list of
{"service", "account", "secret", "locked"}). Sessions are "plain" only. Unlocking a locked
item goes through a prompt, which the test's property com.nimbet.Test.GrantUnlock answers:
false dismisses it (the default), true grants it.
'''

import dbus

from dbusmock import mockobject

BUS_NAME = 'org.freedesktop.secrets'
MAIN_OBJ = '/org/freedesktop/secrets'
MAIN_IFACE = 'org.freedesktop.Secret.Service'
SYSTEM_BUS = False

ITEM_IFACE = 'org.freedesktop.Secret.Item'
PROMPT_IFACE = 'org.freedesktop.Secret.Prompt'
TEST_IFACE = 'com.nimbet.Test'
COLLECTION = MAIN_OBJ + '/collection/login'
PROMPT = MAIN_OBJ + '/prompt/unlock'

OPEN_SESSION = '''
if args[0] != 'plain':
    raise dbus.exceptions.DBusException('only plain sessions', name='org.freedesktop.DBus.Error.NotSupported')
ret = (dbus.String('', variant_level=1), dbus.ObjectPath('/org/freedesktop/secrets/session/1'))
'''

SEARCH_ITEMS = '''
want = dict(args[0])
unlocked, locked = [], []
for path, obj in list(objects.items()):
    if not path.startswith('/org/freedesktop/secrets/collection/login/'):
        continue
    attributes = obj.Get('org.freedesktop.Secret.Item', 'Attributes')
    matches = True
    for k, v in want.items():
        matches = matches and attributes.get(k) == v
    if matches:
        is_locked = obj.Get('org.freedesktop.Secret.Item', 'Locked')
        (locked if is_locked else unlocked).append(dbus.ObjectPath(path))
ret = (dbus.Array(unlocked, signature='o'), dbus.Array(locked, signature='o'))
'''

UNLOCK = '''
locked, unlocked = [], []
for p in args[0]:
    if p in objects and objects[p].Get('org.freedesktop.Secret.Item', 'Locked'):
        locked.append(p)
    else:
        unlocked.append(dbus.ObjectPath(p))
objects['/org/freedesktop/secrets/prompt/unlock'].pending = locked
ret = (dbus.Array(unlocked, signature='o'),
       dbus.ObjectPath('/org/freedesktop/secrets/prompt/unlock' if locked else '/'))
'''

GET_SECRETS = '''
out = {}
for p in args[0]:
    item = objects.get(p)
    if item is None or item.Get('org.freedesktop.Secret.Item', 'Locked'):
        continue
    secret = item.Get('com.nimbet.Test', 'Secret')
    out[dbus.ObjectPath(p)] = dbus.Struct((args[1], dbus.ByteArray(b''), dbus.ByteArray(secret.encode()),
                                           'text/plain'), signature='oayays')
ret = dbus.Dictionary(out, signature='o(oayays)')
'''

# The prompt answers after its method call has returned, as a real one does. (Method code runs
# under exec with its own locals: no comprehension or closure may read them.)
PROMPT_CALL = '''
from gi.repository import GLib
grant = bool(objects['/org/freedesktop/secrets'].Get('com.nimbet.Test', 'GrantUnlock'))
paths = []
if grant:
    for p in getattr(self, 'pending', []):
        objects[p].Set('org.freedesktop.Secret.Item', 'Locked', False)
        paths.append(dbus.ObjectPath(p))
result = dbus.Array(paths, signature='o', variant_level=1)
GLib.idle_add(lambda s=self, d=not grant, r=result: s.EmitSignal('org.freedesktop.Secret.Prompt', 'Completed',
                                                                  'bv', [d, r]) and False)
'''

# A locked item cannot be deleted, as in a real keyring.
DELETE = '''
if self.Get('org.freedesktop.Secret.Item', 'Locked'):
    raise dbus.exceptions.DBusException('the item is locked', name='org.freedesktop.Secret.Error.IsLocked')
objects['/org/freedesktop/secrets'].RemoveObject(self.path)
ret = dbus.ObjectPath('/')
'''


def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [
        ('OpenSession', 'sv', 'vo', OPEN_SESSION),
        ('SearchItems', 'a{ss}', 'aoao', SEARCH_ITEMS),
        ('Unlock', 'ao', 'aoo', UNLOCK),
        ('GetSecrets', 'aoo', 'a{o(oayays)}', GET_SECRETS),
    ])
    mock.AddProperties(MAIN_IFACE, {'Collections': dbus.Array([dbus.ObjectPath(COLLECTION)], signature='o')})
    mock.AddProperties(TEST_IFACE, {'GrantUnlock': dbus.Boolean(False)})
    mock.AddObject(MAIN_OBJ + '/session/1', 'org.freedesktop.Secret.Session', {}, [('Close', '', '', '')])
    mock.AddObject(PROMPT, PROMPT_IFACE, {}, [('Prompt', 's', '', PROMPT_CALL), ('Dismiss', '', '', '')])
    for n, item in enumerate(parameters.get('items', []), start=1):
        path = '%s/%d' % (COLLECTION, n)
        mock.AddObject(path, ITEM_IFACE, {
            'Locked': dbus.Boolean(item.get('locked', False)),
            'Attributes': dbus.Dictionary({'service': item['service'], 'account': item['account']}, signature='ss'),
            'Label': dbus.String(item['service'] + ' ' + item['account']),
            'Created': dbus.UInt64(0),
            'Modified': dbus.UInt64(0),
        }, [('Delete', '', 'o', DELETE)])
        mockobject.objects[path].AddProperties(TEST_IFACE, {'Secret': dbus.String(item['secret'])})
