#!/usr/bin/env python3
"""A local RFC 3161 timestamp server for the tests, bound to 127.0.0.1 only.

Usage: testtsa.py WORKDIR [--ca-cert PEM --ca-key PEM] [--tsa-cert PEM --tsa-key PEM
                           --issuers PEM]

Creates (once) a TSA certificate with critical extended key usage timeStamping in
WORKDIR, issued by the given CA or by a CA of its own (or takes the given TSA certificate
and key; its issuers, up to the root, go into every token and the root, --ca-cert, is the
trust anchor), starts an HTTP server on a free
port and prints the port on the first line of standard output. Every POST body is a
TimeStampReq answered as `openssl ts -reply -config WORKDIR/tsa.cnf` would answer it, by the
same OpenSSL responder called in this process (libcrypto through ctypes, with the key and
certificates loaded once), so an answer costs no process. The request path picks the
behaviour:
  /ok (or any other path)  a granted reply with a token
  /http500                 HTTP status 500
  /status2                 a rejection (PKIStatus 2) without a token
  /status1                 a reply with a token whose PKIStatus is 1 (granted with mods)
  /garbage                 status 200 with a body that is not DER
  /notoken                 PKIStatus 0 but no token
  /slow                    answers after three seconds
  /delay/MS                a granted reply after MS milliseconds (a distant server)
Hostile answers (each must count as a failing server):
  /otherdigest             a genuine token for another message imprint
  /othernonce              a genuine token for another nonce
  /noeku                   a token signed by a certificate without the timeStamping usage
  /noncriticaleku          a token whose certificate has timeStamping, but not critical
  /oldtime                 a token whose time is a day in the past
  /trailing                a granted reply followed by junk bytes
  /badsignature            a token whose signature does not match its content
  /endless                 200 and an answer that never ends (no length, streamed)
A GET of /endless streams zeros for ever, /bytes/N answers N zero bytes with their length,
/unannounced/N streams N zero bytes without a length; any other GET answers 200 with the
request path as text/plain body.
Files left in WORKDIR: tsa-ca.pem (trust anchor), tsa.pem, tsa.key, tsa-chain.pem,
tsa-noeku.pem/.key, tsa-noncritical.pem/.key.
"""
import argparse
import ctypes
import ctypes.util
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time

TSA_CNF = """\
[ tsa ]
default_tsa = tsa_config

[ tsa_config ]
dir = {dir}
serial = $dir/tsaserial
crypto_device = builtin
signer_cert = $dir/tsa.pem
certs = $dir/tsa-chain.pem
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
other_policies = 1.2.3.4.5.6
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""

EXT = """\
[ tsa_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ noeku_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = emailProtection
[ noncritical_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = timeStamping
[ ca_ext ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
"""


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def use_given(workdir, ca_cert, tsa_cert, tsa_key, issuers):
    def copy(src, dst, extra=None):
        with open(dst, "wb") as out:
            for path in [src] + ([extra] if extra else []):
                with open(path, "rb") as f:
                    out.write(f.read())
    copy(ca_cert, os.path.join(workdir, "tsa-ca.pem"))
    copy(tsa_key, os.path.join(workdir, "tsa.key"))
    copy(tsa_cert, os.path.join(workdir, "tsa-chain.pem"), issuers)
    with open(os.path.join(workdir, "tsaserial"), "w") as f:
        f.write("01\n")
    with open(os.path.join(workdir, "tsa.cnf"), "w") as f:
        f.write(TSA_CNF.format(dir=workdir))
    copy(tsa_cert, os.path.join(workdir, "tsa.pem"))


def make_pki(workdir, ca_cert, ca_key):
    tsa_pem = os.path.join(workdir, "tsa.pem")
    if os.path.exists(tsa_pem):
        return
    ext = os.path.join(workdir, "ext.cnf")
    with open(ext, "w") as f:
        f.write(EXT)
    if not ca_cert:
        ca_cert = os.path.join(workdir, "tsa-ca.pem")
        ca_key = os.path.join(workdir, "tsa-ca.key")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", ca_key, "-out", ca_cert, "-days", "3650",
            "-subj", "/CN=Vellumkeep Test TSA Root", "-extensions", "ca_ext", "-config", ext)
    else:
        with open(ca_cert, "rb") as src, open(os.path.join(workdir, "tsa-ca.pem"), "wb") as dst:
            dst.write(src.read())
    for name, section in (("tsa-noeku", "noeku_ext"), ("tsa-noncritical", "noncritical_ext")):
        other_key = os.path.join(workdir, name + ".key")
        other_csr = os.path.join(workdir, name + ".csr")
        run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", other_key, "-out", other_csr, "-subj", "/CN=Vellumkeep " + name)
        run("openssl", "x509", "-req", "-in", other_csr, "-CA", ca_cert, "-CAkey", ca_key,
            "-CAcreateserial", "-out", os.path.join(workdir, name + ".pem"), "-days", "3650",
            "-extfile", ext, "-extensions", section)
    key = os.path.join(workdir, "tsa.key")
    csr = os.path.join(workdir, "tsa.csr")
    run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=Vellumkeep Test TSA")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
        "-CAcreateserial", "-out", tsa_pem + ".tmp", "-days", "3650",
        "-extfile", ext, "-extensions", "tsa_ext")
    with open(tsa_pem + ".tmp", "rb") as f:
        cert = f.read()
    with open(os.path.join(workdir, "tsa-chain.pem"), "wb") as f:
        f.write(cert)
    with open(os.path.join(workdir, "tsaserial"), "w") as f:
        f.write("01\n")
    with open(os.path.join(workdir, "tsa.cnf"), "w") as f:
        f.write(TSA_CNF.format(dir=workdir))
    os.replace(tsa_pem + ".tmp", tsa_pem)


def der_len(data, pos):
    """Returns (length, position of the content) for the length octets at pos."""
    first = data[pos]
    if first < 0x80:
        return first, pos + 1
    n = first & 0x7F
    return int.from_bytes(data[pos + 1:pos + 1 + n], "big"), pos + 1 + n


def der_tlv(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(octets)]) + octets
    return bytes([tag]) + head + content


def der_children(data):
    """The (tag, whole element, content) of each element in data, in order."""
    out = []
    pos = 0
    while pos < len(data):
        length, start = der_len(data, pos + 1)
        out.append((data[pos], data[pos:start + length], data[start:start + length]))
        pos = start + length
    return out


def tst_info(reply):
    """The TSTInfo octets inside a granted TimeStampResp."""
    _, _, resp = der_children(reply)[0]
    _, _, token = der_children(resp)[1]
    _, _, explicit = der_children(token)[1]
    _, _, signed_data = der_children(explicit)[0]
    _, _, encap = der_children(signed_data)[2]
    _, _, wrapped = der_children(encap)[1]
    return der_children(wrapped)[0][2]


def with_gen_time(info, seconds):
    """TSTInfo with its genTime (fifth element) replaced."""
    parts = der_children(der_children(info)[0][2])
    stamp = time.strftime("%Y%m%d%H%M%SZ", time.gmtime(seconds)).encode()
    parts[4] = (0x18, der_tlv(0x18, stamp), stamp)
    return der_tlv(0x30, b"".join(p[1] for p in parts))


def set_status(reply, status):
    """Rewrites the PKIStatus INTEGER of a TimeStampResp (one content octet)."""
    _, pos = der_len(reply, 1)           # TimeStampResp content
    _, pos = der_len(reply, pos + 1)     # PKIStatusInfo content
    assert reply[pos] == 0x02 and reply[pos + 1] == 0x01
    out = bytearray(reply)
    out[pos + 2] = status
    return bytes(out)


class Responder:
    """OpenSSL's timestamp responder (TS_RESP_CTX) set up from tsa.cnf as `openssl ts -reply`
    sets it up, kept for the server's life. One answer at a time: the context holds the
    request being answered."""

    def __init__(self, workdir):
        lib = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
        ptr, text = ctypes.c_void_p, ctypes.c_char_p
        for name, restype, argtypes in (
                ("NCONF_new", ptr, [ptr]),
                ("NCONF_load", ctypes.c_int, [ptr, text, ctypes.POINTER(ctypes.c_long)]),
                ("TS_CONF_get_tsa_section", text, [ptr, text]),
                ("TS_RESP_CTX_new", ptr, []),
                ("TS_RESP_CTX_set_serial_cb", None, [ptr, ptr, ptr]),
                ("TS_RESP_create_response", ptr, [ptr, ptr]),
                ("TS_RESP_free", None, [ptr]),
                ("i2d_TS_RESP", ctypes.c_int, [ptr, ptr]),
                ("BIO_new_mem_buf", ptr, [ptr, ctypes.c_int]),
                ("BIO_free", ctypes.c_int, [ptr]),
                ("ASN1_INTEGER_new", ptr, []),
                ("ASN1_INTEGER_set", ctypes.c_int, [ptr, ctypes.c_long])):
            function = getattr(lib, name)
            function.restype = restype
            function.argtypes = argtypes
        self.lib = lib
        conf = lib.NCONF_new(None)
        line = ctypes.c_long(0)
        if not conf or lib.NCONF_load(conf, os.path.join(workdir, "tsa.cnf").encode(),
                                      ctypes.byref(line)) != 1:
            raise RuntimeError("tsa.cnf could not be loaded (line %d)" % line.value)
        section = lib.TS_CONF_get_tsa_section(conf, None)
        self.ctx = lib.TS_RESP_CTX_new()
        # The settings `openssl ts -reply` takes from the configuration, in its order.
        setters = (("TS_CONF_set_signer_cert", 1), ("TS_CONF_set_certs", 1),
                   ("TS_CONF_set_signer_key", 2), ("TS_CONF_set_signer_digest", 1),
                   ("TS_CONF_set_ess_cert_id_digest", 0), ("TS_CONF_set_def_policy", 1),
                   ("TS_CONF_set_policies", 0), ("TS_CONF_set_digests", 0),
                   ("TS_CONF_set_accuracy", 0), ("TS_CONF_set_clock_precision_digits", 0),
                   ("TS_CONF_set_ordering", 0), ("TS_CONF_set_tsa_name", 0),
                   ("TS_CONF_set_ess_cert_id_chain", 0))
        for name, defaults in setters:
            function = getattr(lib, name)
            function.restype = ctypes.c_int
            function.argtypes = [ptr, text] + [text] * defaults + [ptr]
            if function(conf, section, *([None] * defaults), self.ctx) != 1:
                raise RuntimeError(name + " failed for tsa.cnf")
        # The serial numbers continue the serial file's, counted here (a file written per
        # answer would cost more than the answer).
        try:
            with open(os.path.join(workdir, "tsaserial")) as f:
                self.serial = int(f.read().strip() or "0", 16)
        except (OSError, ValueError):
            self.serial = 0
        self.serial_cb = ctypes.CFUNCTYPE(ptr, ptr, ptr)(self.next_serial)
        lib.TS_RESP_CTX_set_serial_cb(self.ctx, self.serial_cb, None)

    def next_serial(self, _ctx, _data):
        self.serial += 1
        number = self.lib.ASN1_INTEGER_new()
        if number and self.lib.ASN1_INTEGER_set(number, self.serial) != 1:
            return None
        return number

    def reply(self, query):
        """The DER TimeStampResp for a query (a rejection for a malformed one), or None."""
        lib = self.lib
        data = ctypes.create_string_buffer(query, len(query))
        bio = lib.BIO_new_mem_buf(data, len(query))
        if not bio:
            return None
        try:
            response = lib.TS_RESP_create_response(self.ctx, bio)
        finally:
            lib.BIO_free(bio)
        if not response:
            return None
        try:
            size = lib.i2d_TS_RESP(response, None)
            if size <= 0:
                return None
            out = ctypes.create_string_buffer(size)
            cursor = ctypes.c_void_p(ctypes.addressof(out))
            lib.i2d_TS_RESP(response, ctypes.byref(cursor))
            return out.raw
        finally:
            lib.TS_RESP_free(response)


class Handler(http.server.BaseHTTPRequestHandler):
    lock = threading.Lock()
    workdir = None
    responder = None

    def log_message(self, *args):
        pass

    def answer(self, code, body, ctype="application/timestamp-reply"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/endless":
            self.endless(None)
        elif self.path.startswith("/bytes/"):
            self.answer(200, bytes(int(self.path[len("/bytes/"):])), "application/octet-stream")
        elif self.path.startswith("/unannounced/"):
            self.endless(int(self.path[len("/unannounced/"):]))
        else:
            self.answer(200, self.path.encode(), "text/plain")

    def endless(self, total):
        """Streams zeros without announcing a length: total bytes, or until the client leaves."""
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        chunk = bytes(65536)
        try:
            while total is None or total > 0:
                n = len(chunk) if total is None else min(total, len(chunk))
                self.wfile.write(chunk[:n])
                if total is not None:
                    total -= n
        except OSError:
            pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        query = self.rfile.read(length)
        mode = self.path.strip("/")
        if mode == "slow":
            time.sleep(3)
        elif mode.startswith("delay/"):
            time.sleep(int(mode[len("delay/"):]) / 1000)
        if mode == "http500":
            self.answer(500, b"internal error", "text/plain")
            return
        if mode == "garbage":
            self.answer(200, b"\x30\x82\xff\xffnot a timestamp reply")
            return
        if mode == "status2":
            self.answer(200, bytes.fromhex("30053003020102"))
            return
        if mode == "notoken":
            self.answer(200, bytes.fromhex("30053003020100"))
            return
        if mode == "endless":
            self.endless(None)
            return
        if mode == "otherdigest":
            query = query[:-14] + bytes([query[-14] ^ 1]) + query[-13:]
        elif mode == "othernonce":
            query = query[:-4] + bytes([query[-4] ^ 1]) + query[-3:]
        reply = self.reply(query)
        if reply is not None and mode in ("noeku", "noncriticaleku", "oldtime", "badsignature"):
            reply = self.resigned(reply, mode)
        if reply is None:
            self.answer(200, bytes.fromhex("30053003020102"))
            return
        if mode == "status1":
            reply = set_status(reply, 1)
        if mode == "trailing":
            reply += b"\x00\x00trailing junk"
        self.answer(200, reply)

    def resigned(self, reply, mode):
        """The reply's TSTInfo (changed for the mode) in a token signed anew."""
        info = tst_info(reply)
        name = {"noeku": "tsa-noeku", "noncriticaleku": "tsa-noncritical"}.get(mode, "tsa")
        if mode == "oldtime":
            info = with_gen_time(info, time.time() - 86400)
        with tempfile.TemporaryDirectory(dir=self.workdir) as tmp:
            src = os.path.join(tmp, "tst.der")
            out = os.path.join(tmp, "token.der")
            with open(src, "wb") as f:
                f.write(info)
            done = subprocess.run(
                ["openssl", "cms", "-sign", "-binary", "-nodetach", "-in", src, "-outform", "DER",
                 "-out", out, "-econtent_type", "1.2.840.113549.1.9.16.1.4", "-md", "sha256",
                 "-signer", os.path.join(self.workdir, name + ".pem"),
                 "-inkey", os.path.join(self.workdir, name + ".key")],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if done.returncode != 0:
                return None
            with open(out, "rb") as f:
                token = f.read()
        if mode == "badsignature":
            # The TSTInfo's serial number changed after signing: the digest no longer matches.
            serial = der_children(der_children(info)[0][2])[3][1]
            at = token.find(info) + info.find(serial) + len(serial) - 1
            token = token[:at] + bytes([token[at] ^ 1]) + token[at + 1:]
        return der_tlv(0x30, bytes.fromhex("3003020100") + token)

    def reply(self, query):
        with Handler.lock:  # one request at a time in the responder
            return Handler.responder.reply(query)

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("workdir")
    parser.add_argument("--ca-cert")
    parser.add_argument("--ca-key")
    parser.add_argument("--tsa-cert")
    parser.add_argument("--tsa-key")
    parser.add_argument("--issuers")
    args = parser.parse_args()
    workdir = os.path.abspath(args.workdir)
    os.makedirs(workdir, exist_ok=True)
    if args.tsa_cert:
        use_given(workdir, args.ca_cert, args.tsa_cert, args.tsa_key, args.issuers)
    else:
        make_pki(workdir, args.ca_cert, args.ca_key)
    Handler.workdir = workdir
    Handler.responder = Responder(workdir)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
