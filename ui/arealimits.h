#pragma once

// How much the output areas keep before their oldest whole entries are removed. The Content
// area counts the bytes it keeps (received bytes, and two per character of a literal line):
// 256 MiB are 16 M hex rows at about 16 bytes each.
namespace drelmon {
constexpr unsigned long long ContentMaxBytes = 256ULL * 1024 * 1024;
constexpr long long LogMaxLines = 100'000;
} // namespace drelmon
