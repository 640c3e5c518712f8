/*
 * Sends HTTP GET and POST requests through libcurl, which is opened with dlopen on the first
 * request and bound into a table of function pointers once per process. An HttpClient keeps one
 * easy handle and resets its options before each request. Each request builds a Transfer record
 * that the write and progress callbacks share, so they can enforce the answer size limit and
 * report progress. Options that point at a request's locals are cleared after the transfer. The
 * results (status, error code, message) are reset at the start of every request.
 */
#include "platform/httpclient.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

namespace platform {

namespace {

// The libcurl functions this client uses, from the library loaded at run time.
struct CurlApi {
    // Set only when every symbol was bound and global initialisation ran; the deleters check it
    // before calling into the library.
    bool loaded = false;
    std::string loadError;
    CURLcode (*globalInit)(long flags) = nullptr;
    CURL* (*easyInit)() = nullptr;
    void (*easyCleanup)(CURL* handle) = nullptr;
    void (*easyReset)(CURL* handle) = nullptr;
    CURLcode (*easySetopt)(CURL* handle, CURLoption option, ...) = nullptr;
    CURLcode (*easyPerform)(CURL* handle) = nullptr;
    CURLcode (*easyGetinfo)(CURL* handle, CURLINFO info, ...) = nullptr;
    const char* (*easyStrerror)(CURLcode code) = nullptr;
    curl_slist* (*slistAppend)(curl_slist* list, const char* text) = nullptr;
    void (*slistFreeAll)(curl_slist* list) = nullptr;
};

// dlsym gives a void*. Converting that to a function pointer with a cast is not portable, so the
// bytes are copied instead, and the static_assert guarantees the sizes match. Returns false for a
// missing symbol.
template <typename F>
bool bind(void* library, const char* name, F& function) {
    void* symbol = ::dlsym(library, name);
    static_assert(sizeof symbol == sizeof function);
    std::memcpy(&function, &symbol, sizeof function);
    return symbol != nullptr;
}

// Loaded (and globally initialised) once per process; the library stays loaded.
const CurlApi& curl() {
    // A function-local static is initialised once, even with concurrent first calls, so the
    // library is opened on the first request only.
    static const CurlApi api = [] {
        CurlApi a;
        // RTLD_NOW resolves every symbol at load time. RTLD_LOCAL keeps libcurl's symbols out of
        // the global namespace. The handle is never closed.
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* error = ::dlerror();
            a.loadError = error ? error : "libcurl.so.4 not found";
            return a;
        }
        // The && chain stops at the first symbol that is missing.
        const bool complete = bind(library, "curl_global_init", a.globalInit) &&
                              bind(library, "curl_easy_init", a.easyInit) &&
                              bind(library, "curl_easy_cleanup", a.easyCleanup) &&
                              bind(library, "curl_easy_reset", a.easyReset) &&
                              bind(library, "curl_easy_setopt", a.easySetopt) &&
                              bind(library, "curl_easy_perform", a.easyPerform) &&
                              bind(library, "curl_easy_getinfo", a.easyGetinfo) &&
                              bind(library, "curl_easy_strerror", a.easyStrerror) &&
                              bind(library, "curl_slist_append", a.slistAppend) &&
                              bind(library, "curl_slist_free_all", a.slistFreeAll);
        if (!complete) {
            a.loadError = "libcurl.so.4 lacks a needed function";
            return a;
        }
        // This runs once, before any easy handle exists, as libcurl requires.
        a.globalInit(CURL_GLOBAL_DEFAULT);
        a.loaded = true;
        return a;
    }();
    return api;
}

// Per-request state, reached by the callbacks through WRITEDATA and XFERINFODATA; it lives on
// request's stack.
struct Transfer {
    pdflib::MemBuffer* sink = nullptr;
    const HttpClient::Progress* progress = nullptr;
    bool sinkFailed = false;
    int64_t maxBytes = 0;  // limit of the answer's body
    int64_t received = 0;  // body bytes taken so far
    bool tooLarge = false; // the limit stopped the transfer
    // Starting at -1 lets the first positive count always be reported.
    curl_off_t lastUp = -1;
    curl_off_t lastDown = -1;
};

// The chunk size is size × count, compared against the room left. For example, with a limit of
// 1,048,576 and 1,048,000 received, 1000 bytes exceed the 576 left, so the transfer stops. A chunk
// that fills the limit exactly is accepted.
size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (static_cast<uint64_t>(n) > static_cast<uint64_t>(transfer->maxBytes - transfer->received)) {
        transfer->tooLarge = true;
        return 0; // ends the transfer before the answer grows past its limit
    }
    transfer->received += static_cast<int64_t>(n);
    if (!transfer->sink->writeBytes(data, static_cast<int64_t>(n))) {
        transfer->sinkFailed = true;
        return 0; // makes libcurl end the transfer with a write error
    }
    return n;
}

// libcurl calls this often, even when nothing has moved, so only changed counts are reported. Once
// any download bytes exist, the upload count is no longer reported. A nonzero return aborts the
// transfer.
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
        // Splitting at either character turns "a: b\r\nc: d\r\n" into "a: b", "", "c: d" and "".
        // The empty pieces are skipped.
        const size_t end = headers.find_first_of("\r\n");
        const std::string line(headers.substr(0, end));
        headers = end == std::string_view::npos ? std::string_view{} : headers.substr(end + 1);
        if (line.empty())
            continue;
        // The append returns the list head, or null on failure. The head is released before reset,
        // because reset with the same pointer would free the list that was just extended.
        curl_slist* grown = curl().slistAppend(list.get(), line.c_str());
        if (grown) {
            (void)list.release();
            list.reset(grown);
        }
    }
    return list;
}

} // namespace

// Handles and lists exist only after a load succeeded; the check keeps the deleter from calling
// through unbound pointers.
void CurlDeleter::operator()(CURL* handle) const {
    if (handle && curl().loaded)
        curl().easyCleanup(handle);
}

void CurlSlistDeleter::operator()(curl_slist* list) const {
    if (list && curl().loaded)
        curl().slistFreeAll(list);
}

HttpClient::HttpClient() = default;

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

// Shared by get and post. A false return with an empty errorText means either the address was
// empty or the server answered with a status other than 200.
bool HttpClient::request(const char* verb, std::span<const uint8_t> body, pdflib::MemBuffer& sink,
                         const Progress* progress, const std::string& address,
                         const std::string& extraHeaders) {
    m_errorText.clear();
    m_lastError = 0;
    m_statusCode = 0;
    if (address.empty())
        return false;
    const CurlApi& api = platform::curl();
    if (!api.loaded) {
        m_lastError = CURLE_FAILED_INIT;
        m_errorText = "Http request failed. libcurl could not be loaded: " + api.loadError +
                      " (Error code " + std::to_string(m_lastError) + ")";
        return false;
    }
    if (!m_curl) {
        // One handle per client: libcurl keeps the connection open for the next request.
        m_curl.reset(api.easyInit());
        if (!m_curl)
            return false;
    }
    CURL* curl = m_curl.get();
    // easyReset clears the previous request's options but keeps the handle's open connections.
    api.easyReset(curl);

    Transfer transfer;
    transfer.sink = &sink;
    // An empty std::function counts as no progress callback.
    transfer.progress = progress && *progress ? progress : nullptr;
    // A zero or negative limit becomes 0, and onData then refuses any body byte.
    transfer.maxBytes = m_maxAnswerBytes > 0 ? m_maxAnswerBytes : 0;
    // libcurl writes its detailed message here; it is detached again before the array goes out of
    // scope.
    char curlMessage[CURL_ERROR_SIZE] = {};
    const UniqueCurlSlist headers = headerList(extraHeaders);

    api.easySetopt(curl, CURLOPT_URL, address.c_str());
    api.easySetopt(curl, CURLOPT_ERRORBUFFER, curlMessage);
    // Timeouts then work without signals, which matters in threaded programs.
    api.easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Only plain and secure HTTP, also after redirects.
    api.easySetopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easySetopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api.easySetopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    api.easySetopt(curl, CURLOPT_MAXREDIRS, 5L);
    api.easySetopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    api.easySetopt(curl, CURLOPT_TIMEOUT_MS, m_timeoutMs);
    // The server's TLS certificate is not checked: what is fetched (timestamp tokens, OCSP
    // responses) is signed itself and checked by whoever validates the signature.
    api.easySetopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    api.easySetopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    // An answer that announces more than the limit is refused before its body comes.
    api.easySetopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.maxBytes));
    api.easySetopt(curl, CURLOPT_WRITEFUNCTION, onData);
    api.easySetopt(curl, CURLOPT_WRITEDATA, &transfer);
    if (headers)
        api.easySetopt(curl, CURLOPT_HTTPHEADER, headers.get());
    if (!m_userName.empty()) {
        api.easySetopt(curl, CURLOPT_USERNAME, m_userName.c_str());
        api.easySetopt(curl, CURLOPT_PASSWORD, m_password.c_str());
    }
    if (transfer.progress) {
        api.easySetopt(curl, CURLOPT_NOPROGRESS, 0L);
        api.easySetopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        api.easySetopt(curl, CURLOPT_XFERINFODATA, &transfer);
    }
    if (std::strcmp(verb, "POST") == 0) {
        api.easySetopt(curl, CURLOPT_POST, 1L);
        api.easySetopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        static const char kEmpty[] = "";
        // POSTFIELDSIZE is set first, so binary bodies are not measured with strlen. An empty body
        // points at a static empty string rather than a possibly null data().
        api.easySetopt(curl, CURLOPT_POSTFIELDS,
                       body.empty() ? kEmpty : reinterpret_cast<const char*>(body.data()));
    } else {
        api.easySetopt(curl, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = api.easyPerform(curl);
    long status = 0;
    // The status is read even after a failure; it stays 0 when no answer came.
    api.easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    m_statusCode = status;
    // The options point at this call's locals: drop them before returning.
    api.easySetopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    api.easySetopt(curl, CURLOPT_HTTPHEADER, nullptr);
    api.easySetopt(curl, CURLOPT_WRITEDATA, nullptr);
    api.easySetopt(curl, CURLOPT_XFERINFODATA, nullptr);

    if (rc != CURLE_OK) {
        m_lastError = static_cast<int>(rc);
        // libcurl's detailed text is preferred; the generic text for the code is the fallback.
        std::string message = curlMessage[0] ? curlMessage : api.easyStrerror(rc);
        // Hitting the limit gets one wording, whether onData or libcurl's announced-size check
        // stopped the transfer.
        if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
            message = "the answer exceeds the limit of " + std::to_string(transfer.maxBytes) +
                      " bytes for this kind of request";
        char text[CURL_ERROR_SIZE + 64];
        std::snprintf(text, sizeof text, "Http request failed. %s (Error code %d)", message.c_str(),
                      m_lastError);
        m_errorText = text;
        return false;
    }
    // A completed transfer with another status returns false and leaves errorText empty.
    return m_statusCode == 200;
}

} // namespace platform
