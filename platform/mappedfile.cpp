#include "platform/mappedfile.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

// The mappings the SIGBUS handler watches. Only atomics: the handler may run at any moment
// on any thread.
struct Slot {
    std::atomic<bool> taken{false};
    std::atomic<uintptr_t> start{0};
    std::atomic<size_t> length{0};
    std::atomic<bool> lost{false};
};
constexpr size_t kSlots = 256;
std::array<Slot, kSlots> s_slots;

struct sigaction s_previous {};
uintptr_t s_pageSize = 4096;
std::once_flag s_installOnce;
bool s_installed = false;

// A fault inside a watched mapping is a page past the end of a file that shrank: from that
// page to the mapping's end, zero pages take the place of the vanished ones, and the fault
// instruction runs again on them. Anything else goes where it went before.
void onBusError(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (info->si_code > 0) {
        for (Slot& slot : s_slots) {
            const uintptr_t start = slot.start.load(std::memory_order_acquire);
            const size_t length = slot.length.load(std::memory_order_acquire);
            if (start == 0 || address < start || address - start >= length)
                continue;
            const uintptr_t page = address & ~(s_pageSize - 1);
            const uintptr_t end = (start + length + s_pageSize - 1) & ~(s_pageSize - 1);
            void* zeros = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ | PROT_WRITE,
                                 MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (zeros != MAP_FAILED) {
                slot.lost.store(true, std::memory_order_release);
                return;
            }
            break;
        }
    }
    if ((s_previous.sa_flags & SA_SIGINFO) != 0 && s_previous.sa_sigaction != nullptr) {
        s_previous.sa_sigaction(signal, info, context);
        return;
    }
    if (s_previous.sa_handler != SIG_DFL && s_previous.sa_handler != SIG_IGN) {
        s_previous.sa_handler(signal);
        return;
    }
    // The default action: a fault repeats when the handler returns and now ends the process;
    // a signal that was sent is sent again.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(SIGBUS, &plain, nullptr);
    if (info->si_code <= 0)
        ::raise(SIGBUS);
}

bool installHandler() {
    std::call_once(s_installOnce, [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page > 0)
            s_pageSize = static_cast<uintptr_t>(page);
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        s_installed = ::sigaction(SIGBUS, &action, &s_previous) == 0;
    });
    return s_installed;
}

int takeSlot(uintptr_t start, size_t length) {
    for (size_t i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (!s_slots[i].taken.compare_exchange_strong(expected, true))
            continue;
        s_slots[i].lost.store(false, std::memory_order_relaxed);
        s_slots[i].length.store(length, std::memory_order_release);
        s_slots[i].start.store(start, std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

void freeSlot(int index) {
    Slot& slot = s_slots[static_cast<size_t>(index)];
    slot.start.store(0, std::memory_order_release);
    slot.length.store(0, std::memory_order_release);
    slot.taken.store(false, std::memory_order_release);
}

} // namespace

MappedFile MappedFile::map(int fd, size_t length) {
    MappedFile mapped;
    if (length == 0 || !installHandler()) {
        errno = length == 0 ? EINVAL : ENOTSUP;
        return mapped;
    }
    void* data = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED)
        return mapped;
    const int slot = takeSlot(reinterpret_cast<uintptr_t>(data), length);
    if (slot < 0) {
        ::munmap(data, length);
        errno = EMFILE;
        return mapped;
    }
    // The parser reads from the front to the back and then jumps about: read ahead.
    (void)::madvise(data, length, MADV_WILLNEED);
    mapped.m_data = static_cast<uint8_t*>(data);
    mapped.m_length = length;
    mapped.m_slot = slot;
    return mapped;
}

bool MappedFile::lostPages() const {
    return m_slot >= 0 && s_slots[static_cast<size_t>(m_slot)].lost.load(std::memory_order_acquire);
}

void MappedFile::release() {
    if (!m_data)
        return;
    // Unwatched first: a fault after the unmapping is no longer ours to mend.
    freeSlot(m_slot);
    ::munmap(m_data, m_length);
    m_data = nullptr;
    m_length = 0;
    m_slot = -1;
}

MappedFile::~MappedFile() {
    release();
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_length(std::exchange(other.m_length, 0)),
      m_slot(std::exchange(other.m_slot, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        release();
        m_data = std::exchange(other.m_data, nullptr);
        m_length = std::exchange(other.m_length, 0);
        m_slot = std::exchange(other.m_slot, -1);
    }
    return *this;
}

} // namespace platform
