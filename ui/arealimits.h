#pragma once

// How much the output areas keep before their oldest whole entries are removed. The Content
// area counts everything it holds for an entry (its bytes, its record, its row table; see
// content/contentstore.h): 256 MiB are 16 M hex rows of 8 KiB reads at about 16 bytes each.
namespace drelmon {
constexpr unsigned long long ContentMaxBytes = 256ULL * 1024 * 1024;
constexpr long long LogMaxLines = 100'000;
} // namespace drelmon
