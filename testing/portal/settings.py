#!/usr/bin/python3
"""The desktop portal's settings for a test's private session bus
(org.freedesktop.portal.Desktop at /org/freedesktop/portal/desktop, interface
org.freedesktop.portal.Settings): Read, ReadOne and ReadAll of the appearance settings, and
SettingChanged when a line on standard input changes one:

    {"namespace": "org.freedesktop.appearance", "key": "color-scheme", "value": 1}

Values are unsigned integers (color-scheme: 0 no preference, 1 dark, 2 light; contrast: 1
high) or Booleans. It answers {"ready": true} once the name is owned and {"changed": ...} after
each signal. The bus is the one in DBUS_SESSION_BUS_ADDRESS; the end of input ends it.

    /usr/bin/python3 testing/portal/settings.py --color-scheme 2
"""

import argparse
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SETTINGS = "org.freedesktop.portal.Settings"


def say(**what):
    print(json.dumps(what), flush=True)


def typed(value, variants=0):
    kind = dbus.Boolean if isinstance(value, bool) else dbus.UInt32
    return kind(value, variant_level=variants)


class Settings(dbus.service.Object):
    def __init__(self, bus, values):
        super().__init__(bus, PATH)
        self.values = values  # {(namespace, key): value}

    def lookup(self, namespace, key, variants=0):
        if (namespace, key) not in self.values:
            raise dbus.exceptions.DBusException(
                f"no setting {namespace} {key}",
                name="org.freedesktop.portal.Error.NotFound")
        return typed(self.values[(namespace, key)], variants)

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def ReadOne(self, namespace, key):
        return self.lookup(namespace, key)

    # The older form wraps the value in a second variant.
    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        return self.lookup(namespace, key, variants=2)

    @dbus.service.method(SETTINGS, in_signature="as", out_signature="a{sa{sv}}")
    def ReadAll(self, namespaces):
        out = {}
        for (namespace, key), value in self.values.items():
            if not namespaces or namespace in namespaces:
                out.setdefault(namespace, dbus.Dictionary({}, signature="sv"))[key] = typed(value)
        return dbus.Dictionary(out, signature="sa{sv}")

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass

    def change(self, namespace, key, value):
        self.values[(namespace, key)] = value
        self.SettingChanged(namespace, key, typed(value))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--color-scheme", type=int, default=0)
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    settings = Settings(bus, {("org.freedesktop.appearance", "color-scheme"): args.color_scheme})
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def line_in(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        what = json.loads(line)
        settings.change(what["namespace"], what["key"], what["value"])
        say(changed=what)
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, line_in)
    say(ready=True)
    loop.run()
    del name, settings


if __name__ == "__main__":
    main()
