#!/usr/bin/env python3
"""Writes the reader's hand-made fixtures into this folder, with computed offsets.

Each fixture shows one recovery path or page-tree case; the comment above each builder
says what is wrong with the file and what the reader is expected to do with it.
Run from anywhere: python3 tests/data/reader/make_fixtures.py
"""
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent


class Pdf:
    def __init__(self, version=b"1.7"):
        self.buf = bytearray(b"%PDF-" + version + b"\n%\xe2\xe3\xcf\xd3\n")
        self.offsets = {}

    def pos(self):
        return len(self.buf)

    def raw(self, data):
        self.buf += data
        return self

    def obj(self, num, body, stream=None, prefix=b""):
        self.buf += prefix
        self.offsets[num] = self.pos()
        self.buf += b"%d 0 obj\n" % num + body
        if stream is not None:
            self.buf += b"\nstream\n" + stream + b"\nendstream"
        self.buf += b"\nendobj\n"

    def xref(self, subsections, trailer):
        """subsections: list of (first, [entry, ...]); entry is an offset (in use),
        None (free) or a raw 20-byte line. Returns the offset of the keyword."""
        at = self.pos()
        self.buf += b"xref\n"
        for first, entries in subsections:
            self.buf += b"%d %d\n" % (first, len(entries))
            for e in entries:
                if e is None:
                    self.buf += b"0000000000 65535 f \n"
                elif isinstance(e, bytes):
                    self.buf += e
                else:
                    self.buf += b"%010d 00000 n \n" % e
        self.buf += b"trailer\n" + trailer + b"\n"
        return at

    def table(self, nums, trailer):
        """A single subsection 0..max(nums) with the recorded offsets."""
        top = max(nums)
        entries = [None] + [self.offsets.get(n) for n in range(1, top + 1)]
        return self.xref([(0, entries)], trailer)

    def startxref(self, off):
        self.buf += b"startxref\n%d\n%%%%EOF\n" % off

    def write(self, name):
        (HERE / name).write_bytes(bytes(self.buf))


def content(text=b"BT /F1 12 Tf 72 720 Td (Hello) Tj ET"):
    return b"<< /Length %d >>" % len(text), text


def simple_body(p, page_extra=b"", with_info=True):
    p.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    p.obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    p.obj(3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents 4 0 R" + page_extra + b" >>")
    d, s = content()
    p.obj(4, d, s)
    if with_info:
        p.obj(5, b"<< /Producer (fixture) >>")


# Object 3's offset is 10 bytes early (found by the forward scan), object 4's points at
# object 2 (wrong number: found by the exact search), object 5 lies last in the file and
# its offset is past the end (found by the backward scan from the last byte).
def wrong_offsets():
    p = Pdf()
    simple_body(p)
    real = dict(p.offsets)
    p.offsets[3] = real[3] - 10
    p.offsets[4] = real[2]
    p.offsets[5] = 10_000_000
    x = p.table(range(1, 6), b"<< /Size 6 /Root 1 0 R /Info 5 0 R >>")
    p.startxref(x)
    p.write("wrong_offsets.pdf")
    return real


# startxref points past the end of the file: the backward scan finds the table.
def startxref_past_end():
    p = Pdf()
    simple_body(p)
    p.table(range(1, 6), b"<< /Size 6 /Root 1 0 R /Info 5 0 R >>")
    p.startxref(987654)
    p.write("startxref_past_end.pdf")


# No startxref, no xref keyword at all: only a full scan of the object headers finds
# the objects (the catalog is found by its /Type).
def no_xref():
    p = Pdf()
    simple_body(p)
    p.raw(b"%%EOF\n")
    p.write("no_xref.pdf")


# The single subsection says "1 5" but starts with the free 65535 entry of object 0:
# the entries are objects 0 to 4.
def misnumbered_subsection():
    p = Pdf()
    simple_body(p, with_info=False)
    entries = [None] + [p.offsets[n] for n in range(1, 5)]
    x = p.xref([(1, entries)], b"<< /Size 5 /Root 1 0 R >>")
    p.startxref(x)
    p.write("misnumbered_subsection.pdf")


# An incremental update marks object 5 (the /Info dictionary) free and gives the page a
# new version: the newer section wins for both.
def freed_in_update():
    p = Pdf()
    simple_body(p)
    x1 = p.table(range(1, 6), b"<< /Size 6 /Root 1 0 R /Info 5 0 R >>")
    p.startxref(x1)
    p.obj(3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 500 600] /Contents 4 0 R >>")
    x2 = p.xref([(3, [p.offsets[3]]), (5, [b"0000000000 00001 f \n"])],
                b"<< /Size 6 /Root 1 0 R /Prev %d >>" % x1)
    p.startxref(x2)
    p.write("freed_in_update.pdf")


# The update's subsection header says 2 entries but holds 1: the entry read and the
# trailer (with its /Prev) are kept.
def short_subsection():
    p = Pdf()
    simple_body(p)
    x1 = p.table(range(1, 6), b"<< /Size 6 /Root 1 0 R /Info 5 0 R >>")
    p.startxref(x1)
    p.obj(3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 500 600] /Contents 4 0 R >>")
    x2 = p.xref([(3, [p.offsets[3]])], b"<< /Size 6 /Root 1 0 R /Prev %d >>" % x1)
    p.buf = p.buf[:x2] + p.buf[x2:].replace(b"3 1\n", b"3 2\n", 1)
    p.startxref(x2)
    p.write("short_subsection.pdf")


# Update sections whose /Prev chain loops (newest -> older -> newest): the loop is cut.
def prev_loop():
    p = Pdf()
    simple_body(p)
    x1_at = p.pos()
    # The older section's /Prev will point at the newer one; its offset is fixed below.
    x1 = p.table(range(1, 6), b"<< /Size 6 /Root 1 0 R /Prev 0000000000 >>")
    assert x1 == x1_at
    p.startxref(x1)
    p.obj(6, b"<< /Extra true >>")
    x2 = p.xref([(6, [p.offsets[6]])], b"<< /Size 7 /Root 1 0 R /Prev %d >>" % x1)
    p.startxref(x2)
    p.buf = p.buf.replace(b"/Prev 0000000000", b"/Prev %010d" % x2)
    p.write("prev_loop.pdf")


def objstm(objs):
    """Object stream bytes for [(num, body)] -> (header+data, N, First)."""
    header, data = b"", b""
    for num, body in objs:
        header += b"%d %d " % (num, len(data))
        data += body + b"\n"
    header += b"\n"
    return header + data, len(objs), len(header)


def xref_stream_data(rows, widths):
    out = bytearray()
    for row in rows:
        for value, w in zip(row, widths):
            if w:
                out += value.to_bytes(w, "big")
    return bytes(out)


# Ends p with cross-reference stream `num` (given rows, then its own row; widths 1 4 1,
# trailer entries `trailer`) and the startxref that names it.
def end_with_xref_stream(p, num, rows, trailer):
    at = p.pos()
    rows.append((1, at, 0))
    xs = xref_stream_data(rows, (1, 4, 1))
    p.obj(num, b"<< /Type /XRef /Size %d /W [1 4 1] %s /Length %d >>" % (num + 1, trailer, len(xs)), xs)
    p.startxref(at)


# A classic table with /XRefStm: the page (object 3) and the font (object 7) live in
# object stream 6, which only the cross-reference stream (object 8) lists.
def hybrid():
    p = Pdf(b"1.5")
    p.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    p.obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    d, s = content()
    p.obj(4, d, s)
    data, n, first = objstm([
        (3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] /Contents 4 0 R"
            b" /Resources << /Font << /F1 7 0 R >> >> >>"),
        (7, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"),
    ])
    p.obj(6, b"<< /Type /ObjStm /N %d /First %d /Length %d >>" % (n, first, len(data)), data)
    # Objects 3 to 7.
    rows = [(2, 6, 0), (1, p.offsets[4], 0), (0, 0, 0), (1, p.offsets[6], 0), (2, 6, 1)]
    xs = xref_stream_data(rows, (1, 4, 2))
    p.obj(8, b"<< /Type /XRef /Size 9 /W [1 4 2] /Index [3 5] /Length %d >>" % len(xs), xs)
    entries = [None, p.offsets[1], p.offsets[2], None, p.offsets[4], None, p.offsets[6], None,
               p.offsets[8]]
    x = p.xref([(0, entries)], b"<< /Size 9 /Root 1 0 R /XRefStm %d >>" % p.offsets[8])
    p.startxref(x)
    p.write("hybrid.pdf")


# A cross-reference stream without /Index (objects 0 to /Size - 1) whose /W is [0 8 1]:
# no type field (every entry is in use) and 8-byte offsets. Its data holds one entry fewer
# than /Size says, and it is compressed with a PNG predictor.
def xref_stream_widths():
    p = Pdf(b"1.5")
    simple_body(p)
    rows = [(0, 0)] + [(p.offsets[n], 0) for n in range(1, 6)]
    raw = xref_stream_data([(0,) + r for r in rows], (0, 8, 1))
    # PNG "Up" rows of 9 bytes.
    prev, pred = bytes(9), bytearray()
    for i in range(0, len(raw), 9):
        row = raw[i:i + 9]
        pred += b"\x02" + bytes((a - b) & 255 for a, b in zip(row, prev))
        prev = row
    packed = zlib.compress(bytes(pred))
    at = p.pos()
    p.obj(6, b"<< /Type /XRef /Size 8 /W [0 8 1] /Root 1 0 R /Info 5 0 R /Filter /FlateDecode"
             b" /DecodeParms << /Predictor 12 /Columns 9 >> /Length %d >>" % len(packed), packed)
    p.startxref(at)
    p.write("xref_stream_widths.pdf")


# A linearized file that was never updated (/L = file length). Its first-page section
# (objects 10 to 13) comes first; its trailer's /Prev names the main section, and the
# first page's startxref gives the first-page section's offset. The final startxref is
# broken, so only the first-page route indexes the file in order.
def linearized():
    def build(lin_len, e_end, first_xref, main_xref):
        p = Pdf(b"1.6")
        p.obj(10, b"<< /Linearized 1 /L %010d /H [0 0] /O 12 /E %010d /N 1 /T 0 >>" % (lin_len, e_end))
        fx = p.xref([(10, [None, None, None, None])],
                    b"<< /Size 14 /Root 11 0 R /Prev %010d >>" % main_xref)
        p.raw(b"startxref\n%010d\n%%%%EOF\n" % first_xref)
        p.obj(11, b"<< /Type /Catalog /Pages 1 0 R >>")
        p.obj(12, b"<< /Type /Page /Parent 1 0 R /MediaBox [0 0 200 100] /Contents 13 0 R >>")
        d, s = content()
        p.obj(13, d, s)
        e = p.pos()
        p.obj(1, b"<< /Type /Pages /Kids [12 0 R] /Count 1 >>")
        mx = p.xref([(0, [None, p.offsets[1]])], b"<< /Size 2 >>")
        p.startxref(99999999)
        return p, fx, e, mx

    p, fx, e, mx = build(0, 0, 0, 0)
    # Second pass with the real offsets (all fields are fixed width).
    first = [p.offsets[n] for n in (10, 11, 12, 13)]
    p2, fx2, e2, mx2 = build(len(p.buf), e, fx, mx)
    assert (fx2, e2, mx2) == (fx, e, mx) and len(p2.buf) == len(p.buf)
    p2.buf = p2.buf.replace(b"10 4\n" + b"0000000000 65535 f \n" * 4,
                            b"10 4\n" + b"".join(b"%010d 00000 n \n" % o for o in first))
    p2.write("linearized.pdf")


# A damaged file (object 4's offset is wrong, so it is found by a scan) whose stream
# /Length (5000) runs far past its "endstream": the length is cut there. Object 6's
# /Length is missing altogether and object 7's is a name, at right offsets: both are
# also cut at their "endstream" instead of being dropped.
def wrong_length():
    p = Pdf()
    p.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    p.obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    p.obj(3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents [4 0 R 6 0 R 7 0 R] >>")
    p.obj(4, b"<< /Length 5000 >>", b"BT /F1 12 Tf (four) Tj ET")
    p.obj(5, b"<< /Producer (fixture) >>")
    p.obj(6, b"<< /Filter /FlateDecode >>", zlib.compress(b"BT (six) Tj ET"))
    p.obj(7, b"<< /Length /Unknown >>", b"BT (seven) Tj ET")
    real4 = p.offsets[4]
    p.offsets[4] = real4 + 3
    x = p.table(range(1, 8), b"<< /Size 8 /Root 1 0 R /Info 5 0 R >>")
    p.startxref(x)
    p.write("wrong_length.pdf")


# Object 5's only header follows a non-white-space byte ("x5 0 obj") and its offset is
# wrong: no attempt finds it, the rest of the document opens.
def header_after_text():
    p = Pdf()
    simple_body(p, with_info=False)
    p.obj(5, b"<< /Producer (hidden) >>", prefix=b"x")
    p.offsets[5] = 3  # inside the header line
    x = p.table(range(1, 6), b"<< /Size 6 /Root 1 0 R /Info 5 0 R >>")
    p.startxref(x)
    p.write("header_after_text.pdf")


# An object stream that holds a stream keyword: the compressed object is refused.
def objstm_with_stream():
    p = Pdf(b"1.5")
    simple_body(p, with_info=False)
    data, n, first = objstm([(7, b"<< /Length 3 >>\nstream\nabc\nendstream")])
    p.obj(6, b"<< /Type /ObjStm /N %d /First %d /Length %d >>" % (n, first, len(data)), data)
    rows = [(0, 0, 0)] + [(1, p.offsets[k], 0) for k in (1, 2, 3, 4)] + [(0, 0, 0), (1, p.offsets[6], 0),
                                                                      (2, 6, 0)]
    end_with_xref_stream(p, 8, rows, b"/Root 1 0 R")
    p.write("objstm_with_stream.pdf")


# Page tree cases (each file opens; sizes listed in the test):
# - the root /Pages has /MediaBox [0 0 595 842] and /Rotate 3 0 R (an indirect 90) that
#   a page without a box inherits through a middle node that lacks /Type;
# - a page with /MediaBox [0 0 612 792] and /CropBox [10 20 310 420];
# - a page whose media box has swapped corners [300 500 100 100];
# - the root's /Kids also lists the root itself and the middle node again (cycles).
def page_tree():
    p = Pdf()
    p.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    p.obj(2, b"<< /Type /Pages /Kids [4 0 R 6 0 R 7 0 R 2 0 R 4 0 R] /Count 4 /MediaBox [0 0 595 842]"
             b" /Rotate 3 0 R /Resources << /ProcSet [/PDF] >> >>")
    p.obj(3, b"90")
    p.obj(4, b"<< /Kids [5 0 R] /Parent 2 0 R /Count 1 >>")
    p.obj(5, b"<< /Type /Page /Parent 4 0 R >>")
    p.obj(6, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /CropBox [10 20 310 420] /Rotate 0 >>")
    p.obj(7, b"<< /Type /Page /Parent 2 0 R /MediaBox [300 500 100 100] /Rotate 180 >>")
    x = p.table(range(1, 8), b"<< /Size 8 /Root 1 0 R >>")
    p.startxref(x)
    p.write("page_tree.pdf")


# A page whose /Parent chain loops between two intermediate nodes (4 -> 5 -> 4).
def parent_loop():
    p = Pdf()
    p.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    p.obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    p.obj(3, b"<< /Type /Page /Parent 4 0 R >>")
    p.obj(4, b"<< /Type /Pages /Parent 5 0 R /MediaBox [0 0 111 222] >>")
    p.obj(5, b"<< /Type /Pages /Parent 4 0 R /Rotate 270 >>")
    x = p.table(range(1, 6), b"<< /Size 6 /Root 1 0 R >>")
    p.startxref(x)
    p.write("parent_loop.pdf")


# The catalog has no /Type; the trailer's /Root names it. The page has /StructParents.
def untyped_catalog():
    p = Pdf()
    p.obj(1, b"<< /Pages 2 0 R >>")
    p.obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    p.obj(3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /StructParents 0 /PieceInfo << >> >>")
    x = p.table(range(1, 4), b"<< /Size 4 /Root 1 0 R >>")
    p.startxref(x)
    p.write("untyped_catalog.pdf")


# A page with a two-number /MediaBox: the page tree cannot be built.
def bad_mediabox():
    p = Pdf()
    p.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    p.obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    p.obj(3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0] >>")
    x = p.table(range(1, 4), b"<< /Size 4 /Root 1 0 R >>")
    p.startxref(x)
    p.write("bad_mediabox.pdf")


# Page trees that yield no page; the pages are found by scanning the objects, in object
# number order, with what their parent chain still gives (box 2's /MediaBox below).
def scan_body(p, pages_node, catalog=b"<< /Type /Catalog /Pages 2 0 R >>"):
    p.obj(1, catalog)
    p.obj(2, pages_node)
    p.obj(3, b"<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>")
    d, s = content()
    p.obj(4, d, s)
    p.obj(5, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Rotate 90 >>")
    # An annotation with /Parent and /Contents is not a page.
    p.obj(6, b"<< /Type /Annot /Subtype /Popup /Parent 5 0 R /Contents (note) /Rect [0 0 1 1] >>")


def scan_fixture(name, pages_node, extra=None, catalog=b"<< /Type /Catalog /Pages 2 0 R >>"):
    p = Pdf()
    scan_body(p, pages_node, catalog)
    top = 6
    if extra:
        for num, body in extra:
            p.obj(num, body)
            top = max(top, num)
    x = p.table(range(1, top + 1), b"<< /Size %d /Root 1 0 R >>" % (top + 1))
    p.startxref(x)
    p.write(name)


def page_scan():
    box = b" /MediaBox [0 0 595 842]"
    # /Kids names an object that does not exist.
    scan_fixture("scan_kids_missing.pdf", b"<< /Type /Pages /Kids [9 0 R] /Count 2" + box + b" >>")
    # The /Pages node's /Type is damaged; so is one page's (/Pbge, still a page by its keys).
    scan_fixture("scan_pages_type_damaged.pdf",
                 b"<< /Type /Pbges /Kids [3 0 R 5 0 R 7 0 R] /Count 3" + box + b" >>",
                 [(7, b"<< /Type /Pbge /Parent 2 0 R /MediaBox [0 0 100 200] >>")])
    # A cycle: the root's only kid is a node whose only kid is the root.
    scan_fixture("scan_cycle.pdf", b"<< /Type /Pages /Kids [8 0 R] /Count 2" + box + b" >>",
                 [(8, b"<< /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 2 >>")])
    # /Count 0 with real kids: the kids count, the tree is walked as usual.
    scan_fixture("scan_count_zero.pdf", b"<< /Type /Pages /Kids [5 0 R 3 0 R] /Count 0" + box + b" >>")
    # No page object is left: /Kids names a missing object and a null one. Each stands in as
    # an empty page with the root's box, as other readers count them.
    p = Pdf()
    p.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    p.obj(2, b"<< /Type /Pages /Kids [5 0 R 3 0 R] /Count 2" + box + b" >>")
    p.obj(3, b"null")
    p.obj(4, b"<< /Type /Annot /Subtype /Text /Rect [0 0 1 1] >>")
    x = p.table(range(1, 5), b"<< /Size 6 /Root 1 0 R >>")
    p.startxref(x)
    p.write("scan_no_page_left.pdf")
    # The catalog lost its /Pages entry.
    scan_fixture("scan_no_pages_entry.pdf", b"<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2" + box + b" >>",
                 catalog=b"<< /Type /Catalog /Pagez 2 0 R >>")


# Literal strings that lost their ")": page 3's string runs on until a stray ")" in the
# data of stream 4 and past its "endobj"; page 5's runs to the end of the file. Each page's
# entries after the damaged line are kept. The information dictionary's title holds the
# texts "endobj" and "7 0 obj" legally and is read as written.
def unterminated_string():
    p = Pdf()
    p.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    p.obj(2, b"<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>")
    p.obj(6, b"<< /Producer (fixture) /Title (a title that says endobj\n7 0 obj on its second line) >>")
    p.obj(3, b"<<\n/Type /Page\n/Parent 2 0 R\n/T (lost (its) end\n/MediaBox [0 0 300 400]\n/Contents 4 0 R\n>>")
    d, s = content(b"0 0 m 10 10 l S % a stray ) in the data")
    p.obj(4, d, s)
    p.obj(5, b"<<\n/Type /Page\n/Parent 2 0 R\n/T (also lost\\\n/MediaBox [0 0 200 100]\n>>")
    x = p.table(range(1, 7), b"<< /Size 7 /Root 1 0 R /Info 6 0 R >>")
    p.startxref(x)
    p.write("unterminated_string.pdf")


# Object streams whose deflate data is damaged. Stream 10 (catalog, page tree, first page)
# inflates whole but its checksum is wrong: every member is read. Stream 11 breaks off in
# the middle of member 7 (its data ends in bytes that do not inflate): members 5 (the
# second page) and 6 (the information dictionary) are read; 7 and 8 are lost.
def objstm_bad_inflate():
    p = Pdf(b"1.5")
    d, s = content()
    p.obj(4, d, s)
    data, n, first = objstm([
        (1, b"<< /Type /Catalog /Pages 2 0 R >>"),
        (2, b"<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>"),
        (3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents 4 0 R >>"),
    ])
    packed = bytearray(zlib.compress(data, 9))
    packed[-1] ^= 0x55
    p.obj(10, b"<< /Type /ObjStm /N %d /First %d /Filter /FlateDecode /Length %d >>"
              % (n, first, len(packed)), bytes(packed))
    members = [
        (5, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>"),
        (6, b"<< /Producer (fixture) >>"),
        (7, b"<< /Filler (" + bytes(range(32, 127)) * 3 + b") >>"),
        (8, b"<< /Last true >>"),
    ]
    data, n, first = objstm(members)
    seventh = first + data[first:].index(b"<< /Filler")
    packed = zlib.compress(data, 9)
    # The shortest start of the deflate data that inflates past the start of member 7,
    # followed by bytes that are no deflate data.
    for cut in range(2, len(packed)):
        z = zlib.decompressobj()
        if len(z.decompress(packed[:cut])) > seventh + 20:
            break
    broken = packed[:cut] + b"\xff" * 16
    p.obj(11, b"<< /Type /ObjStm /N %d /First %d /Filter /FlateDecode /Length %d >>"
              % (n, first, len(broken)), broken)
    rows = [(0, 0, 0), (2, 10, 0), (2, 10, 1), (2, 10, 2), (1, p.offsets[4], 0), (2, 11, 0),
            (2, 11, 1), (2, 11, 2), (2, 11, 3), (0, 0, 0), (1, p.offsets[10], 0), (1, p.offsets[11], 0)]
    end_with_xref_stream(p, 12, rows, b"/Root 1 0 R /Info 6 0 R")
    p.write("objstm_bad_inflate.pdf")


# Dictionaries that lost their ">>": page 3's own end became ">." (a stray "." is left in
# an odd number of entries); page 5's font dictionaries lost their ends to zeroed bytes.
# Both end where their object ends, with their entries paired from the start.
def unclosed_dictionary():
    p = Pdf()
    p.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    p.obj(2, b"<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 /MediaBox [0 0 200 300] >>")
    p.obj(3, b"<<\n/Type /Page\n/Parent 2 0 R\n/Contents 4 0 R\n/Annots [6 0 R]\n>.")
    d, s = content()
    p.obj(4, d, s)
    p.obj(5, b"<<\n/Type /Page\n/Parent 2 0 R\n/MediaBox [0 0 300 144]\n/Resources <<\n/Font <<\n/F1 <<\n/T"
             + b"\x00" * 24 + b"\n/Contents 4 0 R\n>>")
    p.obj(6, b"<< /Type /Annot /Subtype /Text /Rect [0 0 10 10] >>")
    x = p.table(range(1, 7), b"<< /Size 7 /Root 1 0 R >>")
    p.startxref(x)
    p.write("unclosed_dictionary.pdf")


if __name__ == "__main__":
    for build in (wrong_offsets, startxref_past_end, no_xref, misnumbered_subsection, freed_in_update,
                  short_subsection, prev_loop, hybrid, xref_stream_widths, linearized, wrong_length, header_after_text,
                  objstm_with_stream, page_tree, parent_loop, untyped_catalog, bad_mediabox, page_scan,
                  unterminated_string, objstm_bad_inflate, unclosed_dictionary):
        build()
    print("fixtures written to", HERE)
