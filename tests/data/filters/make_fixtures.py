#!/usr/bin/env python3
"""Regenerates the stream-filter test fixtures in this folder with real encoders.

Run from anywhere: python3 tests/data/filters/make_fixtures.py
Needs python3, ImageMagick (convert), libtiff-tools (tiffcp), libjpeg-turbo-progs
(cjpeg, djpeg) and qpdf. Every command run is printed and listed in README.md.
Files named *.out hold the decoded bytes the matching encoded file must give.
"""
import base64
import binascii
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TMP = tempfile.mkdtemp(prefix="vkfilters")


def run(cmd, stdout=None):
    print("+", " ".join(cmd), file=sys.stderr)
    return subprocess.run(cmd, check=True, stdout=stdout).stdout


def out(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def tmp(name):
    return os.path.join(TMP, name)


def tiff_strip(path):
    """The bytes of the single strip (or tile) of a TIFF file, and its byte order."""
    data = open(path, "rb").read()
    order = "<" if data[:2] == b"II" else ">"
    (ifd,) = struct.unpack(order + "I", data[4:8])
    (count,) = struct.unpack(order + "H", data[ifd:ifd + 2])
    tags = {}
    for i in range(count):
        e = data[ifd + 2 + 12 * i: ifd + 14 + 12 * i]
        tag, typ, n = struct.unpack(order + "HHI", e[:8])
        if typ == 3 and n == 1:
            (value,) = struct.unpack(order + "H", e[8:10])
        else:
            (value,) = struct.unpack(order + "I", e[8:12])
        tags[tag] = (typ, n, value)
    offsets, counts = tags[273], tags[279]
    assert offsets[1] == 1 and counts[1] == 1, "expected one strip"
    return data[offsets[2]:offsets[2] + counts[2]]


def pbm_bits(path):
    """Raster of a binary PBM (P4): rows padded to bytes, 1 = black."""
    data = open(path, "rb").read()
    parts = data.split(maxsplit=3)
    assert parts[0] == b"P4"
    return parts[3]


def pnm_samples(data):
    """Samples of a binary PGM/PPM (P5/P6) without comments held in data."""
    assert data[:2] in (b"P5", b"P6")
    pos, fields = 2, 0
    while fields < 3:  # width, height, maxval
        while data[pos:pos + 1].isspace():
            pos += 1
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields += 1
    return data[pos + 1:]  # exactly one white-space byte ends the header


def png_idat(path):
    """The zlib stream of a PNG: its IDAT chunks joined."""
    data = open(path, "rb").read()
    pos, idat = 8, b""
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        if kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    return idat


def many_objects_pdf(count):
    """A valid PDF whose catalog refers to `count` small dictionaries."""
    objs = [b"<< /Type /Catalog /Pages 2 0 R /Extra [%s] >>"
            % b" ".join(b"%d 0 R" % (i + 4) for i in range(count)),
            b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"]
    objs += [b"<< /N %d /S (object %d) >>" % (i, i) for i in range(count)]
    pdf, offsets = b"%PDF-1.5\n", []
    for i, body in enumerate(objs):
        offsets.append(len(pdf))
        pdf += b"%d 0 obj\n%s\nendobj\n" % (i + 1, body)
    xref = len(pdf)
    pdf += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    pdf += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    pdf += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    return pdf


def text_stream():
    lines = []
    for i in range(160):
        lines.append("BT /F1 %d Tf %d %d Td (Line %d of a content stream) Tj ET\n"
                     % (8 + i % 5, 72 + i % 13, 700 - 4 * i, i))
    return "".join(lines).encode()


def main():
    # Flate and ASCII encodings of a content stream.
    text = text_stream()
    out("text.out", text)
    out("text_l9.zlib", zlib.compress(text, 9))
    out("text_l1.zlib", zlib.compress(text, 1))
    mixed = text[:1001] + b"\0" * 12 + b"\xff\xfe\x80" + text[:7]
    out("mixed.out", mixed)
    out("mixed.a85", base64.a85encode(mixed, wrapcol=75) + b"~>")
    out("mixed.hex", binascii.hexlify(mixed) + b">")
    out("text_l9_zlib.a85", base64.a85encode(zlib.compress(text, 9), wrapcol=72) + b"~>")

    # Images for LZW, predictors and DCT.
    run(["convert", "-size", "64x48", "gradient:#2060c0-#f0a010", "-depth", "8", tmp("grad.ppm")])
    run(["convert", "-seed", "7", "-size", "96x96", "xc:", "+noise", "Random", "-colorspace",
         "Gray", "-depth", "8", tmp("noise.pgm")])
    run(["convert", "-size", "40x24", "gradient:#0000ff-#ff8000", "-depth", "16",
         tmp("grad16.ppm")])

    run(["convert", tmp("grad.ppm"), "-compress", "none", tmp("grad.tif")])
    out("grad_rgb.out", pnm_samples(open(tmp("grad.ppm"), "rb").read()))
    for name, codec in (("grad_lzw", "lzw"), ("grad_lzw_pred2", "lzw:2"),
                        ("grad_zip_pred2", "zip:2")):
        run(["tiffcp", "-r", "100000", "-c", codec, tmp("grad.tif"), tmp(name + ".tif")])
        out(name + ".bin", tiff_strip(tmp(name + ".tif")))

    run(["convert", tmp("noise.pgm"), "-compress", "none", tmp("noise.tif")])
    out("noise_gray.out", pnm_samples(open(tmp("noise.pgm"), "rb").read()))
    run(["tiffcp", "-r", "100000", "-c", "lzw", tmp("noise.tif"), tmp("noise_lzw.tif")])
    out("noise_lzw.bin", tiff_strip(tmp("noise_lzw.tif")))

    # 16-bit samples, big-endian file so the stored bytes are in PDF's order.
    run(["convert", tmp("grad16.ppm"), "-compress", "none", "-endian", "MSB",
         tmp("grad16.tif")])
    run(["tiffcp", "-B", "-r", "100000", "-c", "lzw:2", tmp("grad16.tif"),
         tmp("grad16_lzw_pred2.tif")])
    out("grad16_lzw_pred2.bin", tiff_strip(tmp("grad16_lzw_pred2.tif")))
    run(["tiffcp", "-B", "-r", "100000", "-c", "none", tmp("grad16.tif"), tmp("grad16_raw.tif")])
    out("grad16_rgb.out", tiff_strip(tmp("grad16_raw.tif")))

    # PNG rows carry the filter type of each row: the same data as /Predictor 15.
    # Quality 90 writes filter None on every row, 95 picks per row (the plasma image gets
    # Sub, Up, Average and Paeth rows).
    run(["convert", "-seed", "5", "-size", "64x48", "plasma:fractal", "-rotate", "90",
         "-depth", "8", tmp("plasma.ppm")])
    out("plasma_rgb.out", pnm_samples(open(tmp("plasma.ppm"), "rb").read()))
    for name, src, quality in (("grad_png_none", "grad.ppm", "90"),
                               ("grad_png_mixed", "grad.ppm", "95"),
                               ("plasma_png_mixed", "plasma.ppm", "95"),
                               ("grad16_png_mixed", "grad16.ppm", "95")):
        run(["convert", tmp(src), "-quality", quality, "-define", "png:color-type=2",
             tmp(name + ".png")])
        out(name + ".zlib", png_idat(tmp(name + ".png")))
    out("grad16_rgb_from_png.out",
        pnm_samples(run(["convert", tmp("grad16_png_mixed.png"), "-depth", "16", "ppm:-"],
                        stdout=subprocess.PIPE)))

    # A cross-reference stream written by qpdf (/Predictor 12).
    many = many_objects_pdf(300)
    open(tmp("many.pdf"), "wb").write(many)
    run(["qpdf", "--object-streams=generate", "--static-id", tmp("many.pdf"), tmp("objstm.pdf")])
    # The trailer of a file with object streams is the cross-reference stream itself.
    trailer = run(["qpdf", "--show-object=trailer", tmp("objstm.pdf")],
                  stdout=subprocess.PIPE).decode()
    data = open(tmp("objstm.pdf"), "rb").read()
    start = int(data.rsplit(b"startxref", 1)[1].split()[0])
    xref_obj = int(data[start:start + 20].split()[0])
    out("qpdf_xref.bin", run(["qpdf", "--show-object=%d" % xref_obj, "--raw-stream-data",
                              tmp("objstm.pdf")], stdout=subprocess.PIPE))
    out("qpdf_xref.out", run(["qpdf", "--show-object=%d" % xref_obj, "--filtered-stream-data",
                              tmp("objstm.pdf")], stdout=subprocess.PIPE))
    out("qpdf_xref.dict", trailer.encode() + b"\n")

    # JPEG: baseline, progressive and gray, with djpeg's decoding as the expectation.
    for name, args in (("grad_base", []), ("grad_prog", ["-progressive"]),
                       ("grad_gray", ["-grayscale"])):
        jpg = run(["cjpeg", "-quality", "85"] + args + [tmp("grad.ppm")], stdout=subprocess.PIPE)
        out(name + ".jpg", jpg)
        open(tmp(name + ".jpg"), "wb").write(jpg)
        out(name + ".out", pnm_samples(run(["djpeg", "-pnm", tmp(name + ".jpg")],
                                           stdout=subprocess.PIPE)))

    # Fax images: shapes at a width that is no multiple of 8, noise (every short run
    # length), and long runs needing make-up codes.
    run(["convert", "-size", "203x61", "xc:white", "-fill", "black", "-draw",
         "circle 100,30 120,50", "-draw", "rectangle 5,5 40,20", "-draw", "line 0,60 202,0",
         "-monochrome", tmp("shapes.pbm")])
    run(["convert", "-seed", "3", "-size", "77x40", "xc:", "+noise", "Random", "-monochrome",
         tmp("noise.pbm")])
    run(["convert", "-size", "2700x9", "xc:white", "-fill", "black", "-draw",
         "rectangle 3,1 2650,2", "-draw", "rectangle 1800,4 2699,5", "-draw",
         "rectangle 0,7 1700,8", "-monochrome", tmp("wide.pbm")])
    for img in ("shapes", "noise", "wide"):
        out("fax_%s.out" % img, pbm_bits(tmp(img + ".pbm")))
        run(["convert", tmp(img + ".pbm"), "-compress", "Group4", tmp(img + "_im.tif")])
        for name, codec in (("g4", "g4"), ("g3", "g3"), ("g3_2d", "g3:2d"),
                            ("g3_fill", "g3:fill"), ("g3_2d_fill", "g3:2d:fill")):
            dst = tmp("%s_%s.tif" % (img, name))
            run(["tiffcp", "-r", "100000", "-c", codec, tmp(img + "_im.tif"), dst])
            out("fax_%s_%s.bin" % (img, name), tiff_strip(dst))
    # A PDF image written by tiff2pdf (CCITT data passed through, /BlackIs1 left false).
    run(["tiff2pdf", "-o", tmp("noise.pdf"), tmp("noise_g4.tif")])
    for n in range(1, 20):
        shown = subprocess.run(["qpdf", "--show-object=%d" % n, tmp("noise.pdf")],
                               stdout=subprocess.PIPE).stdout
        if b"/CCITTFaxDecode" in shown:
            out("tiff2pdf_noise.dict", shown.split(b"Dictionary:", 1)[1].strip() + b"\n")
            out("tiff2pdf_noise.bin", run(["qpdf", "--show-object=%d" % n, "--raw-stream-data",
                                           tmp("noise.pdf")], stdout=subprocess.PIPE))
            break
    out("fax_noise_g4.a85", base64.a85encode(tiff_strip(tmp("noise_g4.tif")), wrapcol=72) + b"~>")


if __name__ == "__main__":
    main()
