#include "socketerror.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>

namespace drelmon {
namespace {

// strerror_r comes in a GNU and a POSIX flavour; these pick the text from either.
[[maybe_unused]] const char *errorTextOf(int result, const char *buffer)
{
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char *errorTextOf(const char *result, const char *)
{
    return result;
}

} // namespace

std::string socketErrorText(int code)
{
    if (code == HostNotFound)
        return "Host not found";
    char buffer[256] = {};
    return errorTextOf(strerror_r(code, buffer, sizeof buffer), buffer);
}

void refuseWhileActive(bool active)
{
    if (active)
        throw ESocketError("Can't change value while socket is active");
}

void raiseIfSet(int code, const char *api)
{
    if (code != 0)
        throw ESocketError::fromCode(code, api);
}

int pendingSocketError(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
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
