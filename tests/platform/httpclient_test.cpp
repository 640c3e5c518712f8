/*
 * Drives HttpClient against a local test server that is started once per suite, and checks what
 * post and get append to a MemBuffer sink and what statusCode, lastError and errorText report
 * afterwards. Each test builds its own client and sink, and only the server is shared, through the
 * static pointer. The cases cover appending answers, echoing the path, HTTP and transport
 * failures, the progress callback and its abort, and the answer-size limit.
 */
#include "platform/httpclient.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/testtsa.h"

using pdflib::MemBuffer;
using platform::HttpClient;

namespace {

class HttpClientTest : public ::testing::Test {
protected:
    // Started by the first test that needs it, so that a failure to start fails that test.
    void SetUp() override {
        // Created once and kept for the rest of the suite, so later tests reuse the running
        // server.
        if (!s_server)
            s_server = std::make_unique<vktest::TestTsa>();
    }
    // Stops the server after the last test of the suite.
    static void TearDownTestSuite() { s_server.reset(); }
    static std::unique_ptr<vktest::TestTsa> s_server;
};
std::unique_ptr<vktest::TestTsa> HttpClientTest::s_server;

const uint8_t kBody[] = {0x30, 0x00};

TEST_F(HttpClientTest, PostAppendsTheAnswerAndKeepsTheConnection) {
    HttpClient client;
    MemBuffer sink;
    sink.writeText("prefix");
    // Not a valid request: the server still answers 200 (a rejection).
    ASSERT_TRUE(client.post(kBody, sink, nullptr, s_server->url("status2"),
                            "Content-Type: application/timestamp-query\r\n"));
    EXPECT_EQ(client.statusCode(), 200);
    EXPECT_EQ(client.errorText(), "");
    // The status2 answer is 7 bytes. The sink keeps its 6-byte prefix and gains the answer after
    // it, so post appends rather than replacing.
    EXPECT_EQ(sink.size(), 6 + 7);
    EXPECT_EQ(sink.text().substr(0, 6), "prefix");
    ASSERT_TRUE(client.post(kBody, sink, nullptr, s_server->url("status2"), ""));
    // A second post on the same client adds another 7 bytes, 6 + 7 + 7 = 20, and leaves what is
    // already there untouched.
    EXPECT_EQ(sink.size(), 6 + 14);
}

TEST_F(HttpClientTest, GetReturnsTheBody) {
    HttpClient client;
    MemBuffer sink;
    ASSERT_TRUE(client.get(sink, s_server->url("some/path%2Bx")));
    // The server answers with the request path, so the %2B escape arriving unchanged shows the
    // client sends the URL as given.
    EXPECT_EQ(sink.text(), "/some/path%2Bx");
}

TEST_F(HttpClientTest, FailuresAndTheirTexts) {
    struct Case {
        const char* name;
        std::string url;
        long timeoutMs;
        long status;
        const char* textStart; // "" when no text is expected
        int code;
    };
    // Status 500 fails with no error code and no text. Transport failures report status 0 with a
    // code and a text naming it. An empty address fails with neither.
    const Case cases[] = {
        {"status 500", s_server->url("http500"), 10000, 500, "", 0},
        {"nobody listens", vktest::TestTsa::deadUrl(), 10000, 0, "Http request failed. ", 7},
        {"overall timeout", s_server->url("slow"), 300, 0, "Http request failed. ", 28},
        {"unsupported scheme", "file:///etc/passwd", 10000, 0, "Http request failed. ", 1},
        {"empty address", "", 10000, 0, "", 0},
    };
    for (const Case& c : cases) {
        // A fresh client per case keeps one case's status and error from carrying into the next.
        HttpClient client;
        client.setTimeoutMs(c.timeoutMs);
        MemBuffer sink;
        EXPECT_FALSE(client.post(kBody, sink, nullptr, c.url, "")) << c.name;
        EXPECT_EQ(client.statusCode(), c.status) << c.name;
        EXPECT_EQ(client.lastError(), c.code) << c.name;
        const std::string& text = client.errorText();
        if (*c.textStart == '\0') {
            EXPECT_EQ(text, "") << c.name;
        } else {
            // rfind from position 0 only matches at the start, so this checks that the text begins
            // with the prefix.
            EXPECT_EQ(text.rfind(c.textStart, 0), 0u) << c.name << ": " << text;
            EXPECT_NE(text.find("(Error code " + std::to_string(c.code) + ")"), std::string::npos)
                << c.name << ": " << text;
        }
    }
}

TEST_F(HttpClientTest, ProgressIsReportedAndCanStopTheTransfer) {
    HttpClient client;
    MemBuffer sink;
    int64_t lastDone = 0;
    int calls = 0;
    HttpClient::Progress count = [&](int64_t done, int64_t) {
        ++calls;
        lastDone = done;
        return true;
    };
    ASSERT_TRUE(client.post(kBody, sink, &count, s_server->url("status2"), ""));
    EXPECT_GT(calls, 0);
    // The last report carries the whole 7-byte answer.
    EXPECT_EQ(lastDone, 7);

    HttpClient::Progress stop = [](int64_t, int64_t) { return false; };
    MemBuffer other;
    // Returning false from the callback aborts the transfer, so post fails even on the address
    // that succeeded above.
    EXPECT_FALSE(client.post(kBody, other, &stop, s_server->url("status2"), ""));
    EXPECT_EQ(client.lastError(), 42); // aborted by callback
    EXPECT_EQ(client.errorText().rfind("Http request failed. ", 0), 0u);
}

// Answers past the limit are cut off while they arrive, whether announced or not, and the
// transfer fails; what fits is taken whole.
TEST_F(HttpClientTest, AnswersAreBoundedWhileReceived) {
    struct Case {
        const char* path;
        int64_t limit; // 0: the default
        bool taken;
    };
    const Case cases[] = {
        {"bytes/1000", 1000, true},
        {"bytes/1001", 1000, false},
        {"unannounced/1000", 1000, true},
        {"unannounced/200000", 1000, false},
        {"bytes/1048576", 0, true},
        {"endless", 0, false},
        {"endless", HttpClient::kMaxCrlAnswer, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " limit " + std::to_string(c.limit));
        HttpClient client;
        if (c.limit != 0)
            client.setMaxAnswerBytes(c.limit);
        // With no limit set, the client keeps its default of kMaxOcspAnswer. The 1048576-byte case
        // passing shows that the default is at least that large.
        const int64_t limit = c.limit != 0 ? c.limit : HttpClient::kMaxOcspAnswer;
        MemBuffer sink;
        const bool ok = client.get(sink, s_server->url(c.path));
        EXPECT_EQ(ok, c.taken) << client.errorText();
        // Even a refused answer leaves no more than the limit in the sink, so the cut happens
        // while bytes arrive rather than afterwards.
        EXPECT_LE(sink.size(), limit);
        if (!c.taken) {
            EXPECT_NE(client.errorText().find("the answer exceeds the limit of " +
                                              std::to_string(limit) + " bytes"),
                      std::string::npos)
                << client.errorText();
        }
    }
}

} // namespace
