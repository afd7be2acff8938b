/*
 * Turns error codes into the wording and exceptions of the TCP components, keeping no state
 * between calls.
 */
#include "socketerror.h"

#include "errortext.h"

#include <cerrno>

#include <sys/socket.h>

namespace drelmon {

std::string socketErrorText(int code)
{
    // This code is not an errno value, so it gets its text before the system's descriptions are
    // consulted.
    if (code == HostNotFound)
        return "Host not found";
    const std::string text = errorDescription(code);
    return text.empty() ? "Unknown error " + std::to_string(code) : text;
}

void refuseWhileActive(bool active)
{
    if (active)
        throw ESocketError("Can't change value while socket is active");
}

void raiseIfSet(int code, const char *api)
{
    // raiseErrorEvent calls this last, after its end callback, so throwing here cannot skip
    // closing the connection.
    if (code != 0)
        throw ESocketError::fromCode(code, api);
}

int pendingSocketError(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    // A failed query yields its own errno, so onWritable never takes it for a successful connect.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

} // namespace drelmon

ESocketError ESocketError::fromCode(int code, const char *api)
{
    return ESocketError("Windows socket error: " + drelmon::socketErrorText(code) + " (" +
                        std::to_string(code) + "), on API '" + api + "'");
}
