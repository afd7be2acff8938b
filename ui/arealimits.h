#pragma once

// How much the output areas keep before their oldest whole lines are removed. At about 290
// bytes per hex line, the Content area's limit keeps a sustained flood under about 300 MB.
namespace limits {
constexpr long long ContentMaxLines = 1'000'000;
constexpr long long ContentMaxChars = 128LL * 1024 * 1024;
constexpr long long LogMaxLines = 100'000;
} // namespace limits
