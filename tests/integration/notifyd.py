"""A desktop notification server for the app's tests: python3-dbusmock's notification-daemon
template on a session bus (the test's own, or a private one started here), with the calls it
received and the click a user would make on a notice."""

import os
import pathlib
import subprocess

from appdriver import BUS_CONFIG
from wgnet import wait_for

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
MOCK = "org.freedesktop.DBus.Mock"


class SessionBus:
    """dbus-daemon with the configuration above, in root."""

    def __init__(self, root):
        root = pathlib.Path(root)
        root.mkdir(parents=True, exist_ok=True)
        (root / "bus.conf").write_text(BUS_CONFIG.format(dir=root))
        self.proc = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address=1",
                                      f"--config-file={root / 'bus.conf'}"],
                                     stdout=subprocess.PIPE, text=True)
        self.address = self.proc.stdout.readline().strip()
        assert self.address, "dbus-daemon gave no address"

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class NotificationServer:
    """The template's server on the bus at address; Notify answers with a new id, or with
    replaces_id when that is not 0."""

    def __init__(self, address, methods=None):
        """methods: in place of the template, (name, in, out, code) of each method, as
        dbusmock's AddMethod takes them."""
        import dbus  # python3-dbus, Debian's
        self.address = address
        env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        what = (["--template", "notification_daemon"] if methods is None else
                [NAME, PATH, NAME])
        self.proc = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", *what],
                                     env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.bus = dbus.bus.BusConnection(address)
        wait_for(lambda: self.bus.name_has_owner(NAME), what="the notification server")
        self.mock = dbus.Interface(self.bus.get_object(NAME, PATH), MOCK)
        for name, in_sig, out_sig, code in methods or ():
            self.mock.AddMethod(NAME, name, in_sig, out_sig, code)

    def calls(self, method):
        """The arguments of every call of method, oldest first, as Python values."""
        return [[_plain(a) for a in args] for _, name, args in self.mock.GetCalls()
                if str(name) == method]

    def notices(self):
        """Every Notify as a dict of its arguments."""
        keys = ("app_name", "replaces_id", "app_icon", "summary", "body", "actions", "hints",
                "expire_timeout")
        return [dict(zip(keys, args)) for args in self.calls("Notify")]

    def click(self, notice_id, action="default"):
        """ActionInvoked from the server, as the user's click on notice_id."""
        import dbus
        self.mock.EmitSignal(NAME, "ActionInvoked", "us",
                             [dbus.UInt32(notice_id), dbus.String(action)])

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.bus.close()


class UserNotificationServer:
    """The template's server as another user (prefix, e.g. setpriv's) on that user's session
    bus, which answers no one else: a desktop that shows notices, with no look at them."""

    def __init__(self, address, prefix):
        env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.proc = subprocess.Popen([*prefix, "/usr/bin/python3", "-m", "dbusmock", "--template",
                                      "notification_daemon"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def owned():
            r = subprocess.run([*prefix, "dbus-send", f"--bus={address}", "--print-reply",
                                "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.NameHasOwner", f"string:{NAME}"],
                               capture_output=True, text=True, timeout=30)
            return "boolean true" in r.stdout
        wait_for(owned, what="the notification server")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def _plain(value):
    """dbus-python's values as plain ones."""
    import dbus
    if isinstance(value, (dbus.Array, list)):
        return [_plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.String, str)):
        return str(value)
    if isinstance(value, (dbus.Boolean,)):
        return bool(value)
    if isinstance(value, (int, dbus.UInt32, dbus.Int32, dbus.Byte)):
        return int(value)
    return value
