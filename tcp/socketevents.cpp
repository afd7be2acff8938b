#include "socketevents.h"

#include "socketerror.h"

#include <exception>

namespace drelmon {

int raiseErrorEvent(const TSocketErrorEvent &handler, QObject *sender, TCustomWinSocket *socket,
                    TErrorEvent kind, int code, const std::function<void()> &end)
{
    std::exception_ptr raised;
    try {
        if (handler)
            handler(sender, socket, kind, code);
    } catch (...) {
        raised = std::current_exception();
    }
    if (end)
        end();
    if (raised)
        std::rethrow_exception(raised);
    return code;
}

void reportLeftSet(const TSocketFailureEvent &failure, QObject *sender, TErrorEvent kind, int code,
                   const char *api)
{
    if (code == 0)
        return;
    if (failure) {
        failure(sender, kind, code, api);
        return;
    }
    qWarning("%s", ESocketError::fromCode(code, api).what());
}

} // namespace drelmon
