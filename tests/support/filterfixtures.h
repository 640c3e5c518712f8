// Reading the stream-filter fixtures of tests/data/filters (made by real encoders, see
// make_fixtures.py there).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vktest {

inline std::vector<uint8_t> filterFixture(const std::string& name) {
    const std::string path = std::string(VK_TEST_DATA_DIR) + "/filters/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

} // namespace vktest
