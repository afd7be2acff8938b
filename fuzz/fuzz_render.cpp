#include "fuzzcheck.h"
#include "render.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace drelmon;

namespace {

// Lower case gives -1 too, so the checks also require upper-case output.
int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void checkHexLines(std::string_view block)
{
    const std::size_t n = block.size();
    const auto lines = renderEntries(block, ReadMode::Hex, false);
    FUZZ_CHECK(lines.size() == hexLineCount(n));
    FUZZ_CHECK(lines.size() == (n + 15) / 16);
    FUZZ_CHECK(renderEntries(block, ReadMode::Hex, true) == lines);

    for (std::size_t l = 0; l < lines.size(); ++l) {
        const std::string &line = lines[l];
        const std::size_t first = l * 16;
        const std::size_t count = n - first < 16 ? n - first : 16;
        // A short last line is not padded after its characters: for 20 bytes, the second line has
        // 49 + 4 = 53.
        FUZZ_CHECK(line.size() == (count == 16 ? 65u : 49u + count));
        // Separator: the last group's space and one more, so characters start at the 50th.
        FUZZ_CHECK(line[47] == ' ' && line[48] == ' ');
        for (std::size_t i = 0; i < 16; ++i) {
            const char *group = line.data() + 3 * i;
            FUZZ_CHECK(group[2] == ' ');
            if (i >= count) {
                // Missing bytes leave blank groups, which keeps the character column in place.
                FUZZ_CHECK(group[0] == ' ' && group[1] == ' ');
                continue;
            }
            const int high = hexDigitValue(group[0]);
            const int low = hexDigitValue(group[1]);
            FUZZ_CHECK(high >= 0 && low >= 0);
            const auto b = static_cast<unsigned char>(block[first + i]);
            FUZZ_CHECK(high * 16 + low == b);
            const char shown = line[49 + i];
            // Only bytes below 0x20 become dots; 0x7F and above pass unchanged.
            FUZZ_CHECK(shown == (b < 0x20 ? '.' : static_cast<char>(b)));
        }
    }

    // Starting with text already in dump shows that the call appends and leaves earlier content
    // alone.
    std::string dump = "x\n";
    appendHexDump(block, dump);
    FUZZ_CHECK(dump.size() == 2 + hexDumpSize(n));
    std::string joined = "x\n";
    for (const std::string &line : lines) {
        joined += line;
        joined += '\n';
    }
    FUZZ_CHECK(dump == joined);
}

void checkText(std::string_view block)
{
    const auto plain = renderEntries(block, ReadMode::Text, false);
    FUZZ_CHECK(plain.size() == 1 && plain[0] == block);
    const auto bracketed = renderEntries(block, ReadMode::Text, true);
    FUZZ_CHECK(bracketed.size() == 1);
    FUZZ_CHECK(bracketed[0] == "[" + std::string(block) + "]");
}

// The walk over all rows agrees with the search from each row's start, also where the walk
// skips ahead (as the store does when it cuts a long row): a byte of the input says how far.
void checkLineBreaks(std::string_view block)
{
    LineBreakFinder finder(block);
    std::size_t from = 0;
    for (std::size_t step = 0; from <= block.size(); ++step) {
        const LineBreak expected = findLineBreak(block, from);
        const LineBreak found = finder.next(from);
        FUZZ_CHECK(found.at == expected.at && found.length == expected.length);
        if (expected.length == 0)
            break;
        const unsigned skip = static_cast<unsigned char>(block[step % block.size()]) % 7 == 0
                                  ? static_cast<unsigned char>(block[step % block.size()])
                                  : 0;
        from = std::min(expected.at + expected.length + skip, block.size() + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view block(reinterpret_cast<const char *>(data), size);
    checkHexLines(block);
    checkText(block);
    checkLineBreaks(block);
    return 0;
}
