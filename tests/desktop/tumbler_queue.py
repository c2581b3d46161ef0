"""Asks tumbler, over the session bus, for NORMAL thumbnails of FILEs.

Usage: tumbler_queue.py FILE...

Waits for the thumbnailer service's name on the bus, queues every file in
one request (each with its content type as the desktop sees it), and
collects the Ready, Error and Finished signals of that request. Prints one
JSON line per file: its URI, its type, and "ready" or the error tumbler gave.
"""
import json
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.thumbnails.Thumbnailer1"
PATH = "/org/freedesktop/thumbnails/Thumbnailer1"


def main():
    files = [Gio.File.new_for_path(p) for p in sys.argv[1:]]
    uris = [f.get_uri() for f in files]
    mimes = [f.query_info("standard::content-type", Gio.FileQueryInfoFlags.NONE, None).get_content_type()
             for f in files]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    loop = GLib.MainLoop()
    outcome = {}
    state = {"handle": None, "finished": set()}

    def on_signal(_conn, _sender, _path, _iface, signal, params):
        args = params.unpack()
        if signal == "Ready":
            for uri in args[1]:
                outcome.setdefault(uri, "ready")
        elif signal == "Error":
            for uri in args[1]:
                outcome[uri] = "error %d: %s" % (args[2], args[3])
        elif signal == "Finished":
            state["finished"].add(args[0])
        if state["handle"] in state["finished"]:
            loop.quit()

    bus.signal_subscribe(NAME, NAME, None, PATH, None, Gio.DBusSignalFlags.NONE, on_signal)
    # The daemon was started beside this client: wait for its name.
    for _ in range(200):
        owner = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameHasOwner", GLib.Variant("(s)", (NAME,)), None, Gio.DBusCallFlags.NONE, -1, None)
        if owner.unpack()[0]:
            break
        GLib.usleep(50000)
    reply = bus.call_sync(NAME, PATH, NAME, "Queue", GLib.Variant("(asasssu)", (uris, mimes, "normal", "default", 0)),
                          None, Gio.DBusCallFlags.NONE, -1, None)
    state["handle"] = reply.unpack()[0]
    if state["handle"] not in state["finished"]:
        GLib.timeout_add_seconds(120, loop.quit)
        loop.run()
    if state["handle"] not in state["finished"]:
        print("tumbler did not finish the request", file=sys.stderr)
        sys.exit(2)
    for uri, mime in zip(uris, mimes):
        print(json.dumps({"uri": uri, "mime": mime, "outcome": outcome.get(uri, "no answer")}), flush=True)


main()
