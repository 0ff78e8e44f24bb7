"""Builds the Python module's wheel with the standard library alone.

    make_wheel.py PACKAGE_DIR VERSION OUTPUT_WHEEL

The module is pure Python and loads the installed libproduction.so.1 by its
name, so one py3-none-any wheel serves every Python 3 a station runs (a
pyenv, a venv) through "python -m pip install"; Debian's own python3 gets
the module from python3-production directly.  Entries are sorted and dated
1980-01-01, so the same sources give the same bytes.
"""

import base64
import hashlib
import os
import sys
import zipfile

SUMMARY = "Python access to the production-line device-burning library"
REQUIRES_PYTHON = ">=3.6"


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def main(package_dir, version, output):
    package = os.path.basename(os.path.normpath(package_dir))
    files = []
    for root, dirs, names in os.walk(package_dir):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(names):
            if name.endswith(".py"):
                path = os.path.join(root, name)
                arcname = package + "/" + os.path.relpath(path, package_dir).replace(os.sep, "/")
                with open(path, "rb") as f:
                    files.append((arcname, f.read()))
    if not files:
        sys.exit("make_wheel: no .py files under %s" % package_dir)

    dist_info = "%s-%s.dist-info" % (package, version)
    metadata = ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\nRequires-Python: %s\n"
                % (package, version, SUMMARY, REQUIRES_PYTHON))
    wheel = "Wheel-Version: 1.0\nGenerator: make_wheel.py\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    files.append((dist_info + "/METADATA", metadata.encode()))
    files.append((dist_info + "/WHEEL", wheel.encode()))
    record = "".join(record_line(n, d) + "\n" for n, d in files) + dist_info + "/RECORD,,\n"
    files.append((dist_info + "/RECORD", record.encode()))

    partial = output + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    os.replace(partial, output)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: make_wheel.py PACKAGE_DIR VERSION OUTPUT_WHEEL")
    main(*sys.argv[1:])
