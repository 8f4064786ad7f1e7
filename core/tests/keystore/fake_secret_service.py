#!/usr/bin/python3
"""A small Secret Service on the session bus for the secret-store tests.

It speaks the freedesktop Secret Service API with plain sessions only, and
behaves as its one argument, a JSON object, says:

  alias        path behind the "default" alias ("/" when unset)
  collections  {path: {"locked": bool}}
  items        [{"collection": path, "attributes": {...}, "secret": text}]
  prompt       what the unlock prompt does: "accept" (unlocks), "dismiss",
               "ignore" (unlocks nothing but completes) or "never" (never completes)
  answers      false: the service owns its name but never answers
"""

import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.secrets"
ROOT = "/org/freedesktop/secrets"
SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
PROMPT = "org.freedesktop.Secret.Prompt"
PROPERTIES = "org.freedesktop.DBus.Properties"

CONFIG = json.loads(sys.argv[1])


class IsLocked(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.IsLocked"


class NotSupported(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.NotSupported"


class Store:
    def __init__(self, bus):
        self.bus = bus
        self.locked = {p: c.get("locked", False) for p, c in CONFIG.get("collections", {}).items()}
        self.collections = [Collection(self, p) for p in self.locked]
        self.items = []
        self.serial = 0
        for entry in CONFIG.get("items", []):
            self.add_item(entry["collection"], entry["attributes"], entry["secret"].encode(), "fake item")

    def add_item(self, collection, attributes, secret, label):
        self.serial += 1
        item = Item(self, "%s/%d" % (collection, self.serial), collection, dict(attributes), secret, label)
        self.items.append(item)
        return item

    def collection_of(self, path):
        return path if path in self.locked else path.rsplit("/", 1)[0]

    def is_locked(self, path):
        return self.locked.get(self.collection_of(path), False)

    def prompt(self, objects):
        self.serial += 1
        return Prompt(self, "%s/prompt/%d" % (ROOT, self.serial), objects)


class Service(dbus.service.Object):
    def __init__(self, store):
        super().__init__(store.bus, ROOT)
        self.store = store
        self.sessions = 0

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo", async_callbacks=("reply", "error"))
    def OpenSession(self, algorithm, _input, reply, error):
        if not CONFIG.get("answers", True):
            return
        if algorithm != "plain":
            error(NotSupported("only plain sessions are offered here"))
            return
        self.sessions += 1
        reply(dbus.String("", variant_level=1), dbus.ObjectPath("%s/session/%d" % (ROOT, self.sessions)))

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        return dbus.ObjectPath(CONFIG.get("alias", "/") if name == "default" else "/")

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        found = [i for i in self.store.items if all(i.attributes.get(k) == v for k, v in attributes.items())]
        unlocked = [i.path for i in found if not self.store.is_locked(i.path)]
        locked = [i.path for i in found if self.store.is_locked(i.path)]
        return dbus.Array(unlocked, signature="o"), dbus.Array(locked, signature="o")

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        if not any(self.store.is_locked(o) for o in objects):
            return dbus.Array(objects, signature="o"), dbus.ObjectPath("/")
        return dbus.Array([], signature="o"), dbus.ObjectPath(self.store.prompt(list(objects)).path)

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, _interface, name):
        if name == "Collections":
            return dbus.Array([c.path for c in self.store.collections], signature="o")
        raise dbus.DBusException("no property " + name)


class Collection(dbus.service.Object):
    def __init__(self, store, path):
        super().__init__(store.bus, path)
        self.store = store
        self.path = path

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, _interface, name):
        if name == "Locked":
            return dbus.Boolean(self.store.locked[self.path])
        raise dbus.DBusException("no property " + name)

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        if self.store.locked[self.path]:
            raise IsLocked("collection is locked")
        attributes = dict(properties.get("org.freedesktop.Secret.Item.Attributes", {}))
        label = str(properties.get("org.freedesktop.Secret.Item.Label", ""))
        value = bytes(secret[2])
        for item in self.store.items:
            if replace and item.collection == self.path and item.attributes == attributes:
                item.secret, item.label = value, label
                return dbus.ObjectPath(item.path), dbus.ObjectPath("/")
        return dbus.ObjectPath(self.store.add_item(self.path, attributes, value, label).path), dbus.ObjectPath("/")


class Item(dbus.service.Object):
    def __init__(self, store, path, collection, attributes, secret, label):
        super().__init__(store.bus, path)
        self.store = store
        self.path = path
        self.collection = collection
        self.attributes = attributes
        self.secret = secret
        self.label = label

    @dbus.service.method(ITEM, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        if self.store.is_locked(self.path):
            raise IsLocked("item is locked")
        return (session, dbus.ByteArray(b""), dbus.ByteArray(self.secret), "text/plain")

    @dbus.service.method(ITEM, in_signature="", out_signature="o")
    def Delete(self):
        if self.store.is_locked(self.path):
            raise IsLocked("item is locked")
        self.store.items.remove(self)
        self.remove_from_connection()
        return dbus.ObjectPath("/")


class Prompt(dbus.service.Object):
    def __init__(self, store, path, objects):
        super().__init__(store.bus, path)
        self.store = store
        self.path = path
        self.objects = objects

    @dbus.service.method(PROMPT, in_signature="s", out_signature="")
    def Prompt(self, _window_id):
        mode = CONFIG.get("prompt", "accept")
        if mode == "never":
            return
        if mode == "accept":
            for o in self.objects:
                self.store.locked[self.store.collection_of(o)] = False
        unlocked = self.objects if mode == "accept" else []

        # Completed follows the method's reply, as from a real prompt.
        def complete():
            self.Completed(mode == "dismiss", dbus.Array(unlocked, signature="o"))
            return False

        GLib.idle_add(complete)

    @dbus.service.signal(PROMPT, signature="bv")
    def Completed(self, dismissed, result):
        pass


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    store = Store(bus)
    service = Service(store)
    name = dbus.service.BusName(BUS_NAME, bus)
    GLib.MainLoop().run()
    del service, name


if __name__ == "__main__":
    main()
