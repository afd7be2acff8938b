/*
 * Checks HexPairValue on arbitrary bytes against a separately written digit rule, including its
 * range and that characters after the second have no effect.
 */
#include "fuzzcheck.h"
#include "hexinput.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

// Independent statement of the digit rule: the 1-based place in the table after upper-casing.
int referenceDigit(unsigned char c)
{
    if (c >= 'a' && c <= 'z')
        c = static_cast<unsigned char>(c - 'a' + 'A');
    static const char table[] = "123456789ABCDEF";
    // strchr would match the table's terminator and give 16.
    if (c == 0)
        return 0;
    const char *at = std::strchr(table, c);
    return at ? static_cast<int>(at - table) + 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view group(reinterpret_cast<const char *>(data), size);
    const int value = drelmon::HexPairValue(group);
    FUZZ_CHECK(value >= 0 && value <= 255);
    if (size == 0) {
        FUZZ_CHECK(value == 0);
        return 0;
    }
    // A lone digit is the high one: "A" gives 160, while "1f" gives 16 + 15 = 31.
    const int expected = 16 * referenceDigit(data[0]) + (size > 1 ? referenceDigit(data[1]) : 0);
    FUZZ_CHECK(value == expected);
    FUZZ_CHECK(value == drelmon::HexPairValue(group.substr(0, 2)));
    return 0;
}
