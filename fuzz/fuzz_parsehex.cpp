/*
 * Checks that ParseHexInput drops spaces and turns each following pair of characters into the byte
 * HexPairValue gives.
 */
#include "fuzzcheck.h"
#include "hexinput.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::string bytes = drelmon::ParseHexInput(text);

    std::string digits;
    for (const char c : text) {
        // Pairs form across spaces and an odd last character yields nothing: "1 23" gives one
        // byte, 0x12.
        if (c != ' ')
            digits += c;
    }
    FUZZ_CHECK(bytes.size() == digits.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int expected = drelmon::HexPairValue(std::string_view(digits).substr(2 * i, 2));
        FUZZ_CHECK(static_cast<unsigned char>(bytes[i]) == expected);
    }
    return 0;
}
