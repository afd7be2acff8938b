#pragma once

// The texts of OpenSSL's failures, as the Log shows them: the reason of the first error on
// the thread's error queue ("wrong version number", "no such file"), which is then emptied so
// that the next call starts clean.

#include <string>

namespace drelmon::tls {

// The reason of the oldest queued error, or fallback when the queue is empty. Empties the queue.
std::string takeSslError(const std::string &fallback = "unknown error");

// Empties the thread's error queue, before a call whose failure is to be told apart.
void clearSslErrors();

} // namespace drelmon::tls
