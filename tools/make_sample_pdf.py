#!/usr/bin/env python3
"""Writes the demo's sample document: a one-page letter-size PDF with a few lines of text.

Usage: make_sample_pdf.py OUT.pdf
"""
import sys
import zlib

lines = [
    "Vellumkeep sample document",
    "",
    "This page was signed by the VellumkeepSign demo.",
    "Open it in a PDF viewer to see the signature panel,",
    "or run pdfsig on it to check the signature.",
]


def content():
    ops = ["BT", "/F1 18 Tf", "72 700 Td", "22 TL"]
    for i, line in enumerate(lines):
        text = line.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
        if i == 1:
            ops.append("/F1 12 Tf")
        ops.append("(%s) Tj T*" % text)
    ops.append("ET")
    return ("\n".join(ops) + "\n").encode("latin-1")


def build():
    body = zlib.compress(content())
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
        b"/Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(body) + body + b"\nendstream",
        b"<< /Title (Vellumkeep sample) /Producer (make_sample_pdf.py) >>",
    ]
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, obj in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + obj + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R /Info 6 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, xref)
    return bytes(out)


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(build())
