#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "platform/mappedfile.h"
#include "support/files.h"

namespace {

using platform::MappedFile;

class MappedFileTest : public ::testing::Test {
protected:
    // A file of `pages` pages of 4 KiB, each filled with its own letter.
    std::string makeFile(int pages) {
        std::string text;
        for (int i = 0; i < pages; ++i)
            text.append(4096, static_cast<char>('a' + i % 26));
        vktest::writeFileText(path, text);
        return text;
    }
    MappedFile mapPath() {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        const off_t length = ::lseek(fd, 0, SEEK_END);
        MappedFile mapped = MappedFile::map(fd, static_cast<size_t>(length));
        ::close(fd);
        return mapped;
    }

    vktest::TempDir scratch{"vk-mappedfile"};
    std::string path = scratch.str("doc.pdf");
};

TEST_F(MappedFileTest, HoldsTheFileAndKeepsWritesToItself) {
    const std::string text = makeFile(8);
    MappedFile mapped = mapPath();
    ASSERT_TRUE(mapped);
    ASSERT_EQ(mapped.size(), text.size());
    EXPECT_EQ(std::memcmp(mapped.data(), text.data(), text.size()), 0);
    mapped.data()[5] = 'X';
    EXPECT_EQ(vktest::readFileText(path), text);
    EXPECT_FALSE(mapped.lostPages());

    // Moved, the mapping stays one.
    MappedFile moved = std::move(mapped);
    EXPECT_FALSE(mapped);
    EXPECT_EQ(moved.data()[5], 'X');
}

// Another program shortens the file while it is mapped: the pages past its new end read as
// zeros (instead of the process dying of SIGBUS), the pages before it keep their bytes, and
// the mapping says it lost pages. A second mapping of another file is not affected.
TEST_F(MappedFileTest, PagesOfAShrunkFileReadAsZerosAndAreReported) {
    const std::string text = makeFile(8);
    MappedFile mapped = mapPath();
    ASSERT_TRUE(mapped);
    const std::string otherPath = scratch.str("other.pdf");
    vktest::writeFileText(otherPath, std::string(3 * 4096, 'o'));
    const int otherFd = ::open(otherPath.c_str(), O_RDONLY | O_CLOEXEC);
    MappedFile other = MappedFile::map(otherFd, 3 * 4096);
    ::close(otherFd);
    ASSERT_TRUE(other);

    ASSERT_EQ(::truncate(path.c_str(), 2 * 4096 + 100), 0);
    const volatile uint8_t* bytes = mapped.data();
    EXPECT_EQ(bytes[4096], 'b');
    EXPECT_EQ(bytes[2 * 4096 + 10], 'c'); // the last page, partly inside the file
    EXPECT_FALSE(mapped.lostPages());
    EXPECT_EQ(bytes[5 * 4096], 0);
    EXPECT_EQ(bytes[8 * 4096 - 1], 0);
    EXPECT_TRUE(mapped.lostPages());
    EXPECT_EQ(bytes[0], 'a');
    EXPECT_FALSE(other.lostPages());
    EXPECT_EQ(other.data()[3 * 4096 - 1], 'o');
}

TEST_F(MappedFileTest, AnEmptyFileOrABadDescriptorIsNotMapped) {
    vktest::writeFileText(path, "");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(MappedFile::map(fd, 0));
    ::close(fd);
    EXPECT_FALSE(MappedFile::map(-1, 4096));
}

// A SIGBUS that is not about a watched mapping still ends the process as before (through
// the handler that was there before, such as a sanitizer's).
TEST(MappedFileDeathTest, OtherBusErrorsStillEndTheProcess) {
    vktest::TempDir scratch{"vk-mappedfile"};
    const std::string path = scratch.str("doc.pdf");
    vktest::writeFileText(path, std::string(4096, 'a'));
    EXPECT_DEATH(
        {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            MappedFile watched = MappedFile::map(fd, 4096); // installs the handler
            ::close(fd);
            std::raise(SIGBUS);
        },
        "");
}

} // namespace
