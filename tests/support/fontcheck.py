#!/usr/bin/python3
"""Reads the embedded TrueType font of a signed PDF from the outside: qpdf writes the objects
and decoded streams as JSON and files, fontTools parses the /FontFile2. Prints key=value lines.

Usage: fontcheck.py <pdf> <scratch dir>
"""
import json
import os
import subprocess
import sys

from fontTools.ttLib import TTFont


def main():
    pdf, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    out = os.path.join(work, "objects.json")
    subprocess.run(["qpdf", "--json=2", "--json-key=qpdf", "--json-stream-data=file",
                    "--json-stream-prefix=" + os.path.join(work, "s"), pdf, out], check=False)
    with open(out) as f:
        objects = json.load(f)["qpdf"][1]

    def get(ref):
        return objects.get("obj:" + ref)

    fonts = []
    for key, obj in objects.items():
        value = obj.get("value")
        if isinstance(value, dict) and value.get("/Type") == "/Font" and \
                value.get("/Subtype") == "/TrueType":
            fonts.append(value)
    print("fonts=%d" % len(fonts))
    if not fonts:
        return
    font = fonts[0]
    descriptor = get(font["/FontDescriptor"])["value"]
    stream = get(descriptor["/FontFile2"])["stream"]
    data = open(stream["datafile"], "rb").read()
    print("basefont=%s" % font["/BaseFont"])
    print("fontname=%s" % descriptor["/FontName"])
    print("descent=%s" % descriptor["/Descent"])
    print("encoding=%s" % ("/Encoding" in font))
    print("widthcount=%d" % len(font["/Widths"]))
    print("length1=%s" % (stream["dict"]["/Length1"] == len(data)))
    total = 0
    padded = data + b"\0" * (-len(data) % 4)
    for i in range(0, len(padded), 4):
        total = (total + int.from_bytes(padded[i:i + 4], "big")) & 0xFFFFFFFF
    print("checksum=0x%08X" % total)

    path = os.path.join(work, "subset.ttf")
    with open(path, "wb") as f:
        f.write(data)
    tt = TTFont(path)
    print("tables=%s" % ",".join(sorted(tt.reader.keys())))
    print("numGlyphs=%d" % tt["maxp"].numGlyphs)
    cmap = tt["cmap"].getcmap(1, 0).cmap
    order = tt.getGlyphOrder()
    used = sorted({code for code, name in cmap.items() if name != order[0]})
    print("usedCodes=%d" % len(used))
    upem = tt["head"].unitsPerEm
    hmtx = tt["hmtx"]
    mismatch = 0
    for code in range(32, 256):
        name = cmap.get(code, order[0])
        if hmtx[name][0] * 1000 // upem != font["/Widths"][code - 32]:
            mismatch += 1
    print("widthMismatches=%d" % mismatch)
    glyf = tt["glyf"]
    composites = 0
    for name in order:
        g = glyf[name]
        if g.isComposite():
            composites += 1
            for c in g.components:
                if c.glyphName not in order:
                    print("badComponent=%s" % c.glyphName)
    print("composites=%d" % composites)


if __name__ == "__main__":
    main()
