// HttpClient: the small HTTP(S) client used for timestamp requests (POST) and OCSP
// requests (GET), on libcurl. libcurl is loaded on the first request: with the two dozen
// libraries it needs (TLS, Kerberos, LDAP ...) its loading would otherwise be a large part of
// every short run, and most runs never go online.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <curl/curl.h>

#include "base/membuffer.h"

namespace platform {

struct CurlDeleter {
    void operator()(CURL* handle) const;
};
struct CurlSlistDeleter {
    void operator()(curl_slist* list) const;
};
using UniqueCurl = std::unique_ptr<CURL, CurlDeleter>;
using UniqueCurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

class HttpClient {
public:
    // Called with (bytes so far, total bytes) while the body is sent and while the answer
    // is received (total is 0 when the server gave no length). Returning false stops the
    // transfer, which then fails.
    using Progress = std::function<bool(int64_t done, int64_t total)>;

    static constexpr long kConnectTimeoutMs = 12000;
    static constexpr long kDefaultTimeoutMs = 60000;
    // Largest answers taken, by kind: past its limit a transfer is aborted while receiving
    // and fails ("the answer exceeds ..."), so a server cannot fill the memory.
    static constexpr int64_t kMaxOcspAnswer = int64_t{1} << 20;
    static constexpr int64_t kMaxTimestampAnswer = int64_t{1} << 20;
    static constexpr int64_t kMaxCertificateAnswer = int64_t{1} << 20;
    static constexpr int64_t kMaxCrlAnswer = int64_t{64} << 20;

    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Both return true when the request was sent and the server answered with status 200;
    // the response body is then appended to sink. On false, errorText() says why when the
    // transfer itself failed; a completed request with another status leaves it empty.
    // extraHeaders holds header lines, each ended by "\r\n".
    bool post(std::span<const uint8_t> body, pdflib::MemBuffer& sink, const Progress* progress,
              const std::string& address, const std::string& extraHeaders);
    bool get(pdflib::MemBuffer& sink, const std::string& address);

    // Drops the connection kept open for the next request.
    void close();

    const std::string& errorText() const { return m_errorText; }
    // libcurl's code of the last failed transfer (0 when none failed).
    int lastError() const { return m_lastError; }
    // HTTP status of the last request; 0 when no answer was received.
    long statusCode() const { return m_statusCode; }

    void setCredentials(std::string userName, std::string password);
    // Limit for a whole request, connection included.
    void setTimeoutMs(long timeoutMs) { m_timeoutMs = timeoutMs; }
    // Limit for the body of each answer (1 MB unless set); what a request appended to the
    // sink before it was aborted stays there.
    void setMaxAnswerBytes(int64_t bytes) { m_maxAnswerBytes = bytes; }

private:
    bool request(const char* verb, std::span<const uint8_t> body, pdflib::MemBuffer& sink,
                 const Progress* progress, const std::string& address,
                 const std::string& extraHeaders);

    std::string m_errorText;
    int m_lastError = 0;
    std::string m_userName;
    std::string m_password;
    UniqueCurl m_curl;
    long m_statusCode = 0;
    long m_timeoutMs = kDefaultTimeoutMs;
    int64_t m_maxAnswerBytes = kMaxOcspAnswer;
};

} // namespace platform
