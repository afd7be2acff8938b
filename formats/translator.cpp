#include "translator.h"

#include "hexinput.h"

#include <cstdint>
#include <optional>

namespace drelmon {

namespace {

void appendHexValue(std::string &out, std::uint32_t value)
{
    char digits[8];
    int n = 0;
    do {
        digits[n++] = "0123456789ABCDEF"[value & 0x0F];
        value >>= 4;
    } while (value != 0);
    while (n > 0)
        out += digits[--n];
    out += ' ';
}

void appendDec(std::string &out, std::int32_t value)
{
    out += std::to_string(value);
    out += ' ';
}

// "." below 32 on the whole signed value, otherwise the low 8 bits. A zero character is left
// out: the text field ends at a zero, and since every group sets the field anew the zero
// simply disappears from what is shown.
void appendChar(std::string &out, std::int32_t value)
{
    if (value < 32) {
        out += '.';
        return;
    }
    const auto c = static_cast<char>(static_cast<std::uint32_t>(value) & 0xFF);
    if (c != '\0')
        out += c;
}

// Strict conversion of one group: optional sign, then decimal digits within the signed 32-bit
// range, or a "$", "x", "X", "0x" or "0X" prefix and hex digits that fit in 32 bits, taken as
// two's complement. No whitespace, no empty digit run.
std::optional<std::int32_t> parseInteger(std::string_view group)
{
    std::size_t pos = 0;
    bool negative = false;
    if (pos < group.size() && (group[pos] == '+' || group[pos] == '-')) {
        negative = group[pos] == '-';
        ++pos;
    }
    const std::string_view rest = group.substr(pos);
    std::size_t prefix = 0;
    if (!rest.empty() && (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X'))
        prefix = 1;
    else if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X'))
        prefix = 2;

    if (prefix != 0) {
        const std::string_view digits = rest.substr(prefix);
        if (digits.empty())
            return std::nullopt;
        std::uint32_t value = 0;
        int significant = 0;
        for (const char c : digits) {
            const int d = hexDigitValue(c);
            if (d < 0)
                return std::nullopt;
            if (significant > 0 || d != 0)
                ++significant;
            if (significant > 8)
                return std::nullopt;
            value = (value << 4) | static_cast<std::uint32_t>(d);
        }
        if (negative)
            value = 0u - value;
        return static_cast<std::int32_t>(value);
    }

    if (rest.empty())
        return std::nullopt;
    // Magnitude limit: 2147483647, or 2147483648 with a minus sign.
    const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
    std::uint64_t magnitude = 0;
    for (const char c : rest) {
        if (c < '0' || c > '9')
            return std::nullopt;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
        if (magnitude > limit)
            return std::nullopt;
    }
    const std::int64_t value =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return static_cast<std::int32_t>(value);
}

// Calls visit(group) for every space-separated group of source, the last one closed by an
// implied trailing space; returns false as soon as visit does.
template <typename Visit> bool forEachGroup(std::string_view source, Visit visit)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] != ' ')
            continue;
        if (!visit(source.substr(start, i - start)))
            return false;
        start = i + 1;
    }
    if (start < source.size())
        return visit(source.substr(start));
    return true;
}

} // namespace

Translation translateText(std::string_view text)
{
    Translation t;
    t.first.reserve(text.size() * 3);
    t.second.reserve(text.size() * 4);
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        appendHexValue(t.first, b);
        appendDec(t.second, b);
    }
    return t;
}

Translation translateDec(std::string_view dec)
{
    Translation t;
    forEachGroup(dec, [&t](std::string_view group) {
        const std::optional<std::int32_t> value = parseInteger(group);
        if (!value) {
            t.failed = true;
            t.error = "'";
            t.error += group;
            t.error += "' is not a valid integer value";
            return false;
        }
        appendHexValue(t.first, static_cast<std::uint32_t>(*value));
        appendChar(t.second, *value);
        return true;
    });
    return t;
}

Translation translateHex(std::string_view hex)
{
    Translation t;
    forEachGroup(hex, [&t](std::string_view group) {
        // A group has no value without a first character; the row leaves it out.
        if (group.empty())
            return true;
        const int value = HexPairValue(group);
        appendDec(t.first, value);
        appendChar(t.second, value);
        return true;
    });
    return t;
}

} // namespace drelmon
