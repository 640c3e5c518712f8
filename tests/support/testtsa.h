// A local RFC 3161 timestamp server (tests/support/testtsa.py) started and stopped by a test.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "support/files.h"

namespace vktest {

class TestTsa {
public:
    // Starts the server in a fresh folder. With a CA certificate and key (PEM files) the TSA
    // certificate is issued by that CA, otherwise by a CA of the server's own.
    explicit TestTsa(const std::string& caCert = {}, const std::string& caKey = {});
    // Serves with a given TSA certificate and key; `issuers` (PEM, up to the root) go into
    // every token and `root` is the trust anchor (caFile()).
    struct Given {
        std::string root, cert, key, issuers;
    };
    explicit TestTsa(const Given& given);
    ~TestTsa();
    TestTsa(const TestTsa&) = delete;
    TestTsa& operator=(const TestTsa&) = delete;

    // Address for one behaviour: "ok", "http500", "status2", "status1", "garbage", "notoken",
    // and the hostile ones of testtsa.py ("otherdigest", "othernonce", "noeku", "endless" ...).
    std::string url(const std::string& mode = "ok") const;
    // An address on 127.0.0.1 where nothing listens.
    static std::string deadUrl();

    // Trust anchor and TSA certificate, for `openssl ts -verify -CAfile … -untrusted …`.
    std::string caFile() const { return m_dir + "/tsa-ca.pem"; }
    std::string chainFile() const { return m_dir + "/tsa-chain.pem"; }
    const std::string& dir() const { return m_dir; }

private:
    void start(const std::vector<std::string>& options);

    TempDir m_scratch{"vk-tsa"};
    std::string m_dir = m_scratch.str();
    pid_t m_pid = -1;
    int m_port = 0;
};

} // namespace vktest
