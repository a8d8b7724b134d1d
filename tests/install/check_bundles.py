#!/usr/bin/env python3
"""Checks the release bundles that ./dev dist packs.

The Windows zip holds exactly the files it should, under one folder named
after the version; its SHA256SUMS lists every other file and verifies
(sha256sum -c); padlink.dll is a 32-bit DLL whose version resource gives
the version; padlink.lib is an i386 import library with the decorated
stdcall symbol of every export of padlink.def, imported by the plain name.
The Linux packages: padlink has the package fields, the library, header,
pkg-config and CMake files (soname and symlinks, the same version) and no
test double; padlink-sim has padsim, its scenarios and the substitute
drivers.

Usage: check_bundles.py DIST_DIR VERSION DEF
Prints "ok NAME" or "FAIL NAME: why" per check and "N passed, M failed".
"""
import os
import re
import struct
import subprocess
import sys
import tempfile
import zipfile

ZIP_FILES = {
    "padlink.dll", "padlink.h", "padlink.def", "libpadlink.dll.a", "padlink.lib", "README.md",
    "LICENSE", "SHA256SUMS", "drivers/kcbdrv.dll", "drivers/README.md", "drivers/sample_records.txt",
    "drivers/sample_records_extended.txt", "drivers/tcpdrv.dll",
}
DEB_FILES = {
    "usr/include/padlink.h", "usr/lib/pkgconfig/padlink.pc", "usr/lib/cmake/padlink/padlink-config.cmake",
    "usr/lib/cmake/padlink/padlink-config-version.cmake", "usr/lib/cmake/padlink/padlink-targets.cmake",
    "usr/share/doc/padlink/integrating.md", "usr/share/doc/padlink/copyright",
}
SIM_DEB_FILES = {
    "usr/bin/padsim", "usr/share/padlink/scenarios/demo.json", "usr/lib/padlink/drivers/libkcbdrv.so",
    "usr/lib/padlink/drivers/libserialdrv.so", "usr/lib/padlink/drivers/libtcpdrv.so",
    "usr/lib/padlink/drivers/sample_records.txt",
    "usr/share/doc/padlink-sim/copyright", "usr/share/doc/padlink-sim/padsim.md",
    "usr/share/doc/padlink-sim/drivers.md",
}
# Only the library, its header and its package files, and the documents.
DEB_ALLOWED = re.compile(r"usr/(lib/libpadlink\.so[.0-9]*|include/padlink\.h|lib/pkgconfig/padlink\.pc"
                         r"|lib/cmake/padlink/[^/]+|share/doc/padlink/[^/]+)")


class Report:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, cond, why=""):
        if cond:
            print("ok " + name)
            self.passed += 1
        else:
            print("FAIL %s: %s" % (name, why))
            self.failed += 1
        return cond


def run(*args, cwd=None):
    return subprocess.run(list(args), cwd=cwd, capture_output=True, text=True)


def pe_machine(data):
    if data[:2] != b"MZ" or len(data) < 0x40:
        return None
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", data, pe + 4)[0]


def fixed_file_version(data):
    """The file and product versions of VS_FIXEDFILEINFO, as "a.b.c"."""
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None, None
    _, _, fms, fls, pms, pls = struct.unpack_from("<6I", data, at)
    text = lambda ms, ls: "%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16)
    return text(fms, fls), text(pms, pls)


def string_value(data, key):
    """A value of the version resource's string table (UTF-16)."""
    m = re.search(re.escape(key.encode("utf-16-le")) + rb"(?:\0\0)+((?:[^\0]\0)+)\0\0", data)
    return m.group(1).decode("utf-16-le") if m else None


def check_zip(report, dist, version, exports):
    name = "padlink-%s-win32" % version
    path = os.path.join(dist, name + ".zip")
    if not report.check("zip.exists", os.path.isfile(path), path + " is missing"):
        return
    with zipfile.ZipFile(path) as z:
        members = [m for m in z.namelist() if not m.endswith("/")]
        got = {m[len(name) + 1:] for m in members if m.startswith(name + "/")}
        report.check("zip.one_folder", len(got) == len(members), "members outside %s/" % name)
        report.check("zip.files", got == ZIP_FILES,
                     "missing %s, extra %s" % (sorted(ZIP_FILES - got), sorted(got - ZIP_FILES)))
        with tempfile.TemporaryDirectory() as tmp:
            z.extractall(tmp)
            top = os.path.join(tmp, name)
            listed = set()
            if os.path.isfile(os.path.join(top, "SHA256SUMS")):
                with open(os.path.join(top, "SHA256SUMS")) as f:
                    listed = {line.split(None, 1)[1].strip() for line in f if line.strip()}
            report.check("zip.sums_list", listed == ZIP_FILES - {"SHA256SUMS"},
                         "SHA256SUMS lists %s" % sorted(listed))
            verify = run("sha256sum", "-c", "--strict", "SHA256SUMS", cwd=top)
            report.check("zip.sums_verify", verify.returncode == 0, verify.stdout + verify.stderr)
            check_dll(report, os.path.join(top, "padlink.dll"), version)
            check_msvc_lib(report, os.path.join(top, "padlink.lib"), exports)
            with open(os.path.join(top, "padlink.def")) as f:
                report.check("zip.def_is_the_source", f.read() == open(DEF_PATH).read(),
                             "padlink.def differs from the source's")


def check_dll(report, path, version):
    if not report.check("dll.present", os.path.isfile(path), path):
        return
    with open(path, "rb") as f:
        data = f.read()
    report.check("dll.i386", pe_machine(data) == 0x14C, "PE machine %s" % pe_machine(data))
    fv, pv = fixed_file_version(data)
    report.check("dll.fixed_version", fv == version and pv == version,
                 "file %s, product %s, project %s" % (fv, pv, version))
    for key in ("FileVersion", "ProductVersion"):
        value = string_value(data, key)
        report.check("dll.%s" % key, value == version, "%s, project %s" % (value, version))


def check_msvc_lib(report, path, exports):
    dump = run("llvm-readobj", path)
    if not report.check("lib.readable", dump.returncode == 0, dump.stderr):
        return
    members = dump.stdout.split("\nFile: ")
    report.check("lib.i386", "Arch: i386" in dump.stdout and "Format: COFF-i386" in dump.stdout,
                 "not an i386 COFF library")
    imports = {}
    for member in members:
        if "Format: COFF-import-file" not in member:
            continue
        symbols = re.findall(r"Symbol: (\S+)", member)
        kind = re.search(r"Name type: (\S+)", member)
        for s in symbols:
            imports[s] = kind.group(1) if kind else None
    for export in exports:
        found = [s for s in imports if re.fullmatch(r"__imp__%s@\d+" % export, s)]
        if report.check("lib.%s.symbol" % export, len(found) == 1,
                        "no __imp__%s@N in padlink.lib" % export):
            # undecorate: the DLL's plain name is imported, as the .def exports it.
            report.check("lib.%s.by_name" % export, imports[found[0]] == "undecorate",
                         "name type %s" % imports[found[0]])
    extra = [s for s in imports if s.startswith("__imp_") and
             re.sub(r"^__imp__|@\d+$", "", s) not in exports]
    report.check("lib.no_other_imports", not extra, "imports not in padlink.def: %s" % extra)


def deb_fields(report, name, path, package, version, arch, needs):
    fields = {}
    for key in ("Package", "Version", "Architecture", "Maintainer", "Depends", "Description"):
        fields[key] = run("dpkg-deb", "-f", path, key).stdout.strip()
    report.check(name + ".package", fields["Package"] == package, fields["Package"])
    report.check(name + ".version", fields["Version"] == version, fields["Version"])
    report.check(name + ".architecture", fields["Architecture"] == arch, fields["Architecture"])
    report.check(name + ".maintainer",
                 re.fullmatch(r".+ <[^@ ]+@[^@ ]+>", fields["Maintainer"]) is not None, fields["Maintainer"])
    report.check(name + ".description", bool(fields["Description"]), "empty")
    depends = {d.split()[0] for d in fields["Depends"].split(",") if d.strip()}
    for needed in needs:
        report.check("%s.depends.%s" % (name, needed), needed in depends, fields["Depends"])


def deb_files(path, tmp):
    """The files of the package, relative to its root, after extracting it into tmp."""
    x = run("dpkg-deb", "-x", path, tmp)
    if x.returncode != 0:
        return None, x.stderr
    got = set()
    for top, _, files in os.walk(tmp):
        got |= {os.path.relpath(os.path.join(top, f), tmp) for f in files}
    return got, ""


def check_sim_deb(report, dist, version, arch):
    path = os.path.join(dist, "padlink-sim_%s_%s.deb" % (version, arch))
    if not report.check("simdeb.exists", os.path.isfile(path), path + " is missing"):
        return
    deb_fields(report, "simdeb", path, "padlink-sim", version, arch, ("libc6", "libstdc++6", "libssl3"))
    with tempfile.TemporaryDirectory() as tmp:
        got, why = deb_files(path, tmp)
        if not report.check("simdeb.extract", got is not None, why):
            return
        report.check("simdeb.files", SIM_DEB_FILES <= got, "missing %s" % sorted(SIM_DEB_FILES - got))
        library = sorted(f for f in got if f.startswith("usr/lib/libpadlink") or f.startswith("usr/include/"))
        report.check("simdeb.no_library", not library, "also in padlink: %s" % library)


def check_deb(report, dist, version):
    arch = run("dpkg", "--print-architecture").stdout.strip()
    check_sim_deb(report, dist, version, arch)
    path = os.path.join(dist, "padlink_%s_%s.deb" % (version, arch))
    if not report.check("deb.exists", os.path.isfile(path), path + " is missing"):
        return
    deb_fields(report, "deb", path, "padlink", version, arch, ("libc6",))
    with tempfile.TemporaryDirectory() as tmp:
        got, why = deb_files(path, tmp)
        if not report.check("deb.extract", got is not None, why):
            return
        report.check("deb.files", DEB_FILES <= got, "missing %s" % sorted(DEB_FILES - got))
        # No test double and no simulator in the production package.
        other = sorted(f for f in got if not DEB_ALLOWED.fullmatch(f))
        report.check("deb.library_only", not other, "also holds %s" % other)
        major = version.split(".")[0]
        lib = os.path.join(tmp, "usr/lib")
        real = os.path.join(lib, "libpadlink.so." + version)
        if report.check("deb.so_file", os.path.isfile(real) and not os.path.islink(real), real):
            dyn = run("readelf", "-d", real).stdout
            soname = re.search(r"\(SONAME\)\s+Library soname: \[(.*?)\]", dyn)
            report.check("deb.soname", soname and soname.group(1) == "libpadlink.so." + major,
                         soname.group(1) if soname else "no SONAME")
        for link, target in (("libpadlink.so", "libpadlink.so." + major),
                             ("libpadlink.so." + major, "libpadlink.so." + version)):
            p = os.path.join(lib, link)
            report.check("deb.symlink.%s" % link, os.path.islink(p) and os.readlink(p) == target,
                         "%s -> %s" % (link, os.readlink(p) if os.path.islink(p) else "(no link)"))
        pc = os.path.join(lib, "pkgconfig/padlink.pc")
        if os.path.isfile(pc):
            text = open(pc).read()
            report.check("deb.pc_version", re.search(r"^Version: %s$" % re.escape(version), text, re.M) is not None,
                         "padlink.pc has no Version: %s" % version)
            report.check("deb.pc_relocatable", "${pcfiledir}" in text and tmp not in text,
                         "the prefix is not taken from the file's folder")
        cfg = os.path.join(lib, "cmake/padlink/padlink-config-version.cmake")
        if os.path.isfile(cfg):
            report.check("deb.cmake_version", 'set(PACKAGE_VERSION "%s")' % version in open(cfg).read(),
                         "padlink-config-version.cmake is not of %s" % version)


DEF_PATH = None


def main(argv):
    global DEF_PATH
    if len(argv) != 4:
        print(__doc__)
        return 2
    dist, version, DEF_PATH = argv[1:4]
    with open(DEF_PATH) as f:
        exports = re.findall(r"^\s+(\w+)\s+@\d+", f.read(), re.M)
    report = Report()
    report.check("def.exports", len(exports) > 0, "no exports in " + DEF_PATH)
    check_zip(report, dist, version, exports)
    check_deb(report, dist, version)
    print("%d passed, %d failed" % (report.passed, report.failed))
    return 0 if report.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
