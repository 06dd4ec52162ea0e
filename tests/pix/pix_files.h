// Pixels for the pix tests.
#ifndef FB_TEST_PIX_FILES_H
#define FB_TEST_PIX_FILES_H

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace pixtest {

using Pixels = std::vector<uint8_t>;

// RGBA pixels from their values.
inline Pixels rgba(std::initializer_list<std::array<int, 4>> px) {
    Pixels out;
    for (auto &p : px)
        for (int c : p) out.push_back(uint8_t(c));
    return out;
}

}  // namespace pixtest

#endif
