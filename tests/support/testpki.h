// The test PKI of tests/support/testpki.py (root -> intermediate -> signers, an OCSP
// responder, CRLs, a self-signed signer), created in a temporary folder and served on
// 127.0.0.1 by a child process that this object starts and stops.
//
// Certificate names: root, ca, ocsp, signer, signer-ec, revoked, crlonly, down, norev, expired,
// selfsigned, notyet, selfsigned-expired, partial (see the script for what each is). All
// paths are also in pki.json.
#pragma once

#include <string>
#include <sys/types.h>

#include "support/files.h"

namespace vktest {

class TestPki {
public:
    // Makes the PKI (a few seconds) and starts its OCSP/CRL server.
    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // One PKI per test program, made on first use and stopped at exit.
    static TestPki& shared();

    const std::string& dir() const { return m_dir; }
    int port() const { return m_port; }
    std::string cert(const std::string& name) const { return m_dir + "/" + name + ".pem"; }
    std::string key(const std::string& name) const { return m_dir + "/" + name + ".key"; }
    // The certificate's SHA-1 thumbprint as VellumkeepSign's /sha1 takes it (hex digits).
    std::string thumbprint(const std::string& name) const;
    std::string chainFile() const { return m_dir + "/chain.pem"; } // intermediate + root
    std::string jsonFile() const { return m_dir + "/pki.json"; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string ocspUrl() const { return baseUrl() + "/ocsp"; }
    std::string caCrlUrl() const { return baseUrl() + "/ca.crl"; }
    std::string timestampUrl() const { return baseUrl() + "/tsa"; }

    // Fills a certificate store (a folder that will hold My, CA and Root): the named
    // certificate and its key into My, the intermediate into CA and, when trustRoot is
    // set, the root into Root.
    void fillStore(const std::string& storeRoot, const std::string& name,
                   bool trustRoot = true) const;

    // How the OCSP responder answers from now on: "" normally (nextUpdate a week ahead),
    // "nonext" without nextUpdate, "short" with nextUpdate a minute ahead.
    void setOcspMode(const std::string& mode) const;

    // The server's requests so far, one line each ("POST /ocsp", "GET /root.crl", ...).
    std::string requestLog() const;

    // Stops the server (for "responder down" cases) and starts it again.
    void stopServer();
    void startServer();

private:
    TempDir m_scratch{"vk-pki"};
    std::string m_dir = m_scratch.str();
    pid_t m_pid = -1;
    int m_port = 0;
};

} // namespace vktest
