#!/usr/bin/env python3
"""A test PKI and its revocation services, on 127.0.0.1 only.

  testpki.py make DIR [--port N] [--key-cache KDIR]
                                     create the PKI in DIR (the port goes into the
                                     certificates' OCSP and CRL addresses; a free one is
                                     chosen when not given); keys are taken from KDIR when
                                     there, and kept there for the next run
  testpki.py serve DIR [--port-file F]
                                     serve OCSP and CRLs on 127.0.0.1:<port of DIR>;
                                     the port is written to F once the server listens;
                                     the server ends with the process that started it

What `make` leaves in DIR (all paths are also listed in DIR/pki.json):
  root.pem/.key        self-signed root CA "Vellumkeep Test Root" (RSA 2048)
  ca.pem/.key          intermediate CA, issued by the root; CRL at /root.crl
  ocsp.pem/.key        OCSP responder of the intermediate (OCSPSigning, ocsp-nocheck)
  chain.pem            ca.pem + root.pem
  signer.pem/.key      RSA 2048 signer issued by the intermediate: extended key usage
                       emailProtection, OCSP at /ocsp, CRL at /ca.crl, a timestamp-server
                       extension, e-mail address
  signer-ec.pem/.key   the same with an EC P-256 key
  revoked.pem/.key     like signer, revoked (in the OCSP index and in ca.crl)
  crlonly.pem/.key     CRL distribution point only (no OCSP address)
  tsa.pem/.key         timestamp authority (EC P-256, critical extended key usage
                       timeStamping) issued by the intermediate, with OCSP at /ocsp and CRL
                       at /ca.crl as real authorities have (for testtsa.py --tsa-cert)
  down.pem/.key        OCSP address on a port where nothing listens, no CRL
  norev.pem/.key       no revocation address at all
  expired.pem/.key     like signer, but its validity ended a day before it was issued
  selfsigned.pem/.key  self-signed signer (RSA 2048), emailProtection
  notyet.pem/.key      like signer, but valid only from 30 days ahead
  selfsigned-expired.pem/.key  self-signed signer whose validity ended 30 days ago
  partial.pem/.key     CRL distribution point /partial.crl only
  root.crl, ca.crl     DER CRLs (ca.crl lists revoked.pem)
  partial-reasons.crl, partial-caonly.crl, partial-elsewhere.crl, partial-scoped.crl
                       the intermediate's CRL limited by its issuing distribution point (to
                       some reasons, to CA certificates, to another address; the last one
                       only names /partial.crl, which covers the partial signer); partial.crl
                       is served at /partial.crl and starts as a copy of partial-reasons.crl
Subjects are "/C=DE/O=Vellumkeep Test/CN=<name>" (the signer also has an e-mail address).
Keys are unencrypted PKCS#8 PEM. The server answers:
  POST /ocsp                              an OCSP request in the body
  GET  /ocsp/<url-encoded base64 request> the same request in the path
  GET  /root.crl, /ca.crl, /partial.crl   the CRLs
The file ocsp-mode in DIR, read at each request, changes the OCSP answers: "nonext" leaves
nextUpdate out, "short" sets it a minute ahead.
Every request is logged as one line "<method> <path>" (the path without a GET OCSP request's
data) in requests.log in DIR.
One `openssl ocsp -index ... -reqin ... -respout ...` runs per request; the server itself
is Python's http.server bound to 127.0.0.1 (never `openssl ocsp -port`).
"""
import argparse
import base64
import calendar
import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

SUBJECT_BASE = "/C=DE/O=Vellumkeep Test"

EXTENSIONS = """\
[ req ]
distinguished_name = req_dn
[ req_dn ]

[ root_ext ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[ ca_ext ]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:{base}/root.crl

[ ocsp_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, OCSPSigning
noCheck = ignored
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ signer_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = email:signer@vellumkeep.test
authorityInfoAccess = OCSP;URI:{base}/ocsp, caIssuers;URI:{base}/ca.pem
crlDistributionPoints = URI:{base}/ca.crl
1.2.840.113583.1.1.9.1 = ASN1:SEQUENCE:timestamp_ext

[ timestamp_ext ]
version = INTEGER:1
location = IA5STRING:{base}/tsa

[ tsa_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:{base}/ocsp, caIssuers;URI:{base}/ca.pem
crlDistributionPoints = URI:{base}/ca.crl

[ crlonly_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:{base}/ca.crl

[ down_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:{dead}/ocsp

[ partial_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:{base}/partial.crl

[ crl_reasons ]
issuingDistributionPoint = critical, @idp_reasons

[ idp_reasons ]
fullname = URI:{base}/partial.crl
onlysomereasons = keyCompromise

[ crl_caonly ]
issuingDistributionPoint = critical, @idp_caonly

[ idp_caonly ]
fullname = URI:{base}/partial.crl
onlyCA = TRUE

[ crl_scoped ]
issuingDistributionPoint = critical, @idp_scoped

[ idp_scoped ]
fullname = URI:{base}/partial.crl

[ crl_elsewhere ]
issuingDistributionPoint = critical, @idp_elsewhere

[ idp_elsewhere ]
fullname = URI:{base}/other.crl

[ norev_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ selfsigned_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = emailProtection
subjectKeyIdentifier = hash
"""

CA_CONFIG = """\
[ ca ]
default_ca = this_ca

[ this_ca ]
database = {index}
crlnumber = {crlnumber}
default_md = sha256
default_crl_days = 30
"""


DATED_CA_CONFIG = """\
[ ca ]
default_ca = this_ca

[ this_ca ]
database = {dir}/index.txt
serial = {dir}/serial
new_certs_dir = {dir}
default_md = sha256
policy = any
unique_subject = no
preserve = yes

[ any ]
countryName = optional
organizationName = optional
commonName = supplied
emailAddress = optional
"""


def run(*args):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(args), done.stderr.decode(errors="replace")))
    return done.stdout


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def new_key(path, kind, cache=None, name=None):
    """Makes a key, or copies it from the cache folder (keys do not depend on the port)."""
    if cache:
        cached = os.path.join(cache, "%s-%s.key" % (name, kind))
        if os.path.exists(cached):
            with open(cached, "rb") as src, open(path, "wb") as dst:
                dst.write(src.read())
            return
    generate_key(path, kind)
    if cache:
        os.makedirs(cache, exist_ok=True)
        tmp = tempfile.NamedTemporaryFile(dir=cache, delete=False)
        with open(path, "rb") as src:
            tmp.write(src.read())
        tmp.close()
        os.replace(tmp.name, cached)


def generate_key(path, kind):
    if kind == "ec":
        run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-out", path)
    else:
        run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
            "-out", path)


def not_after(cert):
    text = run("openssl", "x509", "-in", cert, "-noout", "-enddate").decode().strip()
    stamp = time.strptime(text.split("=", 1)[1], "%b %d %H:%M:%S %Y %Z")
    return time.strftime("%y%m%d%H%M%SZ", time.gmtime(calendar.timegm(stamp)))


class Pki:
    def __init__(self, workdir, port, key_cache=None):
        self.dir = workdir
        self.key_cache = key_cache
        self.port = port
        self.dead_port = free_port()
        while self.dead_port == port:
            self.dead_port = free_port()
        self.ext = self.path("extensions.cnf")
        with open(self.ext, "w") as f:
            f.write(EXTENSIONS.format(base=self.base(), dead="http://127.0.0.1:%d" % self.dead_port))
        self.index = {"root": [], "ca": []}
        self.serial = 0x1000

    def path(self, name):
        return os.path.join(self.dir, name)

    def base(self):
        return "http://127.0.0.1:%d" % self.port

    def issue(self, name, cn, ext, issuer, kind="rsa", days=3650, revoked=False, email=None,
              dates=None):
        key = self.path(name + ".key")
        cert = self.path(name + ".pem")
        new_key(key, kind, self.key_cache, name)
        subject = SUBJECT_BASE + "/CN=" + cn
        if email:
            subject += "/emailAddress=" + email
        self.serial += 1
        serial = "%X" % self.serial
        if dates is not None:
            self.issue_dated(key, cert, subject, ext, issuer, serial, dates)
        elif issuer is None:
            run("openssl", "req", "-new", "-x509", "-key", key, "-out", cert, "-days", str(days),
                "-subj", subject, "-set_serial", "0x" + serial, "-sha256",
                "-config", self.ext, "-extensions", ext)
        else:
            csr = self.path(name + ".csr")
            run("openssl", "req", "-new", "-key", key, "-out", csr, "-subj", subject,
                "-config", self.ext)
            run("openssl", "x509", "-req", "-in", csr, "-CA", self.path(issuer + ".pem"),
                "-CAkey", self.path(issuer + ".key"), "-set_serial", "0x" + serial,
                "-out", cert, "-days", str(days), "-sha256",
                "-extfile", self.ext, "-extensions", ext)
            os.remove(csr)
        if issuer is not None:
            status = "R" if revoked else "V"
            revoked_at = time.strftime("%y%m%d%H%M%SZ", time.gmtime(time.time() - 3600)) \
                if revoked else ""
            if len(serial) % 2:
                serial = "0" + serial
            self.index[issuer].append("%s\t%s\t%s\t%s\tunknown\t%s" % (
                status, not_after(cert), revoked_at, serial, subject))
        return cert

    def issue_dated(self, key, cert, subject, ext, issuer, serial, dates):
        """A certificate valid from dates[0] to dates[1] (seconds since 1970), through `openssl
        ca`, which alone takes a start date; self-signed when issuer is None."""
        work = tempfile.mkdtemp(dir=self.dir)
        index = os.path.join(work, "index.txt")
        open(index, "w").close()
        with open(os.path.join(work, "serial"), "w") as f:
            f.write(("0" if len(serial) % 2 else "") + serial + "\n")
        config = os.path.join(work, "ca.cnf")
        with open(config, "w") as f:
            f.write(DATED_CA_CONFIG.format(dir=work))
        csr = os.path.join(work, "req.csr")
        run("openssl", "req", "-new", "-key", key, "-out", csr, "-subj", subject,
            "-config", self.ext)
        stamp = lambda t: time.strftime("%Y%m%d%H%M%SZ", time.gmtime(t))
        args = ["openssl", "ca", "-batch", "-config", config, "-in", csr, "-out", cert,
                "-startdate", stamp(dates[0]), "-enddate", stamp(dates[1]), "-notext",
                "-extfile", self.ext, "-extensions", ext]
        if issuer is None:
            args += ["-selfsign", "-keyfile", key]
        else:
            args += ["-cert", self.path(issuer + ".pem"), "-keyfile", self.path(issuer + ".key")]
        run(*args)
        for entry in os.listdir(work):
            os.remove(os.path.join(work, entry))
        os.rmdir(work)

    def write_index(self, issuer):
        index = self.path(issuer + "-index.txt")
        with open(index, "w") as f:
            for line in self.index[issuer]:
                f.write(line + "\n")
        with open(index + ".attr", "w") as f:
            f.write("unique_subject = no\n")
        return index

    def crl(self, issuer, name=None, extensions=None):
        """issuer.crl, or name.crl made with the given CRL extensions section."""
        index = self.write_index(issuer)
        crlnumber = self.path(issuer + "-crlnumber")
        with open(crlnumber, "w") as f:
            f.write("01\n")
        config = self.path(issuer + "-ca.cnf")
        with open(config, "w") as f:
            f.write(CA_CONFIG.format(index=index, crlnumber=crlnumber))
            if extensions:  # -crlexts names a section of the configuration itself
                with open(self.ext) as sections:
                    f.write("\n" + sections.read())
        name = name or issuer
        pem = self.path(name + ".crl.pem")
        args = ["openssl", "ca", "-gencrl", "-config", config, "-keyfile",
                self.path(issuer + ".key"), "-cert", self.path(issuer + ".pem"), "-out", pem]
        if extensions:
            args += ["-crlexts", extensions]
        run(*args)
        run("openssl", "crl", "-in", pem, "-outform", "DER", "-out", self.path(name + ".crl"))
        os.remove(pem)


def make(workdir, port, key_cache=None):
    os.makedirs(workdir, exist_ok=True)
    pki = Pki(workdir, port or free_port(), key_cache)
    pki.issue("root", "Vellumkeep Test Root", "root_ext", None, days=7300)
    pki.issue("ca", "Vellumkeep Test Intermediate", "ca_ext", "root", days=5000)
    pki.issue("ocsp", "Vellumkeep Test OCSP Responder", "ocsp_ext", "ca")
    pki.issue("signer", "Test Signer", "signer_ext", "ca", email="signer@vellumkeep.test")
    pki.issue("signer-ec", "Test Signer EC", "signer_ext", "ca", kind="ec")
    pki.issue("revoked", "Revoked Signer", "signer_ext", "ca", revoked=True)
    pki.issue("crlonly", "CRL Only Signer", "crlonly_ext", "ca")
    pki.issue("down", "Responder Down Signer", "down_ext", "ca")
    pki.issue("norev", "No Revocation Signer", "norev_ext", "ca")
    pki.issue("expired", "Expired Signer", "signer_ext", "ca", days=-1)
    pki.issue("selfsigned", "Self Signed Signer", "selfsigned_ext", None)
    now = time.time()
    pki.issue("notyet", "Not Yet Valid Signer", "signer_ext", "ca",
              dates=(now + 30 * 86400, now + 400 * 86400))
    pki.issue("selfsigned-expired", "Expired Self Signed Signer", "selfsigned_ext", None,
              dates=(now - 400 * 86400, now - 30 * 86400))
    pki.issue("partial", "Partial CRL Signer", "partial_ext", "ca")
    pki.issue("tsa", "Vellumkeep Test TSA", "tsa_ext", "ca", kind="ec")
    pki.crl("root")
    pki.crl("ca")
    # CRLs that speak only for part of the intermediate's certificates; partial.crl (what the
    # partial signer points at) starts as the one limited to some reasons.
    for name, section in (("partial-reasons", "crl_reasons"), ("partial-caonly", "crl_caonly"),
                          ("partial-elsewhere", "crl_elsewhere"), ("partial-scoped", "crl_scoped")):
        pki.crl("ca", name, section)
    with open(pki.path("partial-reasons.crl"), "rb") as src, \
            open(pki.path("partial.crl"), "wb") as dst:
        dst.write(src.read())
    with open(pki.path("chain.pem"), "w") as out:
        for name in ("ca", "root"):
            with open(pki.path(name + ".pem")) as f:
                out.write(f.read())

    names = ["root", "ca", "ocsp", "signer", "signer-ec", "revoked", "crlonly", "down", "norev",
             "expired", "selfsigned", "notyet", "selfsigned-expired", "partial", "tsa"]
    info = {
        "dir": workdir,
        "port": pki.port,
        "dead_port": pki.dead_port,
        "ocsp_url": pki.base() + "/ocsp",
        "ca_crl_url": pki.base() + "/ca.crl",
        "root_crl_url": pki.base() + "/root.crl",
        "timestamp_url": pki.base() + "/tsa",
        "chain": pki.path("chain.pem"),
        "ca_index": pki.path("ca-index.txt"),
        "ca_crl": pki.path("ca.crl"),
        "root_crl": pki.path("root.crl"),
        "certs": {n: {"cert": pki.path(n + ".pem"), "key": pki.path(n + ".key")} for n in names},
    }
    with open(pki.path("pki.json.tmp"), "w") as f:
        json.dump(info, f, indent=2)
    os.replace(pki.path("pki.json.tmp"), pki.path("pki.json"))
    return info


class Handler(http.server.BaseHTTPRequestHandler):
    info = None
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def answer(self, code, body, ctype):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def record(self, path):
        if path.startswith("/ocsp/"):
            path = "/ocsp"
        with Handler.lock, open(os.path.join(self.info["dir"], "requests.log"), "a") as f:
            f.write(f"{self.command} {path}\n")

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        self.record(path)
        d = self.info["dir"]
        if path in ("/ca.crl", "/root.crl", "/partial.crl"):
            with open(os.path.join(d, path[1:]), "rb") as f:
                self.answer(200, f.read(), "application/pkix-crl")
        elif path == "/ca.pem":
            with open(os.path.join(d, "ca.pem"), "rb") as f:
                self.answer(200, f.read(), "application/x-pem-file")
        elif path.startswith("/ocsp/"):
            try:
                text = urllib.parse.unquote(path[len("/ocsp/"):])
                request = base64.b64decode(text + "=" * (-len(text) % 4))
            except ValueError:
                self.answer(400, b"bad request", "text/plain")
                return
            self.ocsp(request)
        else:
            self.answer(404, b"not found", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.record(urllib.parse.urlsplit(self.path).path)
        if urllib.parse.urlsplit(self.path).path.rstrip("/") == "/ocsp":
            self.ocsp(body)
        else:
            self.answer(404, b"not found", "text/plain")

    def validity(self):
        try:
            with open(os.path.join(self.info["dir"], "ocsp-mode")) as f:
                mode = f.read().strip()
        except OSError:
            mode = ""
        if mode == "short":
            return ["-nmin", "1"]
        return [] if mode == "nonext" else ["-ndays", "7"]

    def ocsp(self, request):
        d = self.info["dir"]
        with tempfile.TemporaryDirectory(dir=d) as tmp:
            req = os.path.join(tmp, "req.der")
            resp = os.path.join(tmp, "resp.der")
            with open(req, "wb") as f:
                f.write(request)
            with Handler.lock:
                done = subprocess.run(
                    ["openssl", "ocsp", "-index", os.path.join(d, "ca-index.txt"),
                     "-CA", os.path.join(d, "ca.pem"),
                     "-rsigner", os.path.join(d, "ocsp.pem"), "-rkey", os.path.join(d, "ocsp.key"),
                     "-reqin", req, "-respout", resp] + self.validity(),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if done.returncode != 0 or not os.path.exists(resp):
                self.answer(500, b"ocsp failed", "text/plain")
                return
            with open(resp, "rb") as f:
                self.answer(200, f.read(), "application/ocsp-response")


def exit_with_parent():
    """Ends the server when the program that started it is gone (a test that crashed)."""
    parent = os.getppid()

    def watch():
        while True:
            time.sleep(1)
            if os.getppid() != parent:
                os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def serve(workdir, port_file):
    exit_with_parent()
    with open(os.path.join(workdir, "pki.json")) as f:
        info = json.load(f)
    Handler.info = info
    server = http.server.ThreadingHTTPServer(("127.0.0.1", info["port"]), Handler)
    server.daemon_threads = True
    if port_file:
        tmp = port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % server.server_address[1])
        os.replace(tmp, port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


def main():
    parser = argparse.ArgumentParser(description="Test PKI with OCSP and CRL on 127.0.0.1")
    sub = parser.add_subparsers(dest="command", required=True)
    p_make = sub.add_parser("make")
    p_make.add_argument("dir")
    p_make.add_argument("--port", type=int, default=0)
    p_make.add_argument("--key-cache", help="folder that keeps generated keys for later runs")
    p_serve = sub.add_parser("serve")
    p_serve.add_argument("dir")
    p_serve.add_argument("--port-file")
    args = parser.parse_args()
    workdir = os.path.abspath(args.dir)
    if args.command == "make":
        info = make(workdir, args.port,
                    os.path.abspath(args.key_cache) if args.key_cache else None)
        print(info["port"])
        return 0
    return serve(workdir, args.port_file)


if __name__ == "__main__":
    sys.exit(main())
