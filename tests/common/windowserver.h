#pragma once

// The window as TCP server with test clients connected to it, and as TCP client of a server
// of the test's own.

#include "clientsocket.h"
#include "mainwindow.h"
#include "serversocket.h"

#include <QCheckBox>
#include <QHostAddress>
#include <QRadioButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <initializer_list>
#include <memory>
#include <vector>

namespace testpeers {

// Long enough for a loaded machine; every wait ends as soon as its condition holds.
constexpr int ServerWaitMs = 20000;

// Starts the window's server on a port the system picks and connects the clients to it one
// after the other, each counted by the window before the next. The checks fail the test;
// the caller returns when QTest::currentTestFailed().
inline void serveClientSockets(TForm1 &form, const std::vector<QTcpSocket *> &clients)
{
    form.Srb->click();
    form.Ported->setValue(0);
    form.ActiveCb->click();
    QVERIFY(form.ss->Active());
    for (std::size_t i = 0; i < clients.size(); ++i) {
        clients[i]->connectToHost(QHostAddress::LocalHost, form.ss->LocalPort());
        QVERIFY(clients[i]->waitForConnected(ServerWaitMs));
        QTRY_COMPARE_WITH_TIMEOUT(ConnectedClients, uint32_t(i + 1), ServerWaitMs);
    }
}

inline void serveClients(TForm1 &form, const std::vector<std::unique_ptr<QTcpSocket>> &clients)
{
    std::vector<QTcpSocket *> sockets;
    for (const auto &client : clients)
        sockets.push_back(client.get());
    serveClientSockets(form, sockets);
}

inline void serveClients(TForm1 &form, std::initializer_list<QTcpSocket *> clients)
{
    serveClientSockets(form, clients);
}

// Connects the window as TCP client to server, listening on a port the system picks, and
// returns the server's side of the connection. The checks fail the test; the caller returns
// when QTest::currentTestFailed().
inline QTcpSocket *connectToServer(TForm1 &form, QTcpServer &server)
{
    [&] {
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        form.Ported->setValue(server.serverPort());
        form.ActiveCb->click();
        QVERIFY(QTest::qWaitFor([&] { return form.cs->Active() && server.hasPendingConnections(); },
                                ServerWaitMs));
    }();
    return QTest::currentTestFailed() ? nullptr : server.nextPendingConnection();
}

} // namespace testpeers
