#pragma once

// Figures of one benchmark executable: each is printed as one line together with the baseline
// measured in the same run and the ratio of the two, and appended as one JSON object per line
// to the file named by --json (scripts/bench joins them into one document).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <malloc.h>

namespace bench {

struct Options
{
    bool quick = false;
    std::string jsonPath;          // empty: print only
    std::vector<std::string> rest; // arguments of the executable's own
};

inline Options parseOptions(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            o.quick = true;
        else if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc)
            o.jsonPath = argv[++i];
        else
            o.rest.emplace_back(argv[i]);
    }
    return o;
}

inline double nowSeconds()
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The q-quantile (0..1) by nearest rank.
inline double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto rank = std::size_t(std::ceil(q * double(v.size())));
    return v[std::min(v.size() - 1, rank > 0 ? rank - 1 : 0)];
}

inline std::string jsonString(const std::string &s)
{
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

inline std::string jsonNumber(double v)
{
    if (!std::isfinite(v))
        return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

class Report
{
public:
    Report(std::string group, const Options &options)
        : m_group(std::move(group)), m_options(options)
    {}

    // One figure and the baseline it is held against. ratio is value / baselineValue;
    // baselineValue 0 means the figure has no baseline of its own (ratio left out).
    void figure(const std::string &name, double value, const std::string &unit,
                const std::string &baselineName, double baselineValue, const std::string &note = {})
    {
        const double ratio = baselineValue != 0 ? value / baselineValue : NAN;
        char line[512];
        if (baselineValue != 0) {
            std::snprintf(line, sizeof line,
                          "%-9s %-44s %12.4g %-9s | baseline %-40s %12.4g | ratio %6.3f",
                          m_group.c_str(), name.c_str(), value, unit.c_str(), baselineName.c_str(),
                          baselineValue, ratio);
        } else {
            std::snprintf(line, sizeof line, "%-9s %-44s %12.4g %-9s | %s", m_group.c_str(),
                          name.c_str(), value, unit.c_str(), baselineName.c_str());
        }
        std::printf("%s%s%s\n", line, note.empty() ? "" : "  ; ", note.c_str());
        std::fflush(stdout);

        if (m_options.jsonPath.empty())
            return;
        std::string obj = "{\"group\":" + jsonString(m_group) + ",\"figure\":" + jsonString(name) +
                          ",\"value\":" + jsonNumber(value) + ",\"unit\":" + jsonString(unit) +
                          ",\"baseline\":" + jsonString(baselineName) + ",\"baseline_value\":" +
                          (baselineValue != 0 ? jsonNumber(baselineValue) : "null") +
                          ",\"ratio\":" + jsonNumber(ratio) +
                          ",\"quick\":" + (m_options.quick ? "true" : "false");
        if (!note.empty())
            obj += ",\"note\":" + jsonString(note);
        obj += "}\n";
        if (FILE *f = std::fopen(m_options.jsonPath.c_str(), "a")) {
            std::fputs(obj.c_str(), f);
            std::fclose(f);
        }
    }

    // A statement about the run (display used, goal verdicts); printed and kept as a note.
    void note(const std::string &text)
    {
        std::printf("%-9s %s\n", m_group.c_str(), text.c_str());
        std::fflush(stdout);
        if (m_options.jsonPath.empty())
            return;
        if (FILE *f = std::fopen(m_options.jsonPath.c_str(), "a")) {
            const std::string obj =
                "{\"group\":" + jsonString(m_group) + ",\"note\":" + jsonString(text) + "}\n";
            std::fputs(obj.c_str(), f);
            std::fclose(f);
        }
    }

private:
    std::string m_group;
    Options m_options;
};

// n reproducible pseudo-random bytes (xorshift32 from seed), every byte value included.
inline std::string randomBytes(std::size_t n, std::uint32_t seed)
{
    std::string s(n, '\0');
    std::uint32_t x = seed;
    for (auto &c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// The median time of fn in ms over runs calls, after one untimed call that warms the caches.
inline double msOf(int runs, const std::function<void()> &fn)
{
    std::vector<double> t;
    fn();
    for (int i = 0; i < runs; ++i) {
        const double t0 = nowSeconds();
        fn();
        t.push_back((nowSeconds() - t0) * 1000);
    }
    return median(t);
}

// The baseline of a search: how often memmem() finds needle in the n bytes at p, overlapping
// matches included; at most 1 with firstOnly.
inline std::size_t memmemCount(const char *p, std::size_t n, const std::string &needle,
                               bool firstOnly)
{
    std::size_t count = 0;
    const char *end = p + n;
    while (const void *hit = memmem(p, std::size_t(end - p), needle.data(), needle.size())) {
        ++count;
        if (firstOnly)
            break;
        p = static_cast<const char *>(hit) + 1;
    }
    return count;
}

// n bytes of words with a space after each, picked by a reproducible xorshift32 (seed 7).
template <std::size_t N> std::string wordText(std::size_t n, const char *const (&words)[N])
{
    std::string s;
    s.reserve(n + 32);
    std::uint32_t x = 7;
    while (s.size() < n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s += words[x % N];
        s += ' ';
    }
    s.resize(n);
    return s;
}

// A figure or verdict text: f with up to five numbers.
inline std::string fmt(const char *f, double a = 0, double b = 0, double c = 0, double d = 0,
                       double e = 0)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a, b, c, d, e);
    return buf;
}

// Process memory: a field of /proc/self/status in KiB (VmRSS, VmHWM).
inline double statusKiB(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::stod(line.substr(prefix.size()));
    }
    return 0;
}

// Starts a new peak: VmHWM falls back to the current RSS.
inline void resetPeakRss()
{
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace bench
