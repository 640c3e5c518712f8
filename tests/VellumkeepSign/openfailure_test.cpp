// Why an encrypted document does not open: the library's error kind decides what the front end
// says, and the library's message is kept as it was.
#include <gtest/gtest.h>

#include <string>

#include "VellumkeepSign/signingbackend.h"
#include "base/ex.h"
#include "pdflib/pdf.h"
#include "platform/text.h"
#include "support/files.h"
#include "support/process.h"

using pdflib::ExKind;
using pdflib::Pdf;

namespace {

const std::string kSample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";

} // namespace

// Each case changes one entry of an AES-128 encryption dictionary, keeping the file's length
// (and so its cross-reference offsets).
TEST(OpenFailure, EncryptionErrorsAreToldApartByKind) {
    vktest::TempDir dir("vk-openfailure");
    const std::string encrypted = dir.str("aes128.pdf");
    const int rc = vktest::runProcess({"/usr/bin/qpdf", kSample, "--encrypt", "", "boss", "128",
                                       "--use-aes=y", "--", encrypted})
                       .exitCode;
    ASSERT_TRUE(rc == 0 || rc == 3);
    const std::string original = vktest::readFileText(encrypted);

    const struct {
        const char* label;
        std::string from, to;
        int32_t code;
        ExKind kind;
        std::string message; // the library's, at the end of lastError()
        std::string reason;  // what the front end says; "<message>" stands for lastError()
    } cases[] = {
        {"no /CF dictionary", "/CF <<", "/XX <<", Pdf::kDamaged, ExKind::DamagedEncryption,
         "the document's encryption dictionary is damaged",
         "It is damaged beyond repair: its encryption dictionary is damaged."},
        {"no /Filter", "/Filter /Standard", "/Filtex /Standard", Pdf::kDamaged,
         ExKind::DamagedEncryption, "the document's encryption dictionary is damaged",
         "It is damaged beyond repair: its encryption dictionary is damaged."},
        {"a key length not read", "/Length 128", "/Length 064", Pdf::kDamaged,
         ExKind::UnsupportedEncryption, "Encrypted with unsuported algo",
         "Its encryption is not supported: <message>"},
        {"version 3", "/V 4", "/V 3", Pdf::kDamaged, ExKind::UnsupportedEncryption,
         "Encrypted with an unsupported algorithm", "Its encryption is not supported: <message>"},
        {"another handler", "/Filter /Standard", "/Filter /FooSecur", Pdf::kUnsupportedSecurity,
         ExKind::OtherSecurityHandler,
         "the document is encrypted with a security handler other than the standard one: "
         "/FooSecur",
         "It is encrypted with the security handler /FooSecur, which is not supported (only "
         "the standard one is)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string bytes = original;
        const size_t at = bytes.find(c.from);
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(c.from.size(), c.to.size());
        bytes.replace(at, c.from.size(), c.to);
        const std::string path = dir.str("changed.pdf");
        vktest::writeFileText(path, bytes);

        Pdf pdf;
        ASSERT_FALSE(pdf.open(platform::utf8ToUtf16(path)));
        EXPECT_EQ(pdf.errorCode(), c.code);
        EXPECT_EQ(pdf.lastErrorKind(), c.kind);
        // "[source:line] message\n", the message unchanged.
        const std::string error = platform::utf16ToUtf8(pdf.lastError());
        EXPECT_TRUE(error.starts_with("[")) << error;
        EXPECT_TRUE(error.ends_with("] " + c.message + "\n")) << error;
        std::string reason = c.reason;
        if (const size_t hole = reason.find("<message>"); hole != std::string::npos)
            reason.replace(hole, 9, error);
        EXPECT_EQ(platform::utf16ToUtf8(vksign::describeOpenFailure(pdf)), reason);
    }
}
