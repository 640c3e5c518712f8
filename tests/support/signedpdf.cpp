/*
 * Pulls a signature out of a signed PDF by text search and checks it with outside tools.
 * signedParts picks a /ByteRange, hex-decodes the gap between its two ranges and trims the result
 * to its DER length. cmsVerifies rebuilds the signed bytes from that same range and hands them,
 * with the signature, to openssl cms. makeNssDb prepares a certutil database for tools that use
 * NSS.
 */
#include "support/signedpdf.h"

#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>

#include "base/hex.h"
#include "support/process.h"

namespace vktest {

namespace {

// Length of the DER element at the start of der (header included); 0 when unreadable.
size_t derLength(const std::vector<uint8_t>& der) {
    // In the short form the second byte is the content length itself: 30 05 gives 2 + 5 = 7.
    if (der.size() < 2)
        return 0;
    size_t length = der[1];
    size_t header = 2;
    // In the long form the low seven bits count the length bytes that follow, at most four here:
    // 30 82 01 F4 gives a header of 4 and a length of 500, so 504.
    if (length & 0x80) {
        const size_t octets = length & 0x7F;
        if (octets == 0 || octets > 4 || der.size() < 2 + octets)
            return 0;
        length = 0;
        for (size_t i = 0; i < octets; ++i)
            length = (length << 8) | der[2 + i];
        header += octets;
    }
    return header + length;
}

} // namespace

SignedParts signedParts(const std::string& file) {
    const std::string bytes = readFileText(file);
    SignedParts parts;
    // Static, so the pattern is compiled once across calls.
    static const std::regex byteRange(R"(/ByteRange\s*\[\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*\])");
    // The signature that covers the file up to its end (a form may hold other, older
    // /ByteRange entries); else the last one.
    auto begin = std::sregex_iterator(bytes.begin(), bytes.end(), byteRange);
    std::smatch chosen;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        const long long end = std::stoll(m[3].str()) + std::stoll(m[4].str());
        // A match whose second range ends exactly at the file's size replaces the current choice,
        // so the last such match wins.
        if (chosen.empty() || end == static_cast<long long>(bytes.size()))
            chosen = m;
    }
    if (chosen.empty())
        return parts;
    for (int i = 0; i < 4; ++i)
        parts.range[i] = std::stoll(chosen[i + 1].str());
    // The hole runs from the end of the first range to the start of the second: [0 840 17226 1000]
    // puts it at bytes 840 to 17225.
    const long long holeStart = parts.range[0] + parts.range[1];
    const long long holeEnd = parts.range[2];
    if (holeStart < 0 || holeEnd > static_cast<long long>(bytes.size()) || holeEnd <= holeStart)
        return parts;
    // Decoding starts one byte past the hole's start, skipping the opening angle bracket, and
    // stops at the first non-hex character.
    for (long long i = holeStart + 1; i + 1 < holeEnd - 1; i += 2) {
        const int hi = pdflib::hexDigitValue(bytes[static_cast<size_t>(i)]);
        const int lo = pdflib::hexDigitValue(bytes[static_cast<size_t>(i + 1)]);
        if (hi < 0 || lo < 0)
            break;
        parts.cms.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    // The DER length cuts off the zero padding; a length beyond the decoded bytes leaves found
    // false.
    const size_t length = derLength(parts.cms);
    if (length == 0 || length > parts.cms.size())
        return parts;
    parts.cms.resize(length);
    parts.found = true;
    return parts;
}

void makeNssDb(const std::string& dir, const std::string& rootPem, bool selfSigned) {
    // An empty password lets later tools open the database without a prompt.
    auto r = runProcess({"/usr/bin/certutil", "-N", "-d", "sql:" + dir, "--empty-password"});
    if (r.exitCode != 0)
        throw std::runtime_error("certutil -N failed: " + r.err);
    // selfSigned chooses peer trust flags (P,P,P) instead of the CA trust flags (CT,C,C).
    r = runProcess({"/usr/bin/certutil", "-A", "-d", "sql:" + dir, "-n", "root", "-t",
                    selfSigned ? "P,P,P" : "CT,C,C", "-i", rootPem});
    if (r.exitCode != 0)
        throw std::runtime_error("certutil -A failed: " + r.err);
}

bool cmsVerifies(const std::string& file, const std::string& rootPem, const std::string& dir,
                 std::string& why) {
    const SignedParts parts = signedParts(file);
    if (!parts.found) {
        why = "no signature";
        return false;
    }
    const std::string bytes = readFileText(file);
    // The signed content is the first range followed by the second, with the hole and its
    // signature left out.
    writeFileText(
        dir + "/signed-content.bin",
        bytes.substr(0, static_cast<size_t>(parts.range[1])) +
            bytes.substr(static_cast<size_t>(parts.range[2]), static_cast<size_t>(parts.range[3])));
    writeFileText(dir + "/signature.der", std::string(parts.cms.begin(), parts.cms.end()));
    const auto r =
        runProcess({"/usr/bin/openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                    dir + "/signature.der", "-content", dir + "/signed-content.bin", "-CAfile",
                    rootPem, "-out", "/dev/null"});
    why = r.out + r.err;
    // Success needs both a zero exit and OpenSSL's success message in the output.
    return r.exitCode == 0 && why.find("Verification successful") != std::string::npos;
}

} // namespace vktest
