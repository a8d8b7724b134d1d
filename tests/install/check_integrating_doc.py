#!/usr/bin/env python3
"""Checks the integrator's README against the exported interface.

The C#, Delphi and Python declarations in docs/integrating.md are compared
with include/padlink.h (record fields, their widths and signedness, the
PP_OFF_ offsets and the record sizes of the 32-bit layout, the result
types) and with padlink.def (the ordinals); the result-code tables with the
header's PP_RC_ and PP_KEY_ enums; the C and C++ examples are compiled.

Usage: check_integrating_doc.py HEADER DEF DOC [CC CXX]
Prints "ok NAME" or "FAIL NAME: why" per check and "N passed, M failed".
"""
import os
import re
import subprocess
import sys
import tempfile

# Width in bytes and signedness of each header type in the 32-bit layout.
C_TYPES = {
    "uint8_t": (1, False),
    "uint16_t": (2, False),
    "int16_t": (2, True),
    "uint32_t": (4, False),
    "pointer": (4, None),
}
CSHARP_TYPES = {
    "byte": (1, False),
    "ushort": (2, False),
    "short": (2, True),
    "uint": (4, False),
    "IntPtr": (4, None),
}
DELPHI_TYPES = {
    "Byte": (1, False),
    "Word": (2, False),
    "SmallInt": (2, True),
    "Cardinal": (4, False),
    "PAnsiChar": (4, None),
    "Pointer": (4, None),
    "TPadlinkAbortCallback": (4, None),
}
PYTHON_TYPES = {
    "c_uint8": (1, False),
    "c_uint16": (2, False),
    "c_int16": (2, True),
    "c_uint32": (4, False),
    "c_char_p": (4, None),
    "c_void_p": (4, None),
    "ABORT_CALLBACK": (4, None),
}
RESULT_TYPES = {
    "csharp": {"ResultCode": "short", "pointer": "IntPtr"},
    "delphi": {"ResultCode": "SmallInt", "pointer": "PAnsiChar"},
    "python": {"ResultCode": "c_int16", "pointer": "c_char_p"},
    "python_linux": {"ResultCode": "c_int16", "pointer": "c_char_p"},
}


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


def strip_c_comments(text):
    return re.sub(r"/\*.*?\*/", "", text, flags=re.S)


def parse_header(text):
    """Records (fields in order with their types), offsets, sizes, enums and
    the result type of each function."""
    body = strip_c_comments(text)
    defines = {m.group(1): int(m.group(2), 0)
               for m in re.finditer(r"^#define (\w+) (0x[0-9A-Fa-f]+|\d+)\s*$", body, re.M)}
    records = {}
    for m in re.finditer(r"typedef struct (\w+) \{(.*?)\} \1;", body, re.S):
        fields = []
        for decl in m.group(2).split(";"):
            decl = decl.strip()
            if not decl:
                continue
            fm = re.match(r"(?:const\s+)?(\w+)\s*(\*?)\s*(\w+)(?:\[(\w+)\])?$", decl)
            if not fm:
                raise ValueError("unparsed field %r in %s" % (decl, m.group(1)))
            ctype, star, name, count = fm.groups()
            if star or ctype == "PP_AbortCallback":
                ctype = "pointer"
            elif count is not None:
                # An array of bytes or characters: its whole width, no sign.
                n = defines.get(count, None) if not count.isdigit() else int(count)
                if n is None or ctype not in ("char", "uint8_t"):
                    raise ValueError("unparsed array %r in %s" % (decl, m.group(1)))
                ctype = ("array", n)
            fields.append((name, ctype))
        records[m.group(1)] = fields
    offsets = {}
    for m in re.finditer(r"PP_OFF_([A-Za-z]+)_(\w+)\s*=\s*(0x[0-9A-Fa-f]+|\d+)", body):
        offsets[(m.group(1), m.group(2))] = int(m.group(3), 0)
    sizes = {m.group(1): int(m.group(2)) for m in re.finditer(r"PP_SIZE\((\w+),\s*(\d+)\);", body)}
    enums = {}
    for m in re.finditer(r"\b(PP_(?:RC|KEY)_\w+)\s*=\s*(-?\d+)", body):
        enums[m.group(1)] = int(m.group(2))
    results = {}
    for m in re.finditer(r"PP_API\s+(.*?)\s*PP_STDCALL\s+(\w+)\(", body):
        results[m.group(2)] = "pointer" if "*" in m.group(1) else m.group(1).strip()
    return records, offsets, sizes, enums, results


def parse_def(text):
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"^\s+(\w+)\s+@(\d+)", text, re.M)}


def code_blocks(doc, language):
    return [m.group(1) for m in re.finditer(r"```%s\n(.*?)```" % language, doc, re.S)]


def natural_layout(fields):
    """Offsets of fields at natural alignment (as ctypes and a 32-bit C
    compiler lay them out) and the padded size."""
    offset, align, out = 0, 1, []
    for name, kind in fields:
        width, signed = kind[0], kind[1]
        field_align = kind[2] if len(kind) > 2 else width
        offset = (offset + field_align - 1) // field_align * field_align
        out.append((name, offset, width, signed))
        offset += width
        align = max(align, field_align)
    return out, (offset + align - 1) // align * align


def packed_layout(fields):
    offset, out = 0, []
    for name, (width, signed) in fields:
        out.append((name, offset, width, signed))
        offset += width
    return out, offset


def check_record(report, lang, record, layout, size, header):
    records, offsets, sizes, _, _ = header
    tag = "%s.%s" % (lang, record)
    if record not in records:
        report.check(tag + ".known", False, "no record %s in the header" % record)
        return
    want = dict(records[record])
    got = {name for name, _, _, _ in layout}
    report.check(tag + ".fields", got == set(want),
                 "missing %s, extra %s" % (sorted(set(want) - got), sorted(got - set(want))))
    for name, offset, width, signed in layout:
        if name not in want:
            continue
        ctype = want[name]
        ref_width, ref_signed = (ctype[1], False) if isinstance(ctype, tuple) else C_TYPES[ctype]
        ref_offset = offsets.get((record, name))
        report.check("%s.%s.offset" % (tag, name), offset == ref_offset,
                     "0x%02X, header 0x%02X" % (offset, ref_offset if ref_offset is not None else -1))
        report.check("%s.%s.type" % (tag, name), width == ref_width and signed == ref_signed,
                     "%d bytes signed=%s, header %s" % (width, signed, want[name]))
    report.check(tag + ".size", size == sizes.get(record), "%s, header %s" % (size, sizes.get(record)))


def check_function(report, lang, name, ordinal, result, header, ordinals):
    tag = "%s.%s" % (lang, name)
    report.check(tag + ".ordinal", ordinals.get(name) == ordinal,
                 "ordinal %s, padlink.def %s" % (ordinal, ordinals.get(name)))
    ref = header[4].get(name)
    want = RESULT_TYPES[lang].get(ref)
    report.check(tag + ".result", want is not None and result == want,
                 "result %s, header %s" % (result, ref))


def check_csharp(report, doc, header, ordinals):
    blocks = code_blocks(doc, "csharp")
    text = "\n".join(blocks)
    report.check("csharp.blocks", bool(blocks), "no csharp block")
    records = re.findall(r"\[StructLayout\(LayoutKind\.Explicit, Size = (\d+)\)\]\s*public struct (\w+)\s*\{(.*?)\n\}",
                         text, re.S)
    report.check("csharp.records", len(records) >= 1, "no explicit-layout struct")
    for size, record, body in records:
        layout = []
        for m in re.finditer(r"\[FieldOffset\((0x[0-9A-Fa-f]+|\d+)\)\]\s*"
                             r"(?:\[MarshalAs\(UnmanagedType\.ByValArray, SizeConst = (\d+)\)\]\s*)?"
                             r"public (\w+(?:\[\])?) (\w+);", body):
            ctype, name = m.group(3), m.group(4)
            if ctype == "byte[]" and m.group(2) is not None:
                width, signed = int(m.group(2)), False
            elif ctype in CSHARP_TYPES:
                width, signed = CSHARP_TYPES[ctype]
            else:
                report.check("csharp.%s.%s.type" % (record, name), False, "unknown type " + ctype)
                continue
            layout.append((name, int(m.group(1), 0), width, signed))
        check_record(report, "csharp", record, layout, int(size), header)
    imports = re.findall(r"\[DllImport\(\"padlink\.dll\", EntryPoint = \"#(\d+)\", CallingConvention = "
                         r"CallingConvention\.(\w+)\)\]\s*public static extern (\w+) (\w+)\(", text)
    report.check("csharp.imports", len(imports) >= 1, "no DllImport by ordinal")
    for ordinal, convention, result, name in imports:
        report.check("csharp.%s.stdcall" % name, convention == "StdCall", convention)
        check_function(report, "csharp", name, int(ordinal), result, header, ordinals)
    other = len(re.findall(r"\[DllImport\(", text))
    report.check("csharp.imports_by_ordinal", other == len(imports),
                 "%d DllImport, %d of them by ordinal with a convention" % (other, len(imports)))


def check_delphi(report, doc, header, ordinals):
    blocks = code_blocks(doc, "delphi")
    text = re.sub(r"\{.*?\}", "", "\n".join(blocks), flags=re.S)
    report.check("delphi.blocks", bool(blocks), "no delphi block")
    records = re.findall(r"T(\w+) = packed record(.*?)\bend;", text, re.S)
    report.check("delphi.records", len(records) >= 1, "no packed record")
    for record, body in records:
        fields = []
        for m in re.finditer(r"(\w+):\s*(array\[0\.\.(\d+)\] of (?:Byte|AnsiChar)|\w+);", body):
            name, dtype = m.group(1), m.group(2)
            if m.group(3) is not None:
                width = (int(m.group(3)) + 1, False)
            elif dtype in DELPHI_TYPES:
                width = DELPHI_TYPES[dtype]
            else:
                report.check("delphi.%s.%s.type" % (record, name), False, "unknown type " + dtype)
                continue
            fields.append((name, width))
        layout, size = packed_layout(fields)
        # The gaps are written out; they must lie where the header has none.
        gaps = [f for f in layout if f[0].startswith("gap")]
        report.check("delphi.%s.gaps" % record, all(int(g[0][3:], 16) == g[1] for g in gaps),
                     "a gap field not named after its offset: %s" % gaps)
        check_record(report, "delphi", record, [f for f in layout if not f[0].startswith("gap")], size, header)
    functions = re.findall(r"function (\w+)(?:\(.*?\))?: (\w+); (\w+); external 'padlink\.dll' index (\d+);", text)
    report.check("delphi.functions", len(functions) >= 1, "no external function by index")
    for name, result, convention, ordinal in functions:
        report.check("delphi.%s.stdcall" % name, convention == "stdcall", convention)
        check_function(report, "delphi", name, int(ordinal), result, header, ordinals)
    other = len(re.findall(r"external 'padlink\.dll'", text))
    report.check("delphi.functions_by_index", other == len(functions),
                 "%d external, %d of them by index with stdcall" % (other, len(functions)))


def check_python(report, doc, header, ordinals):
    blocks = code_blocks(doc, "python")
    text = "\n".join(blocks)
    report.check("python.blocks", bool(blocks), "no python block")
    report.check("python.windll", "WinDLL(\"padlink.dll\")" in text, "the DLL is not loaded with WinDLL")
    report.check("python.abort_stdcall", re.search(r"ABORT_CALLBACK = WINFUNCTYPE\(c_int16\)", text) is not None,
                 "the abort callback is not a WINFUNCTYPE returning c_int16")
    records = re.findall(r"class (\w+)\(Structure\):\s*_fields_ = \[(.*?)\]\n", text, re.S)
    report.check("python.records", len(records) >= 1, "no Structure")
    for record, body in records:
        report.check("python.%s.not_packed" % record, "_pack_" not in body, "_pack_ changes the layout")
        fields = []
        for name, ptype, count in re.findall(r"\(\"(\w+)\", (\w+)(?: \* (\d+))?\)", body):
            if count and ptype in ("c_char", "c_uint8"):
                # An array aligns as its bytes do.
                fields.append((name, (int(count), False, 1)))
                continue
            if ptype not in PYTHON_TYPES:
                report.check("python.%s.%s.type" % (record, name), False, "unknown type " + ptype)
                continue
            fields.append((name, PYTHON_TYPES[ptype]))
        layout, size = natural_layout(fields)
        check_record(report, "python", record, layout, size, header)
    functions = re.findall(r"^(\w+) = padlink\[(\d+)\]$", text, re.M)
    report.check("python.functions", len(functions) >= 1, "no function taken by ordinal")
    for name, ordinal in functions:
        m = re.search(r"^%s\.restype = (\w+)$" % name, text, re.M)
        check_function(report, "python", name, int(ordinal), m.group(1) if m else None, header, ordinals)
    # The Linux form: the C convention and the names (run by run_install_test.sh).
    linux = "\n".join(b for b in blocks if "CDLL(" in b)
    report.check("python_linux.block", bool(linux), "no Python block that loads the library with CDLL")
    report.check("python_linux.abort_cdecl", "ABORT_CALLBACK = CFUNCTYPE(c_int16)" in linux,
                 "the abort callback is not a CFUNCTYPE returning c_int16")
    by_name = re.findall(r"^(\w+) = padlink\.(\w+)$", linux, re.M)
    report.check("python_linux.functions", bool(by_name) and all(a == b for a, b in by_name),
                 "functions taken by name: %r" % by_name)
    for name, _ in by_name:
        m = re.search(r"^%s\.restype = (\w+)$" % name, linux, re.M)
        check_function(report, "python_linux", name, ordinals.get(name), m.group(1) if m else None,
                       header, ordinals)


def check_result_tables(report, doc, header):
    enums = header[3]
    rows = re.findall(r"^\| (-?\d+) \| `(PP_(?:RC|KEY)_\w+)` \|", doc, re.M)
    table = {}
    for value, name in rows:
        report.check("codes.%s.once" % name, name not in table, "listed twice")
        table[name] = int(value)
    missing = sorted(set(enums) - set(table))
    extra = sorted(set(table) - set(enums))
    report.check("codes.complete", not missing and not extra, "missing %s, not in the header %s" % (missing, extra))
    for name, value in sorted(table.items()):
        if name in enums:
            report.check("codes.%s.value" % name, value == enums[name], "%d, header %d" % (value, enums[name]))


def check_examples(report, doc, include_dir, cc, cxx):
    with tempfile.TemporaryDirectory() as tmp:
        for lang, compiler, suffix in (("c", cc, ".c"), ("cpp", cxx, ".cpp")):
            blocks = code_blocks(doc, lang)
            report.check("%s.blocks" % lang, bool(blocks), "no %s block" % lang)
            for i, block in enumerate(blocks):
                path = os.path.join(tmp, "example%d%s" % (i, suffix))
                with open(path, "w") as f:
                    f.write(block)
                run = subprocess.run([compiler, "-fsyntax-only", "-Wall", "-Wextra", "-Werror", "-I", include_dir, path],
                                     capture_output=True, text=True)
                report.check("%s.example%d.compiles" % (lang, i), run.returncode == 0, run.stderr.strip())


def main(argv):
    if len(argv) not in (4, 6):
        print(__doc__)
        return 2
    header_path, def_path, doc_path = argv[1:4]
    with open(header_path) as f:
        header = parse_header(f.read())
    with open(def_path) as f:
        ordinals = parse_def(f.read())
    with open(doc_path) as f:
        doc = f.read()
    report = Report()
    check_csharp(report, doc, header, ordinals)
    check_delphi(report, doc, header, ordinals)
    check_python(report, doc, header, ordinals)
    check_result_tables(report, doc, header)
    if len(argv) == 6:
        check_examples(report, doc, os.path.dirname(header_path), argv[4], argv[5])
    print("%d passed, %d failed" % (report.passed, report.failed))
    return 0 if report.failed == 0 and report.passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
