#!/usr/bin/env bash
# Makes the picture fixtures of the image tests with ImageMagick (convert) and Python, and
# beside each decodable one its pixels as 8-bit RGB ("<name>.rgb", from convert ... rgb:-)
# so that the decoders are checked against an independent tool. Run from anywhere:
#   bash tests/data/images/make_images.sh
set -euo pipefail
cd "$(dirname "$0")"
IM=/usr/bin/convert # the real ImageMagick, not a stand-in earlier on PATH
export MAGICK_THREAD_LIMIT=1

# A small picture with distinct colours and a gradient, deterministic.
$IM -size 40x24 gradient:red-blue -fill yellow -draw 'rectangle 4,3 15,12' \
    -fill '#00A040' -draw 'circle 30,16 34,19' base.ppm

$IM base.ppm -quality 92 photo.jpg
$IM base.ppm -colorspace Gray -quality 92 gray.jpg
$IM base.ppm -colorspace CMYK -quality 92 cmyk.jpg
$IM base.ppm BMP3:rgb24.bmp
$IM base.ppm -define bmp:subtype=RGB555 BMP:rgb555.bmp
$IM base.ppm -define bmp:subtype=RGB565 BMP:rgb565.bmp
$IM base.ppm -colors 200 -type Palette -compress None BMP3:pal8.bmp
$IM base.ppm -colors 200 -type Palette -compress RLE BMP3:rle8.bmp
$IM base.ppm -colors 12 -type Palette -compress None BMP3:pal4.bmp
$IM base.ppm -monochrome BMP3:mono.bmp
$IM base.ppm -colors 12 -type Palette BMP:pal4v5.bmp
$IM base.ppm -alpha set -define bmp:format=bmp4 BMP:rgb32v4.bmp
$IM base.ppm -colors 30 pal.gif
$IM base.ppm -fill none -draw 'color 0,0 floodfill' -fuzz 40% -transparent red -colors 30 trans.gif
$IM base.ppm -colors 30 -interlace GIF interlaced.gif
$IM base.ppm \( -size 40x24 gradient:white-black \) -alpha off -compose CopyOpacity -composite alpha.png
$IM base.ppm -colors 20 PNG8:pal.png
$IM base.ppm -fuzz 40% -transparent red -colors 20 PNG8:paltrans.png
$IM base.ppm -colorspace Gray -depth 16 gray16.png
$IM base.ppm -interlace PNG interlaced.png
# 32-bit bitmaps whose alpha mask carries the same opacity gradient as alpha.png.
$IM base.ppm \( -size 40x24 gradient:white-black \) -alpha off -compose CopyOpacity -composite \
    -define bmp:format=bmp4 BMP:alpha32v5.bmp
# Photos whose EXIF orientation 1 to 8 turns them upright: the stored pixels are the upright
# picture turned the other way; the tag is added below (odd numbers big-endian, even ones
# little-endian, as cameras write both).
$IM -size 48x32 xc:white -fill red -draw 'rectangle 0,0 15,11' -fill blue \
    -draw 'rectangle 40,0 47,31' -fill '#00A040' -draw 'rectangle 0,24 23,31' upright.ppm
orient() { # number, the turn stored
  $IM upright.ppm $2 -quality 95 "orient$1.jpg"
}
orient 1 ""
orient 2 -flop
orient 3 "-rotate 180"
orient 4 -flip
orient 5 -transpose
orient 6 "-rotate 270"
orient 7 -transverse
orient 8 "-rotate 90"

python3 - <<'PY'
import struct, zlib

def rewrite_bmp_topdown(src, dst):
    data = bytearray(open(src, 'rb').read())
    off = struct.unpack_from('<I', data, 10)[0]
    w, h = struct.unpack_from('<ii', data, 18)
    bpp = struct.unpack_from('<H', data, 28)[0]
    stride = (bpp * w + 31) // 32 * 4
    rows = [data[off + i * stride: off + (i + 1) * stride] for i in range(h)]
    data[off:off + stride * h] = b''.join(reversed(rows))
    struct.pack_into('<i', data, 22, -h)
    open(dst, 'wb').write(bytes(data))

rewrite_bmp_topdown('rgb24.bmp', 'rgb24td.bmp')
rewrite_bmp_topdown('pal8.bmp', 'pal8td.bmp')

# RLE4 (ImageMagick writes none): 8 x 4 pixels, runs and a literal, palette of 4 colours.
pal = [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255)]
rle = bytes([8, 0x12, 0, 0,                    # bottom row: 1 2 1 2 1 2 1 2
             0, 8, 0x30, 0x12, 0x23, 0x01, 0, 0,  # literal: 3 0 1 2 2 3 0 1
             4, 0x33, 4, 0x11, 0, 0,           # 3 3 3 3 1 1 1 1
             0, 2, 2, 0, 4, 0x22, 0, 1])      # delta right 2, then 2 2 2 2 (x 2..5); end
def bmp_file(width, height, bpp, compression, palette, pixels):
    table = b''.join(bytes([b, g, r, 0]) for r, g, b in palette)
    off = 14 + 40 + len(table)
    info = struct.pack('<IiiHHIIiiII', 40, width, height, 1, bpp, compression, len(pixels),
                       2835, 2835, len(palette), 0)
    return b'BM' + struct.pack('<IHHI', off + len(pixels), 0, 0, off) + info + table + pixels
open('rle4.bmp', 'wb').write(bmp_file(8, 4, 4, 2, pal, rle))
top = [(0,) * 8] * 0
rows_bottom_up = [[1, 2, 1, 2, 1, 2, 1, 2], [3, 0, 1, 2, 2, 3, 0, 1],
                  [3, 3, 3, 3, 1, 1, 1, 1], [0, 0, 2, 2, 2, 2, 0, 0]]
open('rle4.rgb', 'wb').write(b''.join(bytes(pal[i]) for row in reversed(rows_bottom_up) for i in row))

# OS/2 core header, 8 bits: 3 x 2 pixels.
core_pal = [(10, 20, 30), (200, 100, 50), (0, 255, 255)]
core_px = bytes([0, 1, 2, 0, 2, 1, 0, 0])  # bottom row 0 1 2, top row 2 1 0 (padded to 4)
core_table = b''.join(bytes([b, g, r]) for r, g, b in core_pal) + bytes(3 * 253)
off = 14 + 12 + len(core_table)
open('core8.bmp', 'wb').write(b'BM' + struct.pack('<IHHI', off + len(core_px), 0, 0, off) +
                              struct.pack('<IHHHH', 12, 3, 2, 1, 8) + core_table + core_px)
open('core8.rgb', 'wb').write(bytes(core_pal[2] + core_pal[1] + core_pal[0] +
                                    core_pal[0] + core_pal[1] + core_pal[2]))

# Hostile and broken files (refused).
bmp = bytearray(open('rgb24.bmp', 'rb').read())
struct.pack_into('<I', bmp, 10, len(bmp) + 100)
open('bad_offset.bmp', 'wb').write(bytes(bmp))
open('bad_truncated.bmp', 'wb').write(open('rgb24.bmp', 'rb').read()[:-200])
big = bytearray(open('rgb24.bmp', 'rb').read()[:200])
struct.pack_into('<ii', big, 18, 65535, 65535)
open('bad_huge.bmp', 'wb').write(bytes(big))
jpg = open('photo.jpg', 'rb').read()
sos = jpg.index(b'\xff\xda')
open('bad_headers_only.jpg', 'wb').write(jpg[:sos + 2 + struct.unpack('>H', jpg[sos + 2:sos + 4])[0]])
open('bad_half.jpg', 'wb').write(jpg[:len(jpg) // 2])
# A GIF whose screen and frame claim 65535 x 65535 pixels.
gif = (b'GIF89a' + struct.pack('<HHBBB', 65535, 65535, 0x80, 0, 0) + bytes(6) +
       b',' + struct.pack('<HHHHB', 0, 0, 65535, 65535, 0) + bytes([2, 2, 0x4C, 0x01, 0]) + b';')
open('bad_huge.gif', 'wb').write(gif)
open('bad_truncated.gif', 'wb').write(open('pal.gif', 'rb').read()[:-60])
png = bytearray(open('alpha.png', 'rb').read())
idat = png.index(b'IDAT')
length = struct.unpack('>I', png[idat - 4:idat])[0]
png[idat + 4 + length] ^= 0x55  # first byte of the IDAT checksum
open('bad_crc.png', 'wb').write(bytes(png))
open('bad_unknown.img', 'wb').write(b'II*\x00' + bytes(100))
# An EXIF block (APP1) right after each photo's SOI: IFD0 with the orientation and the
# picture's software name, then no further IFD.
for n in range(1, 9):
    order = '>' if n % 2 else '<'
    tiff = (b'MM' if n % 2 else b'II') + struct.pack(order + 'HI', 42, 8)
    text = b'fixture\x00'
    tiff += struct.pack(order + 'H', 2)
    tiff += struct.pack(order + 'HHIHH', 0x0112, 3, 1, n, 0)
    tiff += struct.pack(order + 'HHII', 0x0131, 2, len(text), 8 + 2 + 24 + 4)
    tiff += struct.pack(order + 'I', 0) + text
    app1 = b'Exif\x00\x00' + tiff
    jpg = open('orient%d.jpg' % n, 'rb').read()
    open('orient%d.jpg' % n, 'wb').write(jpg[:2] + b'\xff\xe1' + struct.pack('>H', len(app1) + 2) +
                                          app1 + jpg[2:])
# The same alpha bitmap with a 40-byte header and four masks after it (BI_ALPHABITFIELDS).
v5 = open('alpha32v5.bmp', 'rb').read()
v5off = struct.unpack_from('<I', v5, 10)[0]
w, h = struct.unpack_from('<ii', v5, 18)
px = v5[v5off:]
masks = struct.pack('<IIII', 0xFF0000, 0xFF00, 0xFF, 0xFF000000)
info = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 32, 6, len(px), 2835, 2835, 0, 0)
off = 14 + 40 + 16
open('alpha32fields.bmp', 'wb').write(b'BM' + struct.pack('<IHHI', off + len(px), 0, 0, off) +
                                      info + masks + px)
PY

for f in photo gray cmyk rgb24 rgb555 rgb565 pal8 rle8 pal4 mono pal4v5 rgb32v4 pal trans \
         interlaced alpha pal paltrans gray16 rgb24td pal8td alpha32v5; do
  for src in $f.jpg $f.bmp $f.gif $f.png; do
    [ -f "$src" ] && $IM "$src" -depth 8 rgb:"${src%.*}.$(echo ${src##*.}).rgb" || true
  done
done
for src in alpha.png trans.gif paltrans.png alpha32v5.bmp; do
  $IM "$src" -alpha extract -depth 8 gray:"$src.alpha"
done
# ImageMagick reads no BI_ALPHABITFIELDS file: its copy has the same pixels.
cp alpha32v5.bmp.rgb alpha32fields.bmp.rgb
cp alpha32v5.bmp.alpha alpha32fields.bmp.alpha
# Each orientation's pixels as ImageMagick turns them upright.
for n in 1 2 3 4 5 6 7 8; do
  $IM "orient$n.jpg" -auto-orient -depth 8 rgb:"orient$n.jpg.rgb"
done
# A circle in a picture twice as wide as high, to see that placing keeps it round.
$IM -size 120x60 xc:white -fill red -draw 'circle 60,30 60,5' circle.png
rm -f base.ppm upright.ppm
