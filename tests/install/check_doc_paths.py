#!/usr/bin/env python3
"""Checks that the documents shipped in the release bundles name only files
that are there: in the Windows zip, in the .deb (installed under /), or on
the machine that runs them (/dev, /etc/padlink, /tmp).

The documents: every .md file of the zip and of the .deb, and the
descriptions of the .deb's scenarios. A path is a word with a '/'; it must
exist relative to the document's folder, to a bundle's top, or to one of the
.deb's data folders (scenarios, drivers, documents), or, when absolute, in
the .deb. Words with a '/' that cannot be files of a bundle (bit/s, in/out,
application/json) are left alone unless they start with a folder of the
source tree or end in an extension of a shipped file; file names without a
'/' and with such an extension must be in a bundle.

Usage: check_doc_paths.py DIST_DIR VERSION
Prints "ok NAME" or "FAIL NAME: why" per document and "N passed, M failed".
"""
import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import zipfile

SOURCE_FOLDERS = ("build/", "sim/", "tools/", "tests/", "src/", "docs/", "packaging/", "fuzz/",
                  "bench/", "include/", "cmake/", "drivers/", "ui/", "./dev")
SHIPPED_EXTENSIONS = (".json", ".txt", ".md", ".png", ".so", ".dll", ".h", ".def", ".lib", ".pc",
                      ".cmake")
# Bare names: only the kinds a reader would go and look for.
BARE_EXTENSIONS = (".json", ".txt", ".md", ".png", ".so", ".dll")
# Paths of the machine that runs the bundles, and padsim's page's requests.
MACHINE = ("/dev/", "/etc/padlink", "/tmp/", "/api/")
DEB_DATA = ("usr/share/padlink/scenarios", "usr/lib/padlink/drivers", "usr/share/doc/padlink",
            "usr/share/doc/padlink-sim")

PATH = re.compile(r"(?<![\w$/.:\\-])(\.?/?(?:[\w.-]+/)+[\w.*-]*)")
BARE = re.compile(r"(?<![\w$/.\\-])([\w-]+(?:\.[\w-]+)*\.(?:%s))(?!\.?[\w/])" %
                  "|".join(e[1:] for e in BARE_EXTENSIONS))


def words(text):
    text = re.sub(r"\w+://\S+", " ", text)  # addresses
    for m in PATH.finditer(text):
        yield m.group(1).rstrip(".,;:)")
    for m in BARE.finditer(text):
        yield m.group(1)


def exists(path, doc_dir, tops, deb, names):
    if "/" not in path:
        return path in names
    if path.startswith("/"):
        if path.startswith(MACHINE):
            return True
        return bool(glob.glob(os.path.join(deb, path.lstrip("/"))))
    bases = [doc_dir] + tops + [os.path.join(deb, d) for d in DEB_DATA]
    return any(glob.glob(os.path.join(b, path)) for b in bases)


def checked(path):
    if "/" not in path:
        return path.endswith(BARE_EXTENSIONS)
    return path.startswith("/") or path.startswith(SOURCE_FOLDERS) or path.endswith(SHIPPED_EXTENSIONS)


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    dist, version = argv[1:]
    passed = failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        zip_top = os.path.join(tmp, "zip", "padlink-%s-win32" % version)
        deb = os.path.join(tmp, "deb")
        with zipfile.ZipFile(os.path.join(dist, "padlink-%s-win32.zip" % version)) as z:
            z.extractall(os.path.join(tmp, "zip"))
        debs = glob.glob(os.path.join(dist, "padlink*_%s_*.deb" % version))
        for package in debs:
            subprocess.run(["dpkg-deb", "-x", package, deb], check=True)
        names = set()
        for top in (zip_top, deb):
            for _, _, files in os.walk(top):
                names.update(files)
        docs = []
        for top in (zip_top, deb):
            for folder, _, files in os.walk(top):
                docs += [(os.path.join(folder, f), None) for f in files if f.endswith(".md")]
        for scenario in glob.glob(os.path.join(deb, "usr/share/padlink/scenarios/*.json")):
            with open(scenario) as f:
                docs.append((scenario, json.load(f).get("description", "")))
        for path, text in sorted(docs):
            if text is None:
                with open(path) as f:
                    text = f.read()
            name = os.path.relpath(path, tmp)
            missing = sorted({w for w in words(text) if checked(w) and
                              not exists(w, os.path.dirname(path), [zip_top, deb], deb, names)})
            if missing:
                print("FAIL %s: names what no bundle holds: %s" % (name, ", ".join(missing)))
                failed += 1
            else:
                print("ok " + name)
                passed += 1
        if not debs:
            print("FAIL deb: no .deb of version %s in %s" % (version, dist))
            failed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
