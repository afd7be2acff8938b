#include "udpsocketerror.h"

#include "errortext.h"

#include <cerrno>
#include <stdexcept>

void SocketStartup()
{
    // POSIX sockets need no library start-up: there is nothing that could fail.
}

std::string SocketErrorText()
{
    return drelmon::socketErrorTextFor(errno);
}

std::string drelmon::socketErrorTextFor(int code)
{
    std::string text = drelmon::errorDescription(code);
    text += " (";
    text += std::to_string(code);
    text += ")";
    return text;
}

void drelmon::raiseWithSocketError(const char *prefix)
{
    const std::string error = SocketErrorText();
    throw std::runtime_error(prefix + error);
}
