// Find over a full Content store: 256 MiB received as 8 KiB read steps of one connection, the
// pattern planted once across the join of the last two read steps, so that the first match
// anywhere takes a scan of everything (the worst place it can be). Each search is timed beside
// memmem over the same bytes, held in one piece, in the same run: finding the first match,
// and counting every match.

#include "benchreport.h"
#include "bytesearch.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using bench::fmt;
using bench::memmemCount;
using bench::msOf;

namespace {

constexpr std::size_t StoreBytes = 256u << 20;
constexpr std::size_t ReadStep = 8192;
constexpr double GoalMs = 100;

volatile std::size_t g_sink; // keeps the optimiser from dropping the baseline's work

// Words of ASCII text with line breaks, as a protocol's text would come.
std::string textBytes(std::size_t n)
{
    static const char *const words[] = {"GET",    "/index.html", "HTTP/1.1", "Host:",     "example",
                                        "Accept", "text/plain",  "status",   "200",       "OK",
                                        "length", "connection",  "keep",     "alive\r\n", "value"};
    return bench::wordText(n, words);
}

struct Case
{
    const char *name;
    std::string typed; // what the user typed, code page 1251
    bool hex;
    bool matchCase;
    std::string planted; // the bytes planted, as they arrived
};

} // namespace

int main(int argc, char **argv)
{
    const bench::Options opt = bench::parseOptions(argc, argv);
    bench::Report rep("find", opt);
    const int runs = opt.quick ? 3 : 7;
    const std::size_t bytes = opt.quick ? StoreBytes / 4 : StoreBytes;
    rep.note(fmt("%.0f MiB in 8 KiB read steps of one connection", double(bytes >> 20)));

    const std::vector<Case> cases = {
        {"hex 4 bytes", "DE AD BE EF", true, false, "\xde\xad\xbe\xef"},
        {"text, any case", "Content-Length", false, false, "cONTENT-lENGTH"},
        {"text, match case", "Content-Length", false, true, "Content-Length"},
        {"Cyrillic text, any case", "\xef\xf0\xe8\xe2\xe5\xf2", false, false,
         "\xcf\xd0\xc8\xc2\xc5\xd2"},
    };
    std::vector<std::string> verdicts;
    for (const char *kind : {"random bytes", "ASCII text"}) {
        std::string data = std::strcmp(kind, "random bytes") == 0 ? bench::randomBytes(bytes, 11)
                                                                  : textBytes(bytes);
        drelmon::SegmentList source;
        for (std::size_t at = 0; at < data.size(); at += ReadStep)
            source.append({data.data() + at, std::min(ReadStep, data.size() - at), 1});
        for (const Case &c : cases) {
            // Planted across the join of the last two read steps; for the exact baseline the
            // bytes it looks for are the planted ones.
            const std::size_t at = data.size() - ReadStep - c.planted.size() / 2;
            data.replace(at, c.planted.size(), c.planted);
            const drelmon::BytePattern pattern =
                c.hex ? drelmon::hexPattern(c.typed) : drelmon::textPattern(c.typed, c.matchCase);
            drelmon::ByteFinder finder(pattern);
            std::uint64_t expectedCount = memmemCount(data.data(), data.size(), c.planted, false);
            bool right = true;
            const double firstMs = msOf(runs, [&] {
                finder.findNext(drelmon::BytePos{}, true);
                finder.run(source);
                right = right && finder.found();
            });
            const double countMs = msOf(runs, [&] {
                finder.countAll();
                finder.run(source);
                right = right && finder.count() >= expectedCount;
            });
            const double memmemFirst = msOf(
                runs, [&] { g_sink = memmemCount(data.data(), data.size(), c.planted, true); });
            const double memmemAll = msOf(
                runs, [&] { g_sink = memmemCount(data.data(), data.size(), c.planted, false); });
            const std::string label = std::string(c.name) + ", " + kind;
            rep.figure("first match: " + label, firstMs, "ms", "memmem first match", memmemFirst);
            rep.figure("count: " + label, countMs, "ms", "memmem count", memmemAll,
                       right ? std::string() : std::string("WRONG RESULT"));
            const bool held = right && firstMs <= GoalMs && countMs <= GoalMs;
            verdicts.push_back(
                std::string(held ? "goal held:   " : "goal MISSED: ") + "find " + label +
                fmt(": first match %.1f ms, count %.1f ms (<= 100 ms each)", firstMs, countMs));
            data.replace(at, c.planted.size(), std::string(c.planted.size(), '.'));
        }
    }
    if (opt.quick)
        rep.note("quick run: a quarter of the store; the goal is for 256 MiB");
    for (const std::string &v : verdicts)
        rep.note(v);
    return 0;
}
