#!/usr/bin/env python3
"""Prints what qpdf reads from a (possibly encrypted) PDF, one line per item:

  S <object> <hex>   a string inside object <object> (every string, in any order)
  D <object> <hex>   the raw (still encoded, but decrypted) data of stream <object>

String bytes are normalised: a text string becomes its UTF-8 bytes, a binary string is
prefixed with "b". Used by the security handler tests to compare against what we load.
"""
import base64
import json
import subprocess
import sys


def strings(value, out):
    if isinstance(value, str):
        if value.startswith("u:"):
            out.append(value[2:].encode("utf-8").hex())
        elif value.startswith("b:"):
            out.append("b" + value[2:].lower())
    elif isinstance(value, list):
        for v in value:
            strings(v, out)
    elif isinstance(value, dict):
        for v in value.values():
            strings(v, out)


def main():
    pdf = sys.argv[1]
    password = sys.argv[2] if len(sys.argv) > 2 else ""
    raw = subprocess.run(
        ["qpdf", "--json=2", "--json-stream-data=inline", "--decode-level=none",
         "--json-key=qpdf", "--password=" + password, pdf],
        stdout=subprocess.PIPE, check=False).stdout
    doc = json.loads(raw)
    for key, obj in doc["qpdf"][1].items():
        if not key.startswith("obj:"):
            continue
        num = int(key[4:].split()[0])
        found = []
        if "value" in obj:
            strings(obj["value"], found)
        elif "stream" in obj:
            strings(obj["stream"].get("dict", {}), found)
            data = obj["stream"].get("data")
            if data is not None:
                print("D %d %s" % (num, base64.b64decode(data).hex()))
        for s in found:
            print("S %d %s" % (num, s))


if __name__ == "__main__":
    main()
