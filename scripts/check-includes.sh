#!/usr/bin/env bash
# Checks that every #include in base/, platform/ and pdflib/ follows the layering:
#
#   base/                       includes only base/
#   platform/                   base/ and platform/ (never pdflib/)
#   pdflib/syntax/              base/, platform/, syntax/
#   pdflib/filters/             base/, platform/, filters/
#   pdflib/security/            base/, platform/, syntax/, security/
#   pdflib/crypto/              base/, platform/, security/, crypto/ (knows nothing of PDF)
#   pdflib/document/            base/, platform/, syntax/, filters/, security/, document/
#   pdflib/appearance/          all of the above, crypto/, appearance/ (never signing/)
#   pdflib/signing/             all of the above, appearance/, signing/
#   pdflib/verify/              all of the above, signing/, verify/
#   pdflib/pdf.{h,cpp}          everything in pdflib/
#
# and that no header under pdflib/ brings in a third-party C header (OpenSSL, curl, zlib,
# libjpeg, giflib, libpng, fontconfig, FreeType, PKCS#11, expat, libidn), neither directly nor
# through a platform/ header, nor platform/opensslptr.h: those stay in .cpp files. Outside
# platform/, the program reads the clock and random numbers only through platform/ (clock.h, rand.h).
# Usage: scripts/check-includes.sh [source root]   (default: this checkout)
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
exec python3 - "$root" <<'EOF'
import os, re, sys

root = sys.argv[1]
LOWER = ["base/", "platform/"]
ALLOWED = {
    "base/": ["base/"],
    "platform/": LOWER,
    "pdflib/syntax/": LOWER + ["pdflib/syntax/"],
    "pdflib/filters/": LOWER + ["pdflib/filters/"],
    "pdflib/security/": LOWER + ["pdflib/syntax/", "pdflib/security/"],
    "pdflib/crypto/": LOWER + ["pdflib/security/", "pdflib/crypto/"],
    "pdflib/document/": LOWER + ["pdflib/syntax/", "pdflib/filters/", "pdflib/security/",
                                 "pdflib/document/"],
}
ALLOWED["pdflib/appearance/"] = LOWER + ["pdflib/syntax/", "pdflib/filters/", "pdflib/security/",
                                          "pdflib/document/", "pdflib/crypto/",
                                          "pdflib/appearance/"]
UPPER = ALLOWED["pdflib/appearance/"] + ["pdflib/signing/"]
ALLOWED["pdflib/signing/"] = UPPER
ALLOWED["pdflib/verify/"] = UPPER + ["pdflib/verify/"]
ALLOWED["pdflib/"] = UPPER + ["pdflib/pdf.h"]  # the facade at the root of pdflib/

THIRD_PARTY = re.compile(r"^(openssl/|curl/|zlib\.h$|zconf\.h$|jpeglib\.h$|jerror\.h$|"
                         r"jconfig\.h$|jmorecfg\.h$|gif_lib\.h$|png\.h$|pngconf\.h$|"
                         r"fontconfig/|ft2build\.h$|freetype/|pkcs11.*\.h$|p11-kit/|expat\.h$|"
                         r"expat_external\.h$|stringprep\.h$)")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)

def layer(path):
    best = None
    for prefix in ALLOWED:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best)):
            best = prefix
    return best

files = []
for top in ("base", "platform", "pdflib", "VellumkeepSign", "tools"):
    for dirpath, _, names in os.walk(os.path.join(root, top)):
        for name in names:
            if name.endswith((".h", ".cpp")):
                files.append(os.path.relpath(os.path.join(dirpath, name), root))
files.sort()

CLOCK_OR_RANDOM = re.compile(r"\bstd::(time|rand|srand)\s*\(|(?<![\w:.>])(time|rand|srand)\s*\("
                             r"|\bRAND_bytes\s*\(")

includes = {}
direct = {}
for path in files:
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
    includes[path] = [(kind == "<", name) for kind, name in INCLUDE.findall(text)]
    code = re.sub(r"//[^\n]*", "", text)
    direct[path] = [m.group(0).rstrip("( ") for m in CLOCK_OR_RANDOM.finditer(code)]

def third_party_through(header, seen):
    """The include chain from header to a third-party header, or None."""
    if header in seen or header not in includes:
        return None
    seen.add(header)
    for angle, name in includes[header]:
        if angle and THIRD_PARTY.match(name):
            return [name]
        if not angle:
            rest = third_party_through(name, seen)
            if rest:
                return [name] + rest
    return None

problems = []
for path in files:
    if not path.startswith("platform/"):
        for call in direct[path]:
            problems.append(f"{path}: calls {call}() directly (use platform/clock.h or rand.h)")
    own = layer(path)
    for angle, name in includes[path]:
        if angle:
            if path.startswith("pdflib/") and path.endswith(".h") and THIRD_PARTY.match(name):
                problems.append(f"{path}: third-party header <{name}> in a pdflib header")
            continue
        if own and not any(name.startswith(p) or name == p for p in ALLOWED[own]):
            problems.append(f'{path}: includes "{name}" against the direction '
                            f"({own} may include {', '.join(ALLOWED[own])})")
            continue
        if path.startswith("pdflib/") and path.endswith(".h"):
            if name == "platform/opensslptr.h":
                problems.append(f'{path}: includes "{name}" (OpenSSL handles belong in .cpp files)')
                continue
            chain = third_party_through(name, set())
            if chain:
                problems.append(f"{path}: reaches a third-party header through "
                                + " -> ".join([name] + chain[:-1]) + f" -> <{chain[-1]}>")

for p in problems:
    print("check-includes: " + p, file=sys.stderr)
if problems:
    print(f"check-includes: {len(problems)} include(s) against the layering", file=sys.stderr)
    sys.exit(1)
print(f"check-includes: {len(files)} files follow the include directions")
EOF
