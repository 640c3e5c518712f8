// Reading one DER element (tag, length, where its contents lie) from bytes that may be cut
// short or malformed: every read is bounds checked. For the few places that look into a
// certificate or key cheaply without handing it to OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

// One DER element: its tag, and where its contents lie within the bytes it was read from.
struct Tlv {
    uint8_t tag = 0;
    size_t contentBegin = 0;
    size_t contentEnd = 0;
};

enum class TlvRead { Ok, Truncated, Bad };

// Reads the element at pos (single-byte tags, definite lengths of up to four octets: all a
// certificate or a key uses). Ok does not promise that contentEnd lies within der.
inline TlvRead readTlv(std::span<const uint8_t> der, size_t pos, Tlv& out) {
    if (pos > der.size() || der.size() - pos < 2)
        return TlvRead::Truncated;
    out.tag = der[pos];
    if ((out.tag & 0x1f) == 0x1f)
        return TlvRead::Bad;
    size_t length = der[pos + 1];
    size_t header = 2;
    if (length & 0x80) {
        const size_t count = length & 0x7f;
        if (count == 0 || count > 4)
            return TlvRead::Bad;
        if (der.size() - pos - 2 < count)
            return TlvRead::Truncated;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | der[pos + 2 + i];
        header += count;
    }
    out.contentBegin = pos + header;
    out.contentEnd = out.contentBegin + length;
    return TlvRead::Ok;
}

} // namespace platform
