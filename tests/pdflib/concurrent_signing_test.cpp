// Two documents signed at the same time in one process, each on its own thread with its own
// certificate: nothing one signing does may reach into the other (settings, size estimates,
// decryption, the temporary files of the replacement, the last error). Run under
// ThreadSanitizer too (scripts/test.sh).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pdflib/appearance/signatureappearance.h"
#include "pdflib/crypto/certificate.h"
#include "pdflib/crypto/key.h"
#include "pdflib/crypto/signature.h"
#include "pdflib/crypto/sizecache.h"
#include "pdflib/pdf.h"
#include "platform/text.h"
#include "support/cryptotest.h"
#include "support/files.h"
#include "support/process.h"
#include "support/testpki.h"

namespace fs = std::filesystem;

namespace {

struct Job {
    const char* label;
    const char* certificate; // a signer of the test PKI
    const char* commonName;  // its subject's common name
    bool encrypted;          // AES-128, empty user password, saved as an update that keeps it
    bool embedRevocation;
    std::string path;
    std::string store;
    // Filled by the thread.
    bool saved = false;
    std::string error;
};

void signOne(Job& job, pdflib::SizeCache& sizes) {
    pdflib::Pdf pdf;
    const std::u16string path = platform::utf8ToUtf16(job.path);
    if (!pdf.open(path)) {
        job.error = "open: " + platform::utf16ToUtf8(pdf.lastError());
        return;
    }
    pdf.setIncrementalUpdate(job.encrypted);
    auto certificate = std::make_unique<pdflib::Certificate>(job.store);
    certificate->selectByThumbprint(
        platform::utf8ToUtf16(vktest::TestPki::shared().thumbprint(job.certificate)));
    auto key = std::make_unique<pdflib::PrivateKey>();
    key->aquireCertificatePrivateKey(*certificate);
    auto signer = std::make_unique<pdflib::Signature>();
    signer->subFilter = pdflib::kSubFilterCms;
    signer->timestampWanted = false;
    signer->embedRevocation = job.embedRevocation;
    signer->sizeCache = &sizes;
    auto appearance = std::make_unique<pdflib::SignatureAppearance>();
    appearance->reason = platform::utf8ToUtf16(job.label);
    if (!pdf.addSignature(std::move(appearance), std::move(signer), std::move(certificate),
                          std::move(key))) {
        job.error = "addSignature: " + platform::utf16ToUtf8(pdf.lastError());
        return;
    }
    job.saved = pdf.save(path);
    if (!job.saved)
        job.error = "save: " + platform::utf16ToUtf8(pdf.lastError());
}

} // namespace

TEST(ConcurrentSigning, TwoDocumentsOnTwoThreadsGiveTwoValidFiles) {
    vktest::TempDir home("vk-concurrent");
    vktest::ScopedEnv env("VELLUMKEEP_HOME", home.str());
    auto& pki = vktest::TestPki::shared();
    const std::string sample = std::string(VK_SOURCE_DIR) + "/data/sample.pdf";
    std::vector<Job> jobs = {
        {"plain, RSA",
         "signer",
         "Test Signer",
         false,
         true,
         home.str("plain.pdf"),
         home.str("store-rsa"),
         false,
         {}},
        {"encrypted, EC",
         "signer-ec",
         "Test Signer EC",
         true,
         false,
         home.str("encrypted.pdf"),
         home.str("store-ec"),
         false,
         {}},
    };
    for (Job& job : jobs) {
        pki.fillStore(job.store, job.certificate);
        if (job.encrypted) {
            const auto made = vktest::runProcess({"/usr/bin/qpdf", sample, "--encrypt", "", "owner",
                                                  "128", "--use-aes=y", "--", job.path});
            ASSERT_EQ(made.exitCode, 0) << made.err;
        } else {
            fs::copy_file(sample, job.path);
        }
    }
    // Both documents share one size cache, as the documents of one run do.
    pdflib::SizeCache sizes;
    {
        std::vector<std::jthread> threads;
        for (Job& job : jobs)
            threads.emplace_back([&job, &sizes] { signOne(job, sizes); });
    }
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.label);
        ASSERT_TRUE(job.saved) << job.error;
        const auto qpdf = vktest::runProcess({"/usr/bin/qpdf", "--check", job.path});
        EXPECT_EQ(qpdf.exitCode, 0) << qpdf.out << qpdf.err;
        const auto shown = vktest::runProcess({"/usr/bin/qpdf", "--show-encryption", job.path});
        EXPECT_EQ(shown.out.find("File is not encrypted") == std::string::npos, job.encrypted)
            << shown.out;
        const auto sig = vktest::runProcess({"/usr/bin/pdfsig", job.path});
        EXPECT_NE(sig.out.find("Signature is Valid."), std::string::npos) << sig.out << sig.err;
        EXPECT_NE(sig.out.find("Total document signed"), std::string::npos) << sig.out;
        // Each file carries its own signer, and one signature only.
        EXPECT_NE(sig.out.find(std::string("Common Name: ") + job.commonName + "\n"),
                  std::string::npos)
            << sig.out;
        EXPECT_EQ(sig.out.find("Signature #2"), std::string::npos) << sig.out;
    }
}
