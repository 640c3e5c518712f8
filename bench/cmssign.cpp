// Time to build the detached CMS over two large byte ranges (the signing step of a large
// document): bench/cmssign [megabytes, default 100].
//
// Makes a throw-away store with a self-signed RSA 2048 signer (openssl CLI) in a temporary
// folder used as VELLUMKEEP_HOME; no revocation data and no timestamp are involved.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ex.h"
#include "pdflib/crypto/certificate.h"
#include "pdflib/crypto/key.h"
#include "pdflib/crypto/signature.h"
#include "platform/certstore.h"
#include "platform/text.h"

int main(int argc, char** argv) {
    // The size in megabytes is shifted left by 20, so the default 100 makes a 104,857,600-byte
    // file filled with 'x'.
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    namespace fs = std::filesystem;
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string
    // and home is read from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "vk-cmssign-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return 1;
    const fs::path home = pattern;
    const fs::path my = home / "store" / "My";
    fs::create_directories(my);
    // Set before the Certificate below is built on home/store, where openssl is about to write the
    // signer's key and certificate under My.
    setenv("VELLUMKEEP_HOME", home.c_str(), 1);
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=bench' "
                             "-addext extendedKeyUsage=emailProtection -keyout " +
                             (my / "bench.key").string() + " -out " + (my / "bench.crt").string() +
                             " 2>/dev/null";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "openssl failed\n");
        return 1;
    }
    int rc = 0;
    try {
        auto certs = platform::readCertificates(platform::readWholeFile(my / "bench.crt"));
        // The new certificate's thumbprint, converted to UTF-16, picks it out of the store so that
        // its private key can be acquired next.
        const std::string thumbprint = platform::certificateThumbprint(certs.at(0).get());
        pdflib::Certificate certificate(home / "store");
        certificate.selectByThumbprint(platform::utf8ToUtf16(thumbprint));
        pdflib::PrivateKey key;
        key.aquireCertificatePrivateKey(certificate);

        std::vector<uint8_t> file(megabytes << 20, 'x');
        const auto half = static_cast<int32_t>(file.size() / 2);
        pdflib::Signature signature;
        signature.certificate = &certificate;
        signature.key = &key;
        signature.subFilter = pdflib::kSubFilterCms;
        // Two ranges as start and length: with the default size half is 52,428,800, giving [0,
        // 52,428,700) and [52,428,900, 104,857,600), which leaves out only the 200 bytes around
        // the middle.
        signature.setByteRanges(file, 0, half - 100, half + 100,
                                static_cast<int32_t>(file.size()) - half - 100);
        pdflib::MemBuffer result;
        // Only sign() lies between the two clock readings; store setup and the file allocation are
        // not timed.
        const auto start = std::chrono::steady_clock::now();
        signature.sign(result);
        const auto ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        std::printf("CMS (%s) over %zu MB: %.1f ms, %lld bytes\n",
                    signature.digestAlgorithm.c_str(), megabytes, ms,
                    static_cast<long long>(result.size()));
    } catch (const pdflib::Ex& ex) {
        std::fprintf(stderr, "%s", ex.what());
        rc = 1;
    }
    // Reached after both success and a caught Ex, so the temporary home is removed in either case.
    fs::remove_all(home);
    return rc;
}
