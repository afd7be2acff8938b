#pragma once

// Shares the GUI thread between TLS handshakes and everything else. A server handshake costs
// a few milliseconds of key exchange and signing (more with the larger curves a system policy
// may prefer), so a burst of clients handshaking at once would stall the window for as long
// as all of them take. Within any slice of time, handshake steps may use only a share of it;
// a step that finds the share used waits for the next slice, its bytes left in the kernel.
// Main thread only.

#include <chrono>

namespace drelmon {

class HandshakeBudget
{
public:
    static constexpr std::chrono::microseconds Slice{8000};
    static constexpr std::chrono::microseconds Share{4000};

    // How long a step must wait before it may run; zero: it may run now.
    static std::chrono::microseconds wait();
    // Counts the time a step took against the current slice.
    static void spend(std::chrono::steady_clock::duration took);
};

} // namespace drelmon
