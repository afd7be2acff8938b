#pragma once

// The TCP components the window uses: the client, the server and their connection objects.
//
// Every event runs on the GUI thread, one at a time; an exception escaping a handler that the
// event loop entered goes to the default error dialog. The read notice is raised again,
// through the event loop, while unread bytes remain.

#include "clientsocket.h"
#include "serversocket.h"
#include "socketerror.h"
#include "winsocket.h"
