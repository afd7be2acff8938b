#pragma once

// The free routines that every socket owner of the UDP layer uses: the socket library's start
// and the text of the calling thread's last socket error. All run on any thread.

#include <string>

// Nothing to start on POSIX sockets; every socket owner still calls it first, so that a platform
// whose socket library does need starting has one place for it.
void SocketStartup();

// strerror(errno) of the calling thread, then " (", the code, ")".
std::string SocketErrorText();

namespace drelmon {

// The same text for a given error code.
std::string socketErrorTextFor(int code);

// Raises std::runtime_error with prefix followed by SocketErrorText().
[[noreturn]] void raiseWithSocketError(const char *prefix);

} // namespace drelmon
