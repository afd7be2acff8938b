#pragma once

// The exception of the TCP components and the texts of their socket errors: "Windows socket
// error: ..." is what the window's users know from the program. The components raise it only to
// a caller of theirs (activation, setting Host or Port); from the event loop they report the same
// error as a value (socketevents.h).

#include <stdexcept>
#include <string>

// "Windows socket error: <text> (<code>), on API '<api>'", or "Can't create new socket".
class ESocketError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    static ESocketError fromCode(int code, const char *api);
};

namespace drelmon {

// A look-up that finds no usable address, and an empty host text.
constexpr int HostNotFound = 11001;
constexpr int NoHost = 1110;
constexpr const char *LookupApi = "WSAASyncGetHostByName";

// The system's text for an error code.
std::string socketErrorText(int code);

// Host and Port of a component cannot change while it is active.
void refuseWhileActive(bool active);

// Raises ESocketError for code unless an error handler has set it to 0.
void raiseIfSet(int code, const char *api);

// The error pending on a socket descriptor (SO_ERROR), which reading also clears; 0 when none.
int pendingSocketError(int fd);

} // namespace drelmon
