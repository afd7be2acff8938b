#pragma once

// The event types of the TCP components, and how they raise an error event.
//
// A component never shows anything and never lets an error cross the event loop: failures reach
// the owner as values. The Part's error events carry kind and code (by reference: a handler sets
// it to 0 to say it has dealt with it); what no handler cleared, and a failure that no error
// event carries, comes through the component's OnSocketError with kind, code and the failing
// call. Called from the event loop, a handler must not raise: the owner enters each through a
// guard of its own.

#include <QObject>
#include <QString>

#include <functional>

class TCustomWinSocket;

enum TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };

using TSocketNotifyEvent = std::function<void(QObject *Sender, TCustomWinSocket *Socket)>;
using TSocketErrorEvent = std::function<void(QObject *Sender, TCustomWinSocket *Socket,
                                             TErrorEvent ErrorEvent, int &ErrorCode)>;
// An error the component would raise as ESocketError from the event loop, where no caller is
// there to catch it: the code an error handler left set, or a connect call that failed at once.
// ESocketError::fromCode(ErrorCode, Api) is its message.
// A line for the Log about a connection's TLS: the session, a failed handshake, how it ended.
using TSocketTextEvent =
    std::function<void(QObject *Sender, TCustomWinSocket *Socket, const QString &Text)>;
using TSocketFailureEvent =
    std::function<void(QObject *Sender, TErrorEvent ErrorEvent, int ErrorCode, const char *Api)>;

namespace drelmon {

// Raises an error event the way both components do: the handler, then end (which closes the
// connection if the handler has not), even when the handler raised. Returns the code the handler
// left set (0: dealt with); an exception from the handler is raised again after end.
int raiseErrorEvent(const TSocketErrorEvent &handler, QObject *sender, TCustomWinSocket *socket,
                    TErrorEvent kind, int code, const std::function<void()> &end);

// Hands a code left set to OnSocketError (or, with none, to the warning log), from the event
// loop.
void reportLeftSet(const TSocketFailureEvent &failure, QObject *sender, TErrorEvent kind, int code,
                   const char *api);

} // namespace drelmon
