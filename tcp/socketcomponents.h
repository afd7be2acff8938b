#pragma once

// The TCP components the window uses: the client, the server and their connection objects.
//
// Every event runs on the GUI thread, one at a time. The components show nothing: failures are
// events and values (socketevents.h), and the owner decides what the user sees. The read notice
// is raised again, through the event loop, while unread bytes remain.

#include "clientsocket.h"
#include "serversocket.h"
#include "serverclientwinsocket.h"
#include "socketerror.h"
#include "socketevents.h"
#include "winsocket.h"
