// Bytes written as hexadecimal in tests (test vectors, expected keys).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vktest {

// The bytes of pairs of hex digits ("00ff" -> {0x00, 0xff}); an odd last digit is ignored.
inline std::vector<uint8_t> unhex(std::string_view h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

} // namespace vktest
