// Feeds arbitrary bytes to the XMP packet reader and applies a save's changes. A packet that
// reads must still read after the changes, with the values that were set; one that does not
// read must come back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pdflib/document/xmppacket.h"

using namespace pdflib;

namespace {

constexpr XmpName kModifyDate{kXmpBasicNs, "xmp", "ModifyDate"};
constexpr XmpName kProducer{kXmpPdfNs, "pdf", "Producer"};
constexpr XmpName kInstanceId{kXmpMediaManagementNs, "xmpMM", "InstanceID"};
constexpr XmpName kDocumentId{kXmpMediaManagementNs, "xmpMM", "DocumentID"};
constexpr XmpName kTitle{kXmpDublinCoreNs, "dc", "title"};
constexpr XmpName kCreatorTool{kXmpBasicNs, "xmp", "CreatorTool"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    XmpPacket packet(bytes);
    (void)packet.value(kTitle);
    (void)packet.properties();
    packet.set(kModifyDate, "2026-01-15T08:30:05Z");
    packet.set(kProducer, "P & <Q> \"r\" 's'\t\n");
    packet.set(kInstanceId, "uuid:i");
    packet.addIfMissing(kDocumentId, "uuid:d");
    packet.addIfMissing(kCreatorTool, "tool");
    packet.addLanguageAlternativeIfMissing(kTitle, "title \xc3\xa9");
    const std::string result = packet.result();
    if (!packet.ok()) {
        if (result != bytes)
            std::abort();
        return 0;
    }
    const XmpPacket again(result);
    if (!again.ok() || again.value(kModifyDate) != "2026-01-15T08:30:05Z" ||
        again.value(kProducer) != "P & <Q> \"r\" 's'\t\n" || again.value(kInstanceId) != "uuid:i")
        std::abort();
    return 0;
}
