#include "pdflib/crypto/cmscheck.h"

#include <gtest/gtest.h>

#include <string>

#include "base/ex.h"
#include "support/cryptotest.h"

namespace {

void run(const std::string& command) {
    const auto result = vktest::runCommand(command);
    ASSERT_EQ(result.exitCode, 0) << command << "\n" << result.output;
}

} // namespace

// The signer is checked against the certificate given, whether the message carries that
// certificate (its own copy is used) or not (the bytes given are parsed); another
// certificate or a damaged signature is refused either way.
TEST(CmsSignerCheck, TheSignerIsTheCertificateGiven) {
    vktest::TempDir dir("cmscheck");
    const std::string d = dir.str() + "/";
    run("cd " + vktest::shellQuote(d) +
        " && printf 'signed bytes' > data"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -subj /CN=signer -days 1"
        " -out cert.pem 2>/dev/null"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -subj /CN=other -days 1"
        " -out other.pem 2>/dev/null"
        " && openssl x509 -in cert.pem -outform DER -out cert.der"
        " && openssl x509 -in other.pem -outform DER -out other.der"
        " && openssl cms -sign -binary -md sha256 -in data -signer cert.pem -inkey key.pem"
        " -outform DER -out with.der"
        " && openssl cms -sign -binary -md sha256 -nocerts -in data -signer cert.pem"
        " -inkey key.pem -outform DER -out without.der"
        " && openssl cms -sign -binary -md sha256 -in data -signer cert.pem -inkey key.pem"
        " -certfile other.pem -outform DER -out both.der");
    const auto cert = vktest::readFileBytes(d + "cert.der");
    const auto other = vktest::readFileBytes(d + "other.der");
    const auto data = vktest::readFileBytes(d + "data");
    const auto digest = pdflib::digestOf(pdflib::DigestAlgorithm::Sha256, data);
    for (const char* file : {"with.der", "without.der", "both.der"}) {
        auto cms = vktest::readFileBytes(d + file);
        const auto facts = pdflib::checkCmsSigner(cms, cert);
        EXPECT_EQ(facts.digest, pdflib::DigestAlgorithm::Sha256) << file;
        EXPECT_EQ(facts.messageDigest, digest) << file;
        EXPECT_THROW(pdflib::checkCmsSigner(cms, other), pdflib::Ex) << file;
        cms[cms.size() - 10] ^= 0x01; // inside the signature value, the last element
        EXPECT_THROW(pdflib::checkCmsSigner(cms, cert), pdflib::Ex) << file;
    }
}
