#include "platform/systemroots.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/certstore.h"
#include "platform/dertlv.h"

namespace platform {

namespace {

using Bytes = std::span<const uint8_t>;

using Read = TlvRead;

// The subject (the whole Name element) of a DER certificate, which may be cut short after it.
Read subjectOf(Bytes der, Bytes& subject) {
    Tlv cert, tbs, field;
    Read r = readTlv(der, 0, cert);
    if (r != Read::Ok)
        return r;
    if (cert.tag != 0x30)
        return Read::Bad;
    if ((r = readTlv(der, cert.contentBegin, tbs)) != Read::Ok)
        return r;
    if (tbs.tag != 0x30)
        return Read::Bad;
    size_t pos = tbs.contentBegin;
    if ((r = readTlv(der, pos, field)) != Read::Ok)
        return r;
    if (field.tag == 0xa0) // version
        pos = field.contentEnd;
    // serialNumber, signature, issuer, validity, then the subject
    static constexpr uint8_t kTags[] = {0x02, 0x30, 0x30, 0x30, 0x30};
    for (size_t i = 0; i < std::size(kTags); ++i) {
        if ((r = readTlv(der, pos, field)) != Read::Ok)
            return r;
        if (field.tag != kTags[i] || field.contentEnd > tbs.contentEnd)
            return Read::Bad;
        if (i + 1 < std::size(kTags))
            pos = field.contentEnd;
    }
    if (field.contentEnd > der.size())
        return Read::Truncated;
    subject = der.subspan(pos, field.contentEnd - pos);
    return Read::Ok;
}

// Decodes base64 text (white space between characters allowed) a little at a time: the
// subject lies in the first few hundred bytes of a certificate of a kilobyte or more.
class Base64Reader {
public:
    explicit Base64Reader(std::string_view text) : text_(text) {
        out_.reserve(text.size() / 4 * 3 + 3);
    }

    // Decodes until at least `count` bytes are out or the text ends; false when the text holds
    // anything but base64 and white space.
    bool decodeTo(size_t count) {
        static const auto kValues = [] {
            std::array<int8_t, 256> values{};
            values.fill(-1);
            const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            for (int i = 0; i < 64; ++i)
                values[static_cast<uint8_t>(digits[i])] = static_cast<int8_t>(i);
            for (const char c : {' ', '\t', '\r', '\n', '\v', '\f'})
                values[static_cast<uint8_t>(c)] = -2;
            values['='] = -3;
            return values;
        }();
        const auto valueAt = [this](size_t at) {
            return static_cast<int>(kValues[static_cast<uint8_t>(text_[at])]);
        };
        for (; pos_ < text_.size() && out_.size() < count; ++pos_) {
            // Four digits at once while no white space or end interrupts them.
            while (have_ == 0 && pos_ + 4 <= text_.size() && out_.size() < count) {
                const int a = valueAt(pos_), b = valueAt(pos_ + 1), c = valueAt(pos_ + 2),
                          d = valueAt(pos_ + 3);
                if ((a | b | c | d) < 0)
                    break;
                const auto g = static_cast<uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
                out_.push_back(static_cast<uint8_t>(g >> 16));
                out_.push_back(static_cast<uint8_t>(g >> 8));
                out_.push_back(static_cast<uint8_t>(g));
                pos_ += 4;
            }
            if (pos_ >= text_.size() || out_.size() >= count)
                break;
            const int value = valueAt(pos_);
            if (value == -2)
                continue;
            if (value == -3) { // padding: the end
                pos_ = text_.size();
                break;
            }
            if (value < 0)
                return false;
            group_ = (group_ << 6) | static_cast<uint32_t>(value);
            if (++have_ == 4) {
                const uint8_t bytes[] = {static_cast<uint8_t>(group_ >> 16),
                                         static_cast<uint8_t>(group_ >> 8),
                                         static_cast<uint8_t>(group_)};
                out_.insert(out_.end(), bytes, bytes + 3);
                group_ = 0;
                have_ = 0;
            }
        }
        if (pos_ >= text_.size() && have_ >= 2) {
            out_.push_back(static_cast<uint8_t>(group_ >> (have_ == 2 ? 4 : 10)));
            if (have_ == 3)
                out_.push_back(static_cast<uint8_t>(group_ >> 2));
            have_ = 0;
        }
        return true;
    }
    bool atEnd() const { return pos_ >= text_.size(); }
    Bytes bytes() const { return out_; }

private:
    std::string_view text_;
    size_t pos_ = 0;
    uint32_t group_ = 0;
    int have_ = 0;
    std::vector<uint8_t> out_;
};

// A Name reduced so that two names X509_NAME_cmp holds equal always reduce to equal forms,
// cheaply: per relative name the attribute types, and for a single-valued one whose value is
// ASCII text, the value lower-cased without white space. Anything else (other value types,
// non-ASCII text, multi-valued relative names) is left open and matches any value.
struct LooseAttribute {
    std::string type;  // DER contents of the attribute type's OID
    std::string value; // folded text; unused when open
    bool open = false;
};
using LooseName = std::vector<std::vector<LooseAttribute>>;

bool foldable(uint8_t tag) {
    // UTF8String, PrintableString, T61String, IA5String, VisibleString: converted to UTF-8
    // unchanged when ASCII. BMPString and UniversalString would need decoding: left open.
    return tag == 0x0c || tag == 0x13 || tag == 0x14 || tag == 0x16 || tag == 0x1a;
}

std::optional<LooseName> looseName(Bytes name) {
    Tlv outer;
    if (readTlv(name, 0, outer) != Read::Ok || outer.tag != 0x30 || outer.contentEnd != name.size())
        return std::nullopt;
    LooseName result;
    for (size_t pos = outer.contentBegin; pos < outer.contentEnd;) {
        Tlv rdn;
        if (readTlv(name, pos, rdn) != Read::Ok || rdn.tag != 0x31 ||
            rdn.contentEnd > outer.contentEnd)
            return std::nullopt;
        auto& attributes = result.emplace_back();
        for (size_t at = rdn.contentBegin; at < rdn.contentEnd;) {
            Tlv pair, type, value;
            if (readTlv(name, at, pair) != Read::Ok || pair.tag != 0x30 ||
                pair.contentEnd > rdn.contentEnd ||
                readTlv(name, pair.contentBegin, type) != Read::Ok || type.tag != 0x06 ||
                type.contentEnd > pair.contentEnd ||
                readTlv(name, type.contentEnd, value) != Read::Ok ||
                value.contentEnd > pair.contentEnd)
                return std::nullopt;
            LooseAttribute& attribute = attributes.emplace_back();
            attribute.type.assign(name.begin() + static_cast<long>(type.contentBegin),
                                  name.begin() + static_cast<long>(type.contentEnd));
            attribute.open = !foldable(value.tag);
            for (size_t i = value.contentBegin; i < value.contentEnd && !attribute.open; ++i) {
                const uint8_t c = name[i];
                if (c >= 0x80)
                    attribute.open = true;
                else if (c == ' ' || (c >= '\t' && c <= '\r'))
                    continue;
                else
                    attribute.value += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            }
            at = pair.contentEnd;
        }
        pos = rdn.contentEnd;
    }
    return result;
}

bool mayEqual(const LooseName& a, const LooseName& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size())
            return false;
        if (a[i].size() != 1)
            continue; // a set may be ordered differently: its size is enough here
        const LooseAttribute& x = a[i][0];
        const LooseAttribute& y = b[i][0];
        if (x.type != y.type || (!x.open && !y.open && x.value != y.value))
            return false;
    }
    return true;
}

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kLabels[] = {"CERTIFICATE", "X509 CERTIFICATE", "TRUSTED CERTIFICATE"};
// How much more of a certificate's encoding is decoded while its subject is not complete.
constexpr size_t kSubjectChunk = 192;

} // namespace

struct SystemBundle::Block {
    size_t begin = 0;                 // the BEGIN line
    size_t end = 0;                   // after the END line
    std::optional<LooseName> subject; // none when it could not be read cheaply
    UniqueX509 cert;                  // once parsed
    bool parsed = false;
};

SystemBundle::SystemBundle(std::vector<uint8_t> text) : text_(std::move(text)) {
    const std::string_view all(reinterpret_cast<const char*>(text_.data()), text_.size());
    for (size_t pos = all.find(kBegin); pos != std::string_view::npos;
         pos = all.find(kBegin, pos + 1)) {
        const size_t labelBegin = pos + kBegin.size();
        const size_t labelEnd = all.find(kDashes, labelBegin);
        if (labelEnd == std::string_view::npos)
            break;
        const std::string_view label = all.substr(labelBegin, labelEnd - labelBegin);
        if (std::find(std::begin(kLabels), std::end(kLabels), label) == std::end(kLabels))
            continue;
        const std::string endLine = "-----END " + std::string(label) + "-----";
        const size_t bodyBegin = labelEnd + kDashes.size();
        const size_t bodyEnd = all.find(endLine, bodyBegin);
        if (bodyEnd == std::string_view::npos)
            break;
        Block block;
        block.begin = pos;
        block.end = bodyEnd + endLine.size();
        const std::string_view body = all.substr(bodyBegin, bodyEnd - bodyBegin);
        // Blocks with headers, bad text or an unexpected layout are parsed in full when searched.
        Base64Reader reader(body);
        for (size_t want = kSubjectChunk; reader.decodeTo(want); want += kSubjectChunk) {
            Bytes subject;
            const Read r = subjectOf(reader.bytes(), subject);
            if (r == Read::Ok)
                block.subject = looseName(subject);
            if (r != Read::Truncated || reader.atEnd())
                break;
        }
        pos = block.end - 1;
        blocks_.push_back(std::move(block));
    }
}

SystemBundle::~SystemBundle() = default;

size_t SystemBundle::blockCount() const {
    return blocks_.size();
}

size_t SystemBundle::parsedCountForTesting() const {
    return static_cast<size_t>(
        std::count_if(blocks_.begin(), blocks_.end(), [](const Block& b) { return b.parsed; }));
}

std::vector<UniqueX509> SystemBundle::find(const X509_NAME* name) {
    std::vector<UniqueX509> found;
    if (name == nullptr)
        return found;
    const unsigned char* der = nullptr;
    size_t length = 0;
    std::optional<LooseName> wanted;
    if (X509_NAME_get0_der(name, &der, &length) == 1)
        wanted = looseName(Bytes(der, length));
    for (Block& block : blocks_) {
        if (!block.parsed) {
            if (wanted && block.subject && !mayEqual(*wanted, *block.subject))
                continue;
            block.parsed = true;
            UniqueBio bio(BIO_new_mem_buf(text_.data() + block.begin,
                                          static_cast<int>(block.end - block.begin)));
            if (bio) // "TRUSTED CERTIFICATE" blocks too, as the store's file lookup reads them
                block.cert.reset(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
            clearOpensslErrors();
        }
        if (block.cert && X509_NAME_cmp(X509_get_subject_name(block.cert.get()), name) == 0)
            found.push_back(upRef(block.cert.get()));
    }
    clearOpensslErrors();
    return found;
}

bool addSystemBundleRoots(X509_STORE* trust, const std::vector<X509*>& certs,
                          std::vector<UniqueX509>& added) {
    struct Cache {
        std::mutex mutex;
        std::string path;
        std::unique_ptr<SystemBundle> bundle;
    };
    static Cache cache;
    const std::lock_guard lock(cache.mutex);
    const char* file = std::getenv(X509_get_default_cert_file_env());
    const std::string path = file != nullptr ? file : "";
    if (path.empty())
        return false;
    if (!cache.bundle || cache.path != path) {
        cache.path = path;
        std::vector<uint8_t> text = readWholeFile(path);
        cache.bundle = text.size() <= INT32_MAX
                           ? std::make_unique<SystemBundle>(std::move(text))
                           : std::make_unique<SystemBundle>(std::vector<uint8_t>());
    }
    if (cache.bundle->blockCount() == 0)
        return false;

    std::vector<X509*> pending(certs.begin(), certs.end());
    for (const auto& cert : added)
        pending.push_back(cert.get());
    std::vector<std::string> asked; // names already looked up, by their DER
    bool any = false;
    while (!pending.empty()) {
        X509* cert = pending.back();
        pending.pop_back();
        for (const X509_NAME* name : {X509_get_subject_name(cert), X509_get_issuer_name(cert)}) {
            const unsigned char* der = nullptr;
            size_t length = 0;
            if (X509_NAME_get0_der(name, &der, &length) != 1)
                continue;
            std::string key(reinterpret_cast<const char*>(der), length);
            if (std::find(asked.begin(), asked.end(), key) != asked.end())
                continue;
            asked.push_back(std::move(key));
            for (auto& match : cache.bundle->find(name)) {
                const bool known =
                    std::any_of(added.begin(), added.end(), [&](const UniqueX509& c) {
                        return X509_cmp(c.get(), match.get()) == 0;
                    });
                if (known)
                    continue;
                X509_STORE_add_cert(trust, match.get()); // takes its own reference
                pending.push_back(match.get());
                added.push_back(std::move(match));
                any = true;
            }
        }
    }
    clearOpensslErrors();
    return any;
}

} // namespace platform
