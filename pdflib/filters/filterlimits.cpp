/*
 * Keeps the process-wide decode bound in an atomic, read and set with relaxed order because no
 * other data depends on it.
 */
#include "pdflib/filters/filterlimits.h"

#include <atomic>

namespace pdflib {

namespace {
std::atomic<size_t> g_maxDecodedSize{kDefaultMaxDecodedSize};
} // namespace

size_t maxDecodedSize() {
    return g_maxDecodedSize.load(std::memory_order_relaxed);
}

void setMaxDecodedSizeForTesting(size_t limit) {
    g_maxDecodedSize.store(limit, std::memory_order_relaxed);
}

} // namespace pdflib
