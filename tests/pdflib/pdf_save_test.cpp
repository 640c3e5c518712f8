// What save() checks before a signed document replaces the file: the written bytes read back
// (byte range, digest, signature, the original as their beginning) and that the file it
// opened is still the one at the path. Each fault is made on the written file through the
// test hook; every refusal must leave the original byte-identical and no file beside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

#include "pdflib/appearance/signatureappearance.h"
#include "pdflib/crypto/certificate.h"
#include "pdflib/crypto/key.h"
#include "pdflib/crypto/signature.h"
#include "pdflib/crypto/sizecache.h"
#include "pdflib/pdf.h"
#include "platform/certstore.h"
#include "platform/text.h"
#include "support/cryptotest.h"
#include "support/files.h"
#include "support/minipdf.h"
#include "support/process.h"
#include "support/testpki.h"

namespace fs = std::filesystem;

namespace {

std::string thumbprintOf(const std::string& pemFile) {
    auto certs = platform::readCertificates(platform::readWholeFile(pemFile));
    if (certs.empty())
        throw std::runtime_error("no certificate in " + pemFile);
    return platform::certificateThumbprint(certs[0].get());
}

std::string readAll(int fd) {
    std::string text;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0)
            return text;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

void writeAt(int fd, size_t offset, const std::string& bytes) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
}

// The (hexadecimal or decimal) digit at offset changed to another one.
void flipHexDigit(int fd, size_t offset, const std::string& text) {
    writeAt(fd, offset, text[offset] == '0' ? "1" : "0");
}

class SignedSave : public ::testing::Test {
protected:
    SignedSave() : m_home("vk-pdfsave"), m_env("VELLUMKEEP_HOME", m_home.str()) {
        auto& pki = vktest::TestPki::shared();
        m_store = m_home.str("store");
        pki.fillStore(m_store, "signer");
        m_thumbprint = thumbprintOf(pki.cert("signer"));
        fs::create_directory(m_home.str("work"));
        m_path = m_home.str("work") + "/doc.pdf";
        fs::copy_file(std::string(VK_SOURCE_DIR) + "/data/sample.pdf", m_path);
        m_original = vktest::readFileText(m_path);
    }

    // Opens the file, adds an invisible signature and saves it as an update (so that the
    // original must begin the written file), with hook run on the written file. False and
    // the last error when save refuses.
    bool signAndSave(std::function<void(int)> hook, std::u16string* error = nullptr) {
        pdflib::Pdf pdf;
        const std::u16string path = platform::utf8ToUtf16(m_path);
        openAndSign(pdf, true);
        pdf.setWrittenFileHookForTesting(std::move(hook));
        const bool saved = pdf.save(path);
        if (error)
            *error = pdf.lastError();
        return saved;
    }

    // Opens the file and adds an invisible signature, to be saved as an update or rewritten.
    void openAndSign(pdflib::Pdf& pdf, bool incremental) {
        if (!pdf.open(platform::utf8ToUtf16(m_path)))
            throw std::runtime_error("cannot open the test document");
        pdf.setIncrementalUpdate(incremental);
        auto certificate = std::make_unique<pdflib::Certificate>(m_store);
        certificate->selectByThumbprint(platform::utf8ToUtf16(m_thumbprint));
        auto key = std::make_unique<pdflib::PrivateKey>();
        key->aquireCertificatePrivateKey(*certificate);
        auto signer = std::make_unique<pdflib::Signature>();
        signer->sizeCache = &m_sizes;
        signer->subFilter = pdflib::kSubFilterCms;
        signer->timestampWanted = false;
        signer->embedRevocation = false;
        if (!pdf.addSignature(std::make_unique<pdflib::SignatureAppearance>(), std::move(signer),
                              std::move(certificate), std::move(key)))
            throw std::runtime_error("addSignature failed");
    }

    std::vector<std::string> folder() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_home.str("work")))
            names.push_back(entry.path().filename().string());
        return names;
    }

    vktest::TempDir m_home;
    vktest::ScopedEnv m_env;
    std::string m_store, m_thumbprint, m_path, m_original;
    pdflib::SizeCache m_sizes;
};

TEST_F(SignedSave, EveryDamageToTheWrittenFileIsRefused) {
    struct Case {
        const char* label;
        std::function<void(int fd)> damage;
        const char* reason; // part of the message
    };
    // Positions in the written text: the /ByteRange array, the hole's hex digits.
    const auto byteRange = [](const std::string& text) { return text.rfind("/ByteRange [") + 12; };
    const auto hole = [](const std::string& text) { return text.rfind("/Contents <") + 11; };
    const Case cases[] = {
        {"a byte of the original", [](int fd) { writeAt(fd, 20, "#"); },
         "the original file's bytes are not an unchanged beginning of the signed file"},
        {"a signed byte after the signature",
         [](int fd) {
             const std::string text = readAll(fd);
             writeAt(fd, text.rfind("startxref"), "S");
         },
         "the digest of the signed bytes is not the one the signature holds"},
        {"the signature value (a key that signs wrongly)",
         [&](int fd) {
             // Without unsigned attributes the signature value is the DER's last byte.
             const std::string text = readAll(fd);
             const size_t at = hole(text);
             const int lengthOctets = std::stoi(text.substr(at + 2, 2), nullptr, 16) & 0x7f;
             const size_t length = std::stoul(text.substr(at + 4, 2 * lengthOctets), nullptr, 16);
             flipHexDigit(fd, at + 2 * (2 + lengthOctets + length) - 1, text);
         },
         "the signature does not verify with the certificate's public key"},
        {"the message digest attribute",
         [&](int fd) {
             const std::string text = readAll(fd);
             // The attribute's OID 1.2.840.113549.1.9.4, then SET, OCTET STRING header.
             const size_t oid = text.find("2a864886f70d010904", hole(text));
             ASSERT_NE(oid, std::string::npos);
             flipHexDigit(fd, oid + 18 + 8, text);
         },
         "the signature does not verify"},
        {"a number of the byte range",
         [&](int fd) {
             const std::string text = readAll(fd);
             flipHexDigit(fd, text.find(' ', byteRange(text) + 2) + 1, text);
         },
         "does not cover the signed bytes but the signature"},
        {"the signature's hex digits", [&](int fd) { writeAt(fd, hole(readAll(fd)) + 3, "x"); },
         "hexadecimal digits"},
        {"the file cut short",
         [](int fd) { ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(readAll(fd).size() - 1)), 0); },
         "bytes, not the"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        vktest::writeFileText(m_path, m_original);
        std::u16string error;
        EXPECT_FALSE(signAndSave(c.damage, &error));
        const std::string message = platform::utf16ToUtf8(error);
        EXPECT_EQ(message.rfind("the signed document did not pass its check (", 0), 0u) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_NE(message.find("); nothing was written"), std::string::npos) << message;
        EXPECT_TRUE(vktest::readFileText(m_path) == m_original);
        EXPECT_EQ(folder(), std::vector<std::string>{"doc.pdf"});
    }

    // Undamaged, the same save passes its check and replaces the file.
    ASSERT_TRUE(signAndSave({}));
    const std::string signedText = vktest::readFileText(m_path);
    EXPECT_EQ(signedText.compare(0, m_original.size(), m_original), 0);
    EXPECT_EQ(folder(), std::vector<std::string>{"doc.pdf"});
}

// Someone else saves the file after it was read (here: just before the check of the written
// file, the last moment before the rename): their version is kept.
TEST_F(SignedSave, FileReplacedMeanwhileIsKept) {
    std::u16string error;
    EXPECT_FALSE(signAndSave(
        [&](int) {
            vktest::writeFileText(m_path + ".theirs", "their version");
            ASSERT_EQ(std::rename((m_path + ".theirs").c_str(), m_path.c_str()), 0);
        },
        &error));
    EXPECT_EQ(platform::utf16ToUtf8(error),
              m_path + " changed while it was being signed; nothing was written");
    EXPECT_EQ(vktest::readFileText(m_path), "their version");
    EXPECT_EQ(folder(), std::vector<std::string>{"doc.pdf"});
}

// The document is read through a mapping of its file. Another program shortens the file
// after it was opened, and the signed copy goes to another path (so no check of the target
// catches the change): the pages lost under the mapping read as zeros instead of ending the
// process, and the save refuses, naming the document, for an update and for a rewrite.
TEST_F(SignedSave, ADocumentShortenedWhileSignedIsNotSavedFrom) {
    // Large enough to be mapped: a page whose content stream has 200 KB.
    const std::string content = "% " + std::string(200 * 1024, 'x') + "\n";
    const std::string big = vktest::buildPdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
         "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
             "\nendstream"},
        "/Root 1 0 R");
    const std::string copy = m_home.str("work") + "/copy.pdf";
    for (const bool incremental : {true, false}) {
        SCOPED_TRACE(incremental ? "update" : "rewrite");
        vktest::writeFileText(m_path, big);
        pdflib::Pdf pdf;
        openAndSign(pdf, incremental);
        ASSERT_EQ(::truncate(m_path.c_str(), 1000), 0);
        EXPECT_FALSE(pdf.save(platform::utf8ToUtf16(copy)));
        EXPECT_EQ(platform::utf16ToUtf8(pdf.lastError()),
                  m_path + " changed while it was being signed; nothing was written");
        EXPECT_FALSE(fs::exists(copy));
        EXPECT_EQ(vktest::readFileText(m_path), big.substr(0, 1000));
    }
    // Left alone, the same document signs into the copy.
    vktest::writeFileText(m_path, big);
    pdflib::Pdf pdf;
    openAndSign(pdf, true);
    ASSERT_TRUE(pdf.save(platform::utf8ToUtf16(copy))) << platform::utf16ToUtf8(pdf.lastError());
    const auto sig = vktest::runProcess({"/usr/bin/pdfsig", copy});
    EXPECT_NE(sig.out.find("Signature is Valid."), std::string::npos) << sig.out << sig.err;
}

} // namespace

// A save that fails at its last step (the written file lost its end, as on a full disk) leaves
// the document as it was before it: saving again signs anew and writes a whole, valid file,
// not an update chained to the file that was never written.
TEST_F(SignedSave, ASaveAfterAFailedOneSignsAnew) {
    for (const bool incremental : {true, false}) {
        SCOPED_TRACE(incremental ? "update" : "rewrite");
        vktest::writeFileText(m_path, m_original);
        pdflib::Pdf pdf;
        openAndSign(pdf, incremental);
        const std::u16string path = platform::utf8ToUtf16(m_path);
        pdf.setWrittenFileHookForTesting(
            [](int fd) { ASSERT_EQ(::ftruncate(fd, ::lseek(fd, 0, SEEK_END) / 2), 0); });
        EXPECT_FALSE(pdf.save(path));
        EXPECT_NE(pdf.lastError().find(u"nothing was written"), std::u16string::npos)
            << platform::utf16ToUtf8(pdf.lastError());
        EXPECT_TRUE(vktest::readFileText(m_path) == m_original);
        EXPECT_TRUE(pdf.hasPendingSignature());

        pdf.setWrittenFileHookForTesting(nullptr);
        ASSERT_TRUE(pdf.save(path)) << platform::utf16ToUtf8(pdf.lastError());
        const std::string written = vktest::readFileText(m_path);
        EXPECT_EQ(written.compare(0, m_original.size(), m_original) == 0, incremental);
        // One signature, one revision on top of the original at most.
        EXPECT_EQ(written.find("/ByteRange"), written.rfind("/ByteRange"));
        const auto qpdf = vktest::runProcess({"/usr/bin/qpdf", "--check", m_path});
        EXPECT_EQ(qpdf.exitCode, 0) << qpdf.out << qpdf.err;
        const auto sig = vktest::runProcess({"/usr/bin/pdfsig", m_path});
        EXPECT_NE(sig.out.find("Signature is Valid."), std::string::npos) << sig.out << sig.err;
        EXPECT_NE(sig.out.find("Total document signed"), std::string::npos) << sig.out;
    }
}

// A size estimate far too small (a stale size cache): the signature does not fit its hole, and
// the save makes it once more in a hole of the measured size instead of asking for another
// run. The cache then holds the real size.
TEST_F(SignedSave, ASignatureLargerThanItsHoleIsMadeAgainInALargerOne) {
    const std::string key = m_thumbprint + "-0";
    m_sizes.store(key, 10);
    ASSERT_EQ(m_sizes.lookup(key), 10);
    std::u16string error;
    ASSERT_TRUE(signAndSave(nullptr, &error)) << platform::utf16ToUtf8(error);
    const auto sig = vktest::runProcess({"/usr/bin/pdfsig", m_path});
    EXPECT_NE(sig.out.find("Signature is Valid."), std::string::npos) << sig.out << sig.err;
    const std::string written = vktest::readFileText(m_path);
    EXPECT_EQ(written.find("/ByteRange"), written.rfind("/ByteRange"));
    EXPECT_GT(m_sizes.lookup(key).value_or(0), 1000);
}
