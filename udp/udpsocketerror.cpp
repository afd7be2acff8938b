#include "udpsocketerror.h"

#include "errortext.h"

#include <cerrno>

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
