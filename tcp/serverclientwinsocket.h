#pragma once

// A connection accepted by a TServerSocket: a TCustomWinSocket that the server's list holds and
// passes to its client events. It adds nothing of its own; the type tells accepted connections
// from the client's own.

#include "winsocket.h"

class TServerClientWinSocket : public TCustomWinSocket
{
    Q_OBJECT
public:
    explicit TServerClientWinSocket(QObject *parent = nullptr) : TCustomWinSocket(parent) {}
};
