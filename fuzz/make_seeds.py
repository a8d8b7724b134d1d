#!/usr/bin/env python3
"""Writes seed inputs for the file and record fuzz targets: bin_table (BIN
table files with their check value), profile (DEZIZI.INI texts) and
purse_records (the driver's sample records in both layouts).

Usage: make_seeds.py CORPUS_FOLDER   (writes CORPUS_FOLDER/<target>/...)
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def bin_crc(data):
    crc = 0
    for b in data:
        d = b << 8
        for _ in range(8):
            if (crc ^ d) & 0x8000:
                crc ^= 0x1821
            crc = (crc << 1) & 0xFFFF
            d = (d << 1) & 0xFFFF
    return crc


def bin_file(rows):
    data = b"".join(bytes.fromhex(low) + bytes.fromhex(high) + bytes([flags])
                    for low, high, flags in rows)
    return data + bin_crc(data).to_bytes(2, "big")


def bin_seeds():
    rows = [("400000", "499999", 0x06), ("510000", "559999", 0x01),
            ("999000", "999099", 0x04)]
    full = [("%06d" % (i * 10000), "%06d" % (i * 10000 + 9999), i & 7) for i in range(20)]
    return {
        "one-row": bin_file(rows[:1]),
        "three-rows": bin_file(rows),
        "twenty-rows": bin_file(full),
        "no-rows": bin_file([]),
        "bad-check": bin_file(rows)[:-1] + b"\x00",
    }


def profile_seeds():
    capk = "".join("[A000000999%02X]\nExp=01\n" % (k + 1) + "".join(
        "Mod%02d=%s\n" % (line, "FF" * min(32, n - 32 * line))
        for line in range((n + 31) // 32)) for k, n in enumerate((128, 36, 20)))
    full = ("[General]\nHwLib=\nBINFile=BIN.DAT\nVerifyExp=1\nDebConf=0\nDebPIN=1\nKVP=2\n"
            "[PINPAD]\nPort=3\nSpeed=19200\nSAM=2\nDevice=/dev/pts/9\n"
            "[Debug]\nFileName=trace.txt\n"
            "[EMV]\nCountry=0076\nAID01=C,CREDITO,A0000009991010,0\n"
            "AID02=D,DEBITO,A0000009992020,1\nAID03=0,PURSE,A0000009995001,0\n" + capk)
    quirks = ("; comment\n  [ general ]  \n  verifyexp = \"0\"  \n[EMV]\nAID01='C,X,A0,0'\n"
              "AID02=C,LABEL TOO LONG FOR IT,A000000999101010101010101010,0\nAID1=\n"
              "[PINPAD\nSAM=99999999999999999999\nSpeed=-12\n")
    return {"full": full.encode(), "quirks": quirks.encode(), "capk": capk.encode()}


def records_seeds():
    out = {}
    for name, mode in (("sample_records.txt", 0), ("sample_records_extended.txt", 1)):
        with open(os.path.join(HERE, "..", "drivers", name), "rb") as f:
            lines = [l for l in f.read().split(b"\n") if l and not l.startswith(b"#")]
        text = b"\n".join(lines) + b"\n"
        out["samples-mode%d" % mode] = bytes([mode | 0x04]) + text
        out["samples-mode%d-unterminated" % mode] = bytes([mode | 0x02]) + text
    return out


def main():
    root = sys.argv[1]
    for target, seeds in (("bin_table", bin_seeds()), ("profile", profile_seeds()),
                          ("purse_records", records_seeds())):
        folder = os.path.join(root, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
