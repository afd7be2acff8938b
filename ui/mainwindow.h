#pragma once

// The program's one window, TForm1: its controls under their objectNames, public so that tests
// and automation can drive them, and the handlers the controls and the connections call. It
// owns the session (the client, the server and the UDP endpoint, and where Send goes) and shows
// what happens: received bytes in the Content area, connection events in the Log, failures as
// dialogs. The controls are built in setupui.cpp; sending, the Log's tools, TLS and the work
// bench have files of their own.
//
// GUI thread only.

#include "contentstore.h"
#include "session.h"
#include "socketcomponents.h"
#include "udptransfer.h"

#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class FileSender;
class InputHistory;
class QAction;
class QButtonGroup;
class SendPreviewer;
class TlsOptionsDialog;
class WorkbenchPanel;
class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QRadioButton;
class QSpinBox;
class QTextDocument;
class QToolButton;
class ContentView;
class OutputMemo;
namespace drelmon {
class SaveJob;
struct Translation;
} // namespace drelmon

class TForm1 : public QWidget
{
    Q_OBJECT
public:
    using EndpointFactory = std::function<std::unique_ptr<TUDP>()>;

    // makeEndpoint creates the UDP endpoint in FormCreate (tests pass one that fails).
    explicit TForm1(EndpointFactory makeEndpoint = {}, QWidget *parent = nullptr);
    ~TForm1() override;

    // Controls, named as the window's objectNames.
    QGroupBox *GroupBox1;
    QLabel *Label6, *Label7, *Hex;
    QLineEdit *TextTrEd, *DecTrEd, *HexTrEd;
    QToolButton *SpeedButton4, *SpeedButton5, *SpeedButton6;

    QLabel *Label1, *Label2;
    QLineEdit *Iped;
    QSpinBox *Ported;
    QRadioButton *Srb, *Crb;
    QCheckBox *ActiveCb;
    QCheckBox *TlsCb;              // beside Active: TCP over TLS, off at start
    QToolButton *TlsOptionsButton; // "TLS options…"
    TlsOptionsDialog *TlsOptions;  // opened by the button, not modal

    QLabel *Label3, *Label5;
    QCheckBox *CheckBox4;
    QWidget *Panel2;
    QRadioButton *Rtextrb, *Rhexrb;
    QToolButton *SpeedButton2;
    QWidget *Panel3;
    QRadioButton *rbUDP, *rbTCP;

    ContentView *Memo1;
    QLabel *Label4;
    QToolButton *SpeedButton3;
    OutputMemo *Memo2;
    QFrame *Bevel1;

    QPlainTextEdit *Memo3;
    QLabel *SendPreview;                             // under the input box, hidden at start
    QAction *SendFileAction, *ShowSendPreviewAction; // the input box's context menu
    QAction *SaveMessageAction = nullptr;            // the same menu: to the work bench
    QWidget *Panel1;
    QRadioButton *WTextRb, *WHexRb;
    QLabel *Label8;
    QCheckBox *CheckBox1, *CheckBox2, *CheckBox3;
    QToolButton *SpeedButton1;

    QLineEdit *Edit1;          // never shown
    QToolButton *SpeedButton8; // never shown: "MIME Encode"

    // The session's, which owns them.
    TClientSocket *cs;
    TServerSocket *ss;

    TUDP *endpoint() const { return m_session->udp(); }
    // The connections and where sends go.
    drelmon::Session *session() const { return m_session; }
    SendPreviewer *sendPreviewer() const { return m_previewer; }
    FileSender *fileSender() const { return m_fileSender; }
    // Saved messages, repeats and automatic replies; hidden at start (windowworkbench.cpp).
    WorkbenchPanel *workbench() const { return m_workbench; }
    // The input box's text exactly as typed, its line breaks as line feeds.
    QString inputText() const;

    // Value of the port field: its text as a whole number from 0 to 65535, 0 when it holds none.
    int32_t portValue() const;

    // Handlers.
    void FormCreate();
    void FormDestroy();
    void ActiveCbClick(QObject *Sender);
    void rbUDPClick(QObject *Sender);
    void rbTCPClick(QObject *Sender);
    void WTextRbClick(QObject *Sender);
    void WHexRbClick(QObject *Sender);
    void RhexrbClick(QObject *Sender);
    void SpeedButton1Click(QObject *Sender);
    void SpeedButton2Click(QObject *Sender);
    void SpeedButton3Click(QObject *Sender);
    void SpeedButton4Click(QObject *Sender);
    void SpeedButton5Click(QObject *Sender);
    void SpeedButton6Click(QObject *Sender);
    void SpeedButton8Click(QObject *Sender);
    // Returns true when the key was taken (a key yielding a line feed sends).
    bool Memo3KeyPress(QObject *Sender, int &Key);
    // "Send file…": asks for a file, then sends it as SendFile does.
    void SendFileClick();
    // Sends the file's bytes, exactly, by the route Send takes.
    void SendFile(const QString &path);

    void csConnect(QObject *Sender, TCustomWinSocket *Socket);
    void csDisconnect(QObject *Sender, TCustomWinSocket *Socket);
    void csRead(QObject *Sender, TCustomWinSocket *Socket);
    void csError(QObject *Sender, TCustomWinSocket *Socket, TErrorEvent ErrorEvent, int &ErrorCode);
    void ssListen(QObject *Sender, TCustomWinSocket *Socket);
    void ssClientConnect(QObject *Sender, TCustomWinSocket *Socket);
    void ssClientDisconnect(QObject *Sender, TCustomWinSocket *Socket);
    void ssClientRead(QObject *Sender, TCustomWinSocket *Socket);
    void ssClientError(QObject *Sender, TCustomWinSocket *Socket, TErrorEvent ErrorEvent,
                       int &ErrorCode);
    void udpReceive(const drelmon::PeerAddress &From, const char *Buf, int32_t Len,
                    TArrivalTime Arrived);
    void udpStopListen(TUdpListener *Sender, TSocket Socket);
    void udpError(const std::string &Msg);
    // "Save Log…" of the Log's context menu: the Log as shown, as UTF-8.
    void SaveLogClick();

    // The TCP read step.
    void read(TCustomWinSocket *Socket);
    // Appends a received block to the Content area in the current read mode.
    // origin: when and from whom the bytes came (none for bytes given by a benchmark).
    void RenderReceived(const char *data, int count, drelmon::ContentOrigin origin = {});
    // The origin of a row the window shows for what it sends.
    drelmon::ContentOrigin sentNow();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Builds, lays out and names the controls (setupui.cpp).
    void setupUi();
    // Keeps the whole window on the available area of its screen (setupui.cpp).
    void keepOnScreen();
    void describeForAssistiveTechnology();
    void wireEvents();
    void wireSocketEvents();
    void translate(QLineEdit *from, drelmon::Translation (*convert)(std::string_view),
                   QLineEdit *first, QLineEdit *second);
    // The Log's context menu items beyond the text box's own (logtools.cpp).
    void setupLogTools();
    // peer: "address:port" of the connection the line is about, empty for none; detail: what
    // the Log's details show under the line.
    void logLine(const QString &line, const QString &peer = QString(),
                 const QString &detail = QString());
    QString connectionLine(const char *prefix, TCustomWinSocket *Socket) const;
    // A connection's remote end as every peer is written ("a.b.c.d:port", "[v6]:port"); for
    // an attempt of the client that has none yet, the host and port it was made to.
    QString peerOf(TCustomWinSocket *Socket) const;
    // The origin of the bytes a read step takes from a connection.
    drelmon::ContentOrigin streamOrigin(TCustomWinSocket *Socket);
    // The input box's history, preview and context menu (sending.cpp).
    void setupSendingAids();
    // Shows what went wrong with a send the user started.
    static void showSendFailure(const drelmon::SendOutcome &outcome);
    // The origin of an echo: "sent", or "not sent" when nothing goes out.
    drelmon::ContentOrigin echoOrigin(bool goesOut);
    // Empties the input box by giving it a new document; returns the one that held the text.
    std::unique_ptr<QTextDocument> takeInput();
    void showInputMenu(const QPoint &position);
    void setupWorkbench();
    // Raises when the UDP endpoint could not be created at start.
    void requireEndpoint() const;
    // The TLS box, its options and what an activation with TLS on sets up (tlscontrols.cpp).
    void setupTls();
    void wireTls();
    // Gives the client (or the server) its TLS context, or none with the box off; false, with
    // the reason in the Log and Active unchecked, when the context cannot be made.
    bool prepareTls(bool client);
    void logTlsSession(TCustomWinSocket *Socket);
    void logListeningCertificate();

    EndpointFactory m_makeEndpoint;
    drelmon::Session *m_session;
    // Bytes one hex-mode read step takes from a connection.
    static constexpr int HexReadStep = 8192;
    // A text read step's room: as much as the connection reads ahead.
    static constexpr int TextReadStep = int(TCustomWinSocket::ReadBufferSize);
    // The peer of the last read step and its text.
    drelmon::PeerAddress m_readPeer;
    std::string m_readPeerText;
    bool m_placed = false;
    std::unique_ptr<InputHistory> m_history;
    SendPreviewer *m_previewer = nullptr;
    FileSender *m_fileSender = nullptr;
    drelmon::SaveJob *m_logSave = nullptr;
    QAction *m_saveLogAction = nullptr;
    QStringList m_listenLines; // the server's certificate, for the Log once it listens
    WorkbenchPanel *m_workbench = nullptr;
};
