#!/usr/bin/env python3
"""Writes hostile and odd update packages, made with python's own tar and gzip writers, into a folder.

usage: make_archives.py <folder> <outside>   (<outside> is an absolute folder that no entry may reach)
"""
import gzip
import io
import sys
import tarfile

folder, outside = sys.argv[1], sys.argv[2]


def entry(name, kind="file", data=b"", link="", mode=0o644):
    info = tarfile.TarInfo(name)
    info.mode = mode
    info.mtime = 1_600_000_000
    if kind == "dir":
        info.type = tarfile.DIRTYPE
        info.mode = 0o755
    elif kind == "symlink":
        info.type, info.linkname = tarfile.SYMTYPE, link
    elif kind == "hardlink":
        info.type, info.linkname = tarfile.LNKTYPE, link
    elif kind == "chardev":
        info.type, info.devmajor, info.devminor = tarfile.CHRTYPE, 1, 3
    elif kind == "fifo":
        info.type = tarfile.FIFOTYPE
    else:
        info.size = len(data)
    return info, data


def package(name, entries):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for info, data in entries:
            tar.addfile(info, io.BytesIO(data) if info.isfile() else None)
    with open(f"{folder}/{name}", "wb") as out:
        out.write(gzip.compress(raw.getvalue()))


top = entry("Name.app/", "dir")
exe = entry("Name.app/Contents/MacOS/name", data=b"#!/bin/sh\n", mode=0o755)


def info_plist(program=None):
    key = b"<key>CFBundleExecutable</key><string>%s</string>" % program.encode() if program else b""
    return entry("Name.app/Contents/Info.plist", data=b"<plist><dict>" + key + b"</dict></plist>\n")


plist = info_plist("name")

package("parent-first", [top, entry("../x", data=b"x")])
package("absolute", [top, entry("/abs", data=b"x")])
package("absolute-outside", [top, entry(outside + "/x", data=b"x")])
package("parent-inside", [top, exe, entry("a/../../x", data=b"x")])
package("parent-last", [top, exe, entry("Name.app/Contents/..", "dir")])
package("symlink-to-root", [top, exe, entry("Name.app/root", "symlink", link="/"),
                            entry("Name.app/root" + outside + "/x", data=b"x")])
package("symlink-to-outside", [top, exe, entry("Name.app/out", "symlink", link=outside),
                               entry("Name.app/out/x", data=b"x")])
package("symlink-up", [top, exe, entry("Name.app/up", "symlink", link="../.."),
                       entry("Name.app/up/x", data=b"x")])
# The link is replaced by a folder entry of the same name: still through the link.
package("symlink-then-folder", [top, exe, entry("Name.app/out", "symlink", link=outside),
                                entry("Name.app/out/", "dir")])
package("hardlink-outside", [top, exe, entry("Name.app/passwd", "hardlink", link=outside + "/secret")])
package("hardlink-inside", [top, exe, entry("Name.app/same", "hardlink", link="Name.app/Contents/MacOS/name")])
package("device-node", [top, exe, entry("Name.app/null", "chardev")])
package("fifo", [top, exe, entry("Name.app/pipe", "fifo")])
package("top-level-file", [top, exe, entry("README", data=b"readme")])
package("top-level-symlink", [top, exe, entry("link", "symlink", link="/")])

# A header that announces 10 GiB, followed by a few bytes and the end of the stream.
big = tarfile.TarInfo("Name.app/big")
big.size = 10 << 30
big.mtime = 1_600_000_000
with open(f"{folder}/announced-10gib", "wb") as out:
    out.write(gzip.compress(big.tobuf(format=tarfile.GNU_FORMAT) + b"\0" * 4096))

# Not a package at all, or not only one.
raw = io.BytesIO()
with tarfile.open(fileobj=raw, mode="w") as tar:
    info, data = exe
    tar.addfile(info, io.BytesIO(data))
with open(f"{folder}/plain-tar", "wb") as out:
    out.write(raw.getvalue())
with open(f"{folder}/gzip-of-text", "wb") as out:
    out.write(gzip.compress(b"not a tar archive\n" * 100))
with open(f"{folder}/gzip-twice", "wb") as out:
    out.write(gzip.compress(gzip.compress(raw.getvalue())))
with open(f"{folder}/garbage", "wb") as out:
    out.write(bytes(range(256)) * 8)
with open(f"{folder}/empty", "wb") as out:
    pass

# The same file twice, then a link over a file: the later entry replaces the earlier copy.
package("replaced", [top, plist, exe, entry("Name.app/Contents/MacOS/name", data=b"second\n", mode=0o700),
                     entry("Name.app/notes", data=b"file"), entry("Name.app/notes", "symlink", link="Contents")])

# Signed packages would install, but hold no program for the restart to start.
package("top-only", [top])
package("empty-tar", [])
package("no-info-plist", [top, exe])
package("no-executable-key", [top, info_plist(), exe])
package("names-a-missing-program", [top, info_plist("other"), exe])
package("names-a-path", [top, info_plist("../../../bin/sh"), exe])
package("program-not-executable", [top, plist, entry("Name.app/Contents/MacOS/name", data=b"#!/bin/sh\n")])
package("program-is-a-folder", [top, plist, entry("Name.app/Contents/MacOS/name/", "dir")])
