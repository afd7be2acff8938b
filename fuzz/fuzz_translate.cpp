/*
 * Feeds the same input to the text, decimal and hex translations and checks each result's form and
 * values. Outputs are also passed back through the other translations, so the three must agree
 * with one another. The list outputs share one format, a space after every value, which
 * spaceSeparated verifies while splitting.
 */
#include "fuzzcheck.h"
#include "hexinput.h"
#include "translator.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace drelmon;

namespace {

std::vector<std::string_view> spaceSeparated(std::string_view s)
{
    std::vector<std::string_view> values;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == ' ') {
            values.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    // Every value written is followed by its space, so nothing may be left after the last.
    FUZZ_CHECK(start == s.size());
    return values;
}

// Accepts one to eight upper-case digits without leading zeros, so zero is just "0".
bool allUpperHex(std::string_view v)
{
    if (v.empty() || v.size() > 8 || (v.size() > 1 && v[0] == '0'))
        return false;
    for (const char c : v) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// Translating text cannot fail, and each byte gives one value in both lists.
void checkTextRow(std::string_view text)
{
    const Translation t = translateText(text);
    FUZZ_CHECK(!t.failed);
    const auto hex = spaceSeparated(t.first);
    const auto dec = spaceSeparated(t.second);
    FUZZ_CHECK(hex.size() == text.size() && dec.size() == text.size());
    bool allTwoDigits = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        FUZZ_CHECK(allUpperHex(hex[i]));
        const auto b = static_cast<unsigned char>(text[i]);
        FUZZ_CHECK(dec[i] == std::to_string(b));
        // Bytes below 16 are written as one digit, which HexPairValue takes as the high one: 10 is
        // written "A" and would read back as 160.
        allTwoDigits = allTwoDigits && b >= 16;
    }

    // Values of 16 and more are two hex digits, which the Hex row reads back unchanged.
    if (allTwoDigits) {
        const Translation back = translateHex(t.first);
        FUZZ_CHECK(!back.failed && back.first == t.second);
        for (std::size_t i = 0; i < text.size(); ++i)
            FUZZ_CHECK(HexPairValue(hex[i]) == static_cast<unsigned char>(text[i]));
    }

    // The decimal output is valid Dec row input and gives the same hex.
    if (!text.empty()) {
        const Translation fromDec = translateDec(t.second);
        FUZZ_CHECK(!fromDec.failed);
        FUZZ_CHECK(fromDec.first == t.first);
    }
}

void checkDecRow(std::string_view dec)
{
    const Translation t = translateDec(dec);
    const auto hex = spaceSeparated(t.first);
    for (std::string_view v : hex)
        FUZZ_CHECK(allUpperHex(v));
    // A value may add no character to the second output, so only an upper bound holds here. These
    // checks apply to failed translations too.
    FUZZ_CHECK(t.second.size() <= hex.size());
    if (t.failed) {
        const std::string suffix = "' is not a valid integer value";
        // The minimum length also keeps the subtraction for group below from wrapping.
        FUZZ_CHECK(t.error.size() >= suffix.size() + 1 && t.error[0] == '\'');
        FUZZ_CHECK(t.error.compare(t.error.size() - suffix.size(), suffix.size(), suffix) == 0);
        // Takes what stands between the quotes, the suffix starting with the closing one: "'12z'
        // is not a valid integer value" leaves 12z.
        const std::string group = t.error.substr(1, t.error.size() - suffix.size() - 1);
        FUZZ_CHECK(group.find(' ') == std::string::npos);
    } else {
        FUZZ_CHECK(t.error.empty());
    }

    // What was written in hex reads back through the "$" prefix as the same values.
    if (!hex.empty()) {
        // Values 31 and 10 become "$1F $A ".
        std::string again;
        for (std::string_view v : hex) {
            again += '$';
            again += v;
            again += ' ';
        }
        const Translation back = translateDec(again);
        FUZZ_CHECK(!back.failed && back.first == t.first && back.second == t.second);
    }
}

void checkHexRow(std::string_view hexText)
{
    const Translation t = translateHex(hexText);
    FUZZ_CHECK(!t.failed);
    std::vector<std::string_view> groups;
    std::size_t start = 0;
    // Runs one step past the end to close a group with no space after it; repeated spaces form no
    // groups.
    for (std::size_t i = 0; i <= hexText.size(); ++i) {
        if (i == hexText.size() || hexText[i] == ' ') {
            if (i > start)
                groups.push_back(hexText.substr(start, i - start));
            start = i + 1;
        }
    }
    const auto dec = spaceSeparated(t.first);
    FUZZ_CHECK(dec.size() == groups.size());
    // Values from 0 to 255 never give a zero character, so every group shows one.
    FUZZ_CHECK(t.second.size() == groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const int v = HexPairValue(groups[i]);
        FUZZ_CHECK(dec[i] == std::to_string(v));
        // The dot stands for values up to 31; 32 is shown as a space.
        FUZZ_CHECK(t.second[i] == (v < 32 ? '.' : static_cast<char>(v)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    checkTextRow(input);
    checkDecRow(input);
    checkHexRow(input);
    return 0;
}
