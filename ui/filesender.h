#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <vector>

class QProgressDialog;
class QWidget;
class TCustomWinSocket;

// Sends one file's bytes, exactly, as a single payload: to TCP connections, each fed a piece at
// a time as its send queue drains, or as UDP datagrams with a pause after each. The file is read
// in pieces and never held whole; the work runs in short steps between events, and a send that
// takes longer than a moment shows its progress in a box with Cancel.
class FileSender : public QObject
{
    Q_OBJECT
public:
    // Sends one datagram of at most DatagramBytes; raises on failure.
    using DatagramSend = std::function<void(const char *data, int size)>;

    static constexpr qint64 DatagramBytes = 8100;
    static constexpr int DatagramPauseMs = 10;
    // A read of the file; also what is handed to the connections at a time.
    static constexpr qint64 PieceBytes = 1024 * 1024;
    // A connection is given more once less than this waits in its send queue.
    static constexpr qint64 QueueLowWater = 2 * 1024 * 1024;
    // How long a send may run before its progress is shown.
    static constexpr int ProgressAfterMs = 500;

    explicit FileSender(QWidget *window);
    ~FileSender() override;

    // Opens path; false (and the reason in errorText) when it cannot be read.
    bool open(const QString &path);
    QString errorText() const { return m_error; }
    QString fileName() const;
    qint64 size() const { return m_size; }

    // Starts sending the open file to every connection in targets, or by datagrams.
    void startTcp(const std::vector<TCustomWinSocket *> &targets);
    void startUdp(DatagramSend send);

    bool isBusy() const { return m_busy; }
    qint64 sentBytes() const { return m_sent; }
    void cancel();

signals:
    // The send has ended: all of it handed over, cancelled, or failed.
    void finished();

private:
    struct Target
    {
        QPointer<TCustomWinSocket> socket;
        quint64 generation = 0;
    };

    void tcpStep();
    void udpStep();
    // Reads the next piece of at most n bytes; false at the end or on failure.
    bool readPiece(qint64 n, QByteArray &piece);
    void fail(const QString &reason);
    void end();
    void showProgress();

    QWidget *m_window;
    QFile m_file;
    QString m_error;
    qint64 m_size = 0;
    qint64 m_sent = 0;
    std::vector<Target> m_targets;
    DatagramSend m_sendDatagram;
    QTimer m_timer;
    bool m_busy = false;
    QElapsedTimer m_clock;
    QPointer<QProgressDialog> m_progress;
};
