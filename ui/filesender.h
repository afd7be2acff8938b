#pragma once

// Sends one file's bytes, exactly, as a single payload by a route of the session: to TCP
// connections, each fed a piece at a time as its send queue drains, or as paced UDP datagrams.
// The file is read in pieces as they go out and never held whole; the session sends between
// events, and a send that takes longer than a moment shows its progress in a box with Cancel.
// A file that cannot be read is told in the plain message box, a failing send in the default
// error dialog, both after finished().
//
// GUI thread only. The sender owns the open file until it hands it to the session, which then
// reads it; the window and the session outlive the sender.

#include "route.h"
#include "sendoutcome.h"
#include "tcpfeeder.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QFile;
class QProgressDialog;
class QWidget;
namespace drelmon {
class Session;
}

class FileSender : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 PieceBytes = drelmon::TcpFeeder::PieceBytes;
    static constexpr qint64 QueueLowWater = drelmon::TcpFeeder::QueueLowWater;
    // How long a send may run before its progress is shown.
    static constexpr int ProgressAfterMs = 500;

    FileSender(QWidget *window, drelmon::Session *session);
    // A file still going out stops; nothing is reported.
    ~FileSender() override;

    // Opens path; false (and the reason in errorText) when it cannot be read.
    bool open(const QString &path);
    // Forgets a file opened but not sent.
    void close();
    QString errorText() const { return m_error; }
    QString fileName() const { return m_name; }
    qint64 size() const { return m_size; }

    // Starts sending the open file by route.
    void start(const drelmon::Route &route);

    bool isBusy() const { return m_busy; }
    qint64 sentBytes() const { return m_sent; }
    void cancel();

signals:
    // The send has ended: all of it sent, cancelled, or failed.
    void finished(const drelmon::SendOutcome &outcome);

private:
    void end(const drelmon::SendOutcome &outcome);
    void showProgress();

    QWidget *m_window;
    drelmon::Session *m_session;
    std::unique_ptr<QFile> m_file; // opened, not yet handed to the session
    QString m_name;
    QString m_error;
    qint64 m_size = 0;
    qint64 m_sent = 0;
    bool m_busy = false;
    quint64 m_id = 0; // the session's send, once known
    QElapsedTimer m_clock;
    QPointer<QProgressDialog> m_progress;
};
