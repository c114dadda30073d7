#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpus of the fuzz targets: make_corpus.py DIR makes
DIR/read, DIR/lookup and DIR/import, from entries made up here."""
import os
import struct
import sys


def entry(family, address, selector, name, data):
    out = struct.pack(">H", family)
    for s in (address, selector, name, data):
        out += struct.pack(">H", len(s)) + s
    return out


ENTRIES = [
    entry(258, b"\x0a\x00\x00\x01", b"0", b"AUTH-ALPHA", b"\xd1" * 16),
    entry(0, b"", b"", b"", b""),
    entry(65535, b"", b"12", b"AUTH-BETA", b"\xd2"),
    entry(300, b"host.example", b"", b"AU\x00TH", b"\xd3" * 32),
    entry(258, b"lab-7", b"9", b"AUTH-GAMMA", b""),
]


def request(family, address, selector, name, preferred):
    out = struct.pack(">H", family) + b"\x00"
    for s in (address, selector, name):
        out += b"\x00" + bytes([len(s)]) + s
    out += bytes([len(preferred)])
    for p in preferred:
        out += b"\x00" + bytes([len(p)]) + p
    return out


def main():
    root = sys.argv[1]
    read_dir = os.path.join(root, "read")
    lookup_dir = os.path.join(root, "lookup")
    os.makedirs(read_dir, exist_ok=True)
    os.makedirs(lookup_dir, exist_ok=True)
    whole = b"".join(ENTRIES)
    seeds = {
        "one": ENTRIES[0],
        "all": whole,
        "cut-in-data": whole[:-7],
        "cut-in-count": ENTRIES[0] + ENTRIES[1][:3],
        "single-byte": b"\x01",
        "long-count": entry(1, b"a" * 300, b"", b"", b""),
    }
    for name, content in seeds.items():
        with open(os.path.join(read_dir, name), "wb") as f:
            f.write(content)
    requests = {
        "exact": request(258, b"\x0a\x00\x00\x01", b"0", b"AUTH-ALPHA", [b"AUTH-ALPHA"]),
        "wild": request(65535, b"", b"", b"", [b"AUTH-BETA", b"AUTH-ALPHA"]),
        "preferences": request(258, b"lab-7", b"9", b"", [b"AUTH-ALPHA", b"AUTH-GAMMA"]),
        "zero-name": request(300, b"host.example", b"", b"AU\x00TH", [b"AU\x00XY"]),
    }
    for name, content in requests.items():
        with open(os.path.join(lookup_dir, name), "wb") as f:
            f.write(content + whole)
    import_dir = os.path.join(root, "import")
    os.makedirs(import_dir, exist_ok=True)
    imports = {
        "text": b"# kwi text\n258 lab-7 0 AUTH-ALPHA 0102\n65535 \"\" \"\" hex:00ff \"\"\n",
        "text-hand": b"wild  hex:41\t0 caf\xc3\xa9 hex:0A0b\r\n# a comment\n\n1 a b c d\n",
        "json": b'[{"index":0,"family":258,"address":"lab-7","address_hex":"6c61622d37",'
                b'"selector":"0","selector_hex":"30","method":"AUTH-ALPHA",'
                b'"method_hex":"415554482d414c504841","data_length":2,"data":"0102"}]',
        # Long enough to be read in several slices by the fuzzer's second reading.
        "json-array": b"[" + b",\n ".join(
            b'{"family":%d,"address":"h%d","address_hex":"68%02x","selector":"%d","method":"AUTH-ALPHA",'
            b'"data_length":2,"data":"0a%02x"}' % (258 + i, i, 0x30 + i, i, i) for i in range(6)) + b"]\n",
        # Slices far smaller than its objects, read several at once, where
        # the window the slices in flight fill once ended a slice elsewhere
        # than a reading one slice at a time did.
        "json-slices-in-flight": (
            b'[{"family":258,"address":"h0","address_hex":"6830","selector":"0","m'
            b'ethod":"AUTH-ALPHA","}ata_length":2,"data":"0a00"},\n {"family":260,'
            b'"address":"h1","address_hex":"6831","selector":"1","method":"AUTH-AL'
            b'PHA","data_length":2,"data":"0a01"},\n {"family"\xef\xbb\xbf0,"addre'
            b'ss":"h2","address_hex":"6832","selectzo2,"dat:"2","method":"AUTH-ALP'
            b'HA","data_length":2,"data":"0a02"},\n {"fami833","sele,'),
        "json-text": b'{"family":300,"address":"caf\\u00e9\\ud83d\\ude00","selector":"hex:00",'
                     b'"method":"M\\n","data":"","extra":[1,{"a":null}]}',
    }
    for name, content in imports.items():
        with open(os.path.join(import_dir, name), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    main()
