"""Thumbnails FILEs with GNOME's thumbnail factory, as a file manager does.

Usage: gnome_factory.py MARKS_DIR FILE...

For each file, one JSON line on stdout: its content type as the desktop sees
it, whether any thumbnailer claims it, and what came of generating a NORMAL
(128) thumbnail: its size, or the error and whether the failure was recorded
(as a file manager records it, so that it is not retried). Before file N the
process changes into MARKS_DIR/N, so that a trace of its system calls
(strace -e trace=execve,chdir) shows which programs ran for which file.

Run it with /usr/bin/python3 (the system's gi) and a fresh HOME and
XDG_CACHE_HOME: failures are cached there and never retried.
"""
import json
import os
import sys

import gi

gi.require_version("GnomeDesktop", "3.0")
from gi.repository import Gio, GLib, GnomeDesktop  # noqa: E402


def main():
    marks, files = sys.argv[1], sys.argv[2:]
    factory = GnomeDesktop.DesktopThumbnailFactory.new(GnomeDesktop.DesktopThumbnailSize.NORMAL)
    for index, path in enumerate(files):
        mark = os.path.join(marks, str(index))
        os.makedirs(mark, exist_ok=True)
        os.chdir(mark)
        f = Gio.File.new_for_path(path)
        info = f.query_info("standard::content-type,time::modified", Gio.FileQueryInfoFlags.NONE, None)
        mime = info.get_content_type()
        mtime = info.get_attribute_uint64("time::modified")
        uri = f.get_uri()
        result = {"file": path, "mime": mime, "claimed": factory.can_thumbnail(uri, mime, mtime)}
        try:
            pixbuf = factory.generate_thumbnail(uri, mime, None)
        except GLib.Error as error:
            pixbuf = None
            result["error"] = error.message
        if pixbuf is not None:
            result["width"], result["height"] = pixbuf.get_width(), pixbuf.get_height()
            factory.save_thumbnail(pixbuf, uri, mtime, None)
        else:
            factory.create_failed_thumbnail(uri, mtime, None)
            result["failure_recorded"] = factory.has_valid_failed_thumbnail(uri, mtime)
        print(json.dumps(result), flush=True)


main()
