#!/usr/bin/env python3
"""What an update changed in the objects of an earlier revision, as a strict validator's
modification analysis sees it.

Usage: revisiondiff.py EARLIER LATER [PASSWORD]

EARLIER is the file before the update (or a copy of LATER cut at the earlier %%EOF). Both
are read by qpdf (--json=2, streams inline and undecoded); every object of EARLIER is
compared, by value, with the object of the same number in LATER (numbers compare as
numbers, so 0 and 0.000 are the same). Prints one line per change that an approval
signature, a document security store or a document timestamp does not allow, and nothing
when the update kept to them. Allowed changes:
  a page             only /Annots
  the catalog        /AcroForm, /DSS, /Metadata (entries added or changed)
  the form           /Fields, /SigFlags (an array object of its own /Fields may grow)
  an unsigned signature field   /V (added), /AP (when it is its own widget)
  a widget of such a field      /AP
  a field that groups fields    /Kids (grown at its end: a new field under it)
  the /Info dictionary and the catalog's /Metadata stream: anything
Exit status 0 when the comparison ran (whatever it found), 2 when qpdf failed.
"""
import json
import subprocess
import sys

PAGE_KEYS = {"/Annots"}
CATALOG_KEYS = {"/AcroForm", "/DSS", "/Metadata"}
FORM_KEYS = {"/Fields", "/SigFlags"}


def objects(path, password):
    done = subprocess.run(
        ["qpdf", "--json=2", "--json-key=qpdf", "--json-stream-data=inline",
         "--decode-level=none", "--password=" + password, path],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode not in (0, 3):
        sys.stderr.write(done.stderr.decode(errors="replace"))
        sys.exit(2)
    table = json.loads(done.stdout)["qpdf"][1]
    result = {}
    for key, entry in table.items():
        if key == "trailer":
            result["trailer"] = entry.get("value")
        elif key.startswith("obj:"):
            number = key[4:-2]  # "N G"
            result[number] = entry.get("stream", entry.get("value"))
    return result


def ref_of(value):
    """"N G R" -> "N G"; anything else -> None."""
    if isinstance(value, str) and value.endswith(" R"):
        return value[:-2]
    return None


def resolve(table, value):
    number = ref_of(value)
    return table.get(number) if number else value


def same(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return a is b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return abs(a - b) < 1e-9
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def field_type(table, value, depth=0):
    """/FT of a field dictionary, inherited through /Parent."""
    if not isinstance(value, dict) or depth > 64:
        return None
    if "/FT" in value:
        return value["/FT"]
    return field_type(table, resolve(table, value.get("/Parent")), depth + 1)


def changed_keys(a, b):
    if not isinstance(a, dict) or not isinstance(b, dict):
        return None
    keys = set(a) | set(b)
    return sorted(k for k in keys if k not in a or k not in b or not same(a[k], b[k]))


def main():
    password = sys.argv[3] if len(sys.argv) > 3 else ""
    earlier = objects(sys.argv[1], password)
    later = objects(sys.argv[2], password)
    trailer = later.get("trailer") or {}
    root = ref_of(trailer.get("/Root"))
    info = ref_of(trailer.get("/Info"))
    catalog = later.get(root) or {}
    form = ref_of(catalog.get("/AcroForm"))
    metadata = ref_of(catalog.get("/Metadata"))
    # A form whose /Fields is an array object of its own: that array may grow at its end.
    fields = ref_of((later.get(form) or {}).get("/Fields"))
    problems = []
    for number, old in sorted(earlier.items(), key=lambda kv: kv[0]):
        if number == "trailer":
            continue
        if number not in later:
            problems.append(f"{number}: removed")
            continue
        new = later[number]
        if same(old, new) or number in (info, metadata):
            continue
        if number == fields and isinstance(old, list) and isinstance(new, list) and \
                same(old, new[:len(old)]):
            continue
        keys = changed_keys(old, new)
        if keys is None:
            problems.append(f"{number}: value")
            continue
        if isinstance(old, dict) and "dict" in old:  # a stream
            problems.append(f"{number}: stream")
            continue
        kind = old.get("/Type")
        unsigned_field = field_type(earlier, old) == "/Sig" and "/V" not in old
        if unsigned_field and "/T" in old:
            allowed, what = {"/V", "/AP"}, "signature field"
        elif old.get("/Subtype") == "/Widget" and \
                field_type(earlier, resolve(earlier, old.get("/Parent"))) == "/Sig":
            allowed, what = {"/AP"}, "signature widget"
        elif "/Kids" in old and "/T" in old and set(keys) == {"/Kids"} and \
                isinstance(old["/Kids"], list) and isinstance(new.get("/Kids"), list) and \
                same(old["/Kids"], new["/Kids"][:len(old["/Kids"])]):
            continue
        elif kind == "/Page":
            allowed, what = PAGE_KEYS, "page"
        elif number == root:
            allowed, what = CATALOG_KEYS, "catalog"
        elif number == form:
            allowed, what = FORM_KEYS, "form"
        else:
            allowed, what = set(), "object"
        extra = [k for k in keys if k not in allowed]
        # The catalog may gain or change these entries, never lose them.
        if what == "catalog":
            extra += [k for k in keys if k in allowed and k in old and k not in new]
        if extra:
            problems.append(f"{number}: {what} {' '.join(extra)}")
    for line in problems:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
