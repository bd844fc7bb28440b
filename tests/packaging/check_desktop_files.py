#!/usr/bin/env python3
"""The desktop's registration as other readers see it: the desktop entry through desktop-file-validate,
the D-Bus service file and the bundle's Info.plist through Python's own readers, and what `cmake --install`
puts where the desktop looks.

  check_desktop_files.py --build DIR --scheme SCHEME --validate DESKTOP_FILE_VALIDATE --cmake CMAKE --writer TOOL
"""

import argparse
import configparser
import os
import plistlib
import shutil
import struct
import subprocess
import sys
import tempfile

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)


def read_ini(path):
    parser = configparser.RawConfigParser(strict=True, delimiters=("=",))
    parser.optionxform = str  # keys are case-sensitive
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    return parser


def validate(tool, path):
    r = subprocess.run([tool, path], capture_output=True, text=True)
    check(r.returncode == 0 and not r.stdout.strip(), "desktop-file-validate %s: %s%s" % (path, r.stdout, r.stderr))


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", "%s is not a PNG" % path)
    return struct.unpack(">II", head[16:24])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--scheme", required=True)
    ap.add_argument("--validate", required=True)
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--writer", required=True)
    args = ap.parse_args()

    with open(os.path.join(args.build, "Velmiron.app", "Contents", "Info.plist"), "rb") as f:
        info = plistlib.load(f)
    identifier = info["CFBundleIdentifier"]
    check(info.get("CFBundleExecutable") == "velmiron-desktop", "CFBundleExecutable: %r" % info.get("CFBundleExecutable"))
    check(info.get("CFBundleURLTypes") == [{"CFBundleURLName": identifier, "CFBundleURLSchemes": [args.scheme]}],
          "CFBundleURLTypes: %r" % info.get("CFBundleURLTypes"))

    tmp = tempfile.mkdtemp(prefix="vm-desktop-files-")
    try:
        # desktop-file-validate wants the file's own name.
        entry_path = os.path.join(tmp, identifier + ".desktop")
        shutil.copy(os.path.join(args.build, "desktop", "desktop-entry"), entry_path)
        validate(args.validate, entry_path)
        entry = read_ini(entry_path)["Desktop Entry"]
        check(entry.get("Type") == "Application", "Type: %r" % entry.get("Type"))
        check(entry.get("Name") == info["CFBundleName"], "Name: %r" % entry.get("Name"))
        check(entry.get("Icon") == identifier, "Icon: %r" % entry.get("Icon"))
        check(entry.get("MimeType") == "x-scheme-handler/%s;" % args.scheme, "MimeType: %r" % entry.get("MimeType"))
        check(entry.get("DBusActivatable") == "true", "DBusActivatable: %r" % entry.get("DBusActivatable"))
        check(entry.get("StartupWMClass") == "velmiron-desktop", "StartupWMClass: %r" % entry.get("StartupWMClass"))
        check(bool(entry.get("Categories")), "no Categories")
        exec_line = entry.get("Exec", "")
        check(exec_line.endswith(" %u") and exec_line.count("%") == 1, "Exec: %r" % exec_line)
        program = exec_line[:-3]
        check(os.path.isabs(program) and program.endswith("/velmiron-desktop"), "Exec program: %r" % program)

        service = read_ini(os.path.join(args.build, "desktop", "dbus-service"))["D-BUS Service"]
        check(service.get("Name") == identifier, "service Name: %r" % service.get("Name"))
        check(service.get("Exec") == program, "service Exec: %r" % service.get("Exec"))

        # The install rules: the entry and the service file under the identifier, the icons in hicolor.
        dest = os.path.join(tmp, "root")
        env = dict(os.environ, DESTDIR=dest)
        r = subprocess.run([args.cmake, "--install", args.build], env=env, capture_output=True, text=True)
        check(r.returncode == 0, "cmake --install: %s%s" % (r.stdout, r.stderr))
        prefix = os.path.dirname(os.path.dirname(program))  # <prefix>/bin/velmiron-desktop
        root = dest + prefix
        installed = os.path.join(root, "share", "applications", identifier + ".desktop")
        check(os.path.isfile(installed), "no installed desktop entry at %s" % installed)
        if os.path.isfile(installed):
            validate(args.validate, installed)
        check(os.path.isfile(os.path.join(root, "share", "dbus-1", "services", identifier + ".service")),
              "no installed D-Bus service file")
        check(os.access(os.path.join(dest + program), os.X_OK), "no installed executable at %s" % program)
        for size in (32, 128, 256):
            icon = os.path.join(root, "share", "icons", "hicolor", "%dx%d" % (size, size), "apps", identifier + ".png")
            check(os.path.isfile(icon), "no %dpx icon" % size)
            if os.path.isfile(icon):
                check(png_size(icon) == (size, size), "%s is %r" % (icon, png_size(icon)))

        # An executable whose path needs quoting keeps its path in both files, as the desktop and the bus
        # read them.
        from gi.repository import GLib
        odd = os.path.join(tmp, "My Apps", "50% \"off\"", "velmiron-desktop")
        odd_entry = os.path.join(tmp, "odd", identifier + ".desktop")
        odd_service = os.path.join(tmp, "odd", identifier + ".service")
        os.makedirs(os.path.dirname(odd_entry))
        subprocess.run([args.writer, odd, odd_entry, odd_service], check=True)
        validate(args.validate, odd_entry)
        # The Exec value as a desktop launcher reads it: string escapes first, then the
        # quoting, with "%%" a literal "%" and the field code left for the launcher.
        value = read_ini(odd_entry)["Desktop Entry"]["Exec"].replace("\\\\", "\\")
        argv = GLib.shell_parse_argv(value)[1]
        check(argv[:-1] == [odd.replace("%", "%%")] and argv[-1] == "%u", "odd Exec: %r" % argv)
        odd_exec = read_ini(odd_service)["D-BUS Service"]["Exec"]
        check(GLib.shell_parse_argv(odd_exec)[1] == [odd], "odd service Exec: %r" % odd_exec)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
