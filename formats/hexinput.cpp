#include "hexinput.h"

#include <array>

namespace drelmon {

namespace {

// Digit value of every byte: the position in "123456789ABCDEF" counted from 1, after
// upper-casing a-z. Everything else, "0" included, counts 0, so no typed text is rejected.
struct DigitTable
{
    std::array<unsigned char, 256> value{};
    constexpr DigitTable()
    {
        constexpr char digits[] = "123456789ABCDEF";
        for (int i = 0; digits[i] != '\0'; ++i) {
            const auto c = static_cast<unsigned char>(digits[i]);
            value[c] = static_cast<unsigned char>(i + 1);
            if (c >= 'A' && c <= 'Z')
                value[c - 'A' + 'a'] = static_cast<unsigned char>(i + 1);
        }
    }
};
constexpr DigitTable DigitValues;

inline int digitValue(char c)
{
    return DigitValues.value[static_cast<unsigned char>(c)];
}

} // namespace

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int HexPairValue(std::string_view group)
{
    if (group.empty())
        return 0;
    const int low = group.size() > 1 ? digitValue(group[1]) : 0;
    return 16 * digitValue(group[0]) + low;
}

std::string ParseHexInput(std::string_view text)
{
    // At most one byte per two characters; trimmed to the real count at the end.
    std::string bytes(text.size() / 2, '\0');
    std::size_t count = 0;
    bool pending = false;
    char high = 0;
    for (const char c : text) {
        if (c == ' ')
            continue;
        if (!pending) {
            high = c;
            pending = true;
            continue;
        }
        bytes[count++] = static_cast<char>(16 * digitValue(high) + digitValue(c));
        pending = false;
    }
    bytes.resize(count);
    return bytes;
}

} // namespace drelmon
