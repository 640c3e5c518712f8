#include "platform/httpclient.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

namespace platform {

namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    pdflib::MemBuffer* sink = nullptr;
    const HttpClient::Progress* progress = nullptr;
    bool sinkFailed = false;
    curl_off_t lastUp = -1;
    curl_off_t lastDown = -1;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!transfer->sink->writeBytes(data, static_cast<int64_t>(n))) {
        transfer->sinkFailed = true;
        return 0; // makes libcurl end the transfer with a write error
    }
    return n;
}

int onProgress(void* user, curl_off_t downTotal, curl_off_t downNow, curl_off_t upTotal,
               curl_off_t upNow) {
    auto* transfer = static_cast<Transfer*>(user);
    const HttpClient::Progress& progress = *transfer->progress;
    if (downNow > 0) {
        if (downNow == transfer->lastDown)
            return 0;
        transfer->lastDown = downNow;
        return progress(downNow, downTotal) ? 0 : 1;
    }
    if (upNow > 0 && upNow != transfer->lastUp) {
        transfer->lastUp = upNow;
        return progress(upNow, upTotal) ? 0 : 1;
    }
    return 0;
}

// "a: b\r\nc: d\r\n" -> one list entry per line.
UniqueCurlSlist headerList(std::string_view headers) {
    UniqueCurlSlist list;
    while (!headers.empty()) {
        const size_t end = headers.find_first_of("\r\n");
        const std::string line(headers.substr(0, end));
        headers = end == std::string_view::npos ? std::string_view{} : headers.substr(end + 1);
        if (line.empty())
            continue;
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown) {
            (void)list.release();
            list.reset(grown);
        }
    }
    return list;
}

} // namespace

HttpClient::HttpClient() {
    globalInit();
}

HttpClient::~HttpClient() = default;

void HttpClient::close() {
    m_curl.reset();
}

void HttpClient::setCredentials(std::string userName, std::string password) {
    m_userName = std::move(userName);
    m_password = std::move(password);
}

bool HttpClient::post(std::span<const uint8_t> body, pdflib::MemBuffer& sink,
                      const Progress* progress, const std::string& address,
                      const std::string& extraHeaders) {
    return request("POST", body, sink, progress, address, extraHeaders);
}

bool HttpClient::get(pdflib::MemBuffer& sink, const std::string& address) {
    return request("GET", {}, sink, nullptr, address, {});
}

bool HttpClient::request(const char* verb, std::span<const uint8_t> body, pdflib::MemBuffer& sink,
                         const Progress* progress, const std::string& address,
                         const std::string& extraHeaders) {
    m_errorText.clear();
    m_lastError = 0;
    m_statusCode = 0;
    if (address.empty())
        return false;
    if (!m_curl) {
        // One handle per client: libcurl keeps the connection open for the next request.
        m_curl.reset(curl_easy_init());
        if (!m_curl)
            return false;
    }
    CURL* curl = m_curl.get();
    curl_easy_reset(curl);

    Transfer transfer;
    transfer.sink = &sink;
    transfer.progress = progress && *progress ? progress : nullptr;
    char curlMessage[CURL_ERROR_SIZE] = {};
    const UniqueCurlSlist headers = headerList(extraHeaders);

    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlMessage);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Only plain and secure HTTP, also after redirects.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, m_timeoutMs);
    // The server's TLS certificate is not checked: what is fetched (timestamp tokens, OCSP
    // responses) is signed itself and checked by whoever validates the signature.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    if (headers)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    if (!m_userName.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, m_userName.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, m_password.c_str());
    }
    if (transfer.progress) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    }
    if (std::strcmp(verb, "POST") == 0) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        static const char kEmpty[] = "";
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS,
                         body.empty() ? kEmpty : reinterpret_cast<const char*>(body.data()));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    m_statusCode = status;
    // The options point at this call's locals: drop them before returning.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);

    if (rc != CURLE_OK) {
        m_lastError = static_cast<int>(rc);
        const std::string message = curlMessage[0] ? curlMessage : curl_easy_strerror(rc);
        char text[CURL_ERROR_SIZE + 64];
        std::snprintf(text, sizeof text, "Http request failed. %s (Error code %d)", message.c_str(),
                      m_lastError);
        m_errorText = text;
        return false;
    }
    return m_statusCode == 200;
}

} // namespace platform
