#pragma once

// The system's text for an error code, as both socket layers put it into their messages.

#include <cstring>
#include <string>

namespace drelmon {

// The system's description of an error code, or nothing when it has none. strerrordesc_np
// neither depends on the locale nor shares a buffer between threads, so any thread may ask.
inline std::string errorDescription(int code)
{
    const char *text = ::strerrordesc_np(code);
    return text ? std::string(text) : std::string();
}

} // namespace drelmon
