#include "mainwindow.h"

#include "codepage.h"
#include "contentview.h"
#include "dialogs.h"
#include "filesender.h"
#include "hosttext.h"
#include "inputhistory.h"
#include "outputmemo.h"
#include "translator.h"
#include "workbenchpanel.h"

#include <QCheckBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>

// The window's handlers: start and end, the small controls, the translator, switching
// connections on and off, and what the network reports. The controls are built in setupui.cpp,
// sending is in sending.cpp.

TForm1::TForm1(EndpointFactory makeEndpoint, QWidget *parent)
    : QWidget(parent), m_makeEndpoint(std::move(makeEndpoint)),
      m_session(new drelmon::Session(this))
{
    if (!m_makeEndpoint)
        m_makeEndpoint = [] { return std::make_unique<TUDP>(); };
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Drelmon"));
    setupUi();
    setupLogTools();
    wireEvents();
    setupSendingAids();
    setupWorkbench();
    FormCreate();
}

TForm1::~TForm1()
{
    // A file still being sent stops before the endpoint and the connections go.
    delete m_fileSender;
    m_fileSender = nullptr;
    FormDestroy();
    // The components go before the controls, and without their handlers, so that nothing
    // they might still report reaches a half-destroyed window.
    cs->OnConnect = cs->OnDisconnect = cs->OnRead = nullptr;
    cs->OnError = nullptr;
    cs->OnSocketError = ss->OnSocketError = nullptr;
    ss->OnListen = ss->OnClientConnect = ss->OnClientDisconnect = ss->OnClientRead = nullptr;
    ss->OnClientError = nullptr;
    cs->OnTlsMessage = ss->OnTlsMessage = nullptr;
    cs->setUndeliveredHandler({});
    ss->setUndeliveredHandler({});
    ss->setAcceptPausedHandler({});
    delete m_session;
    m_session = nullptr;
    cs = nullptr;
    ss = nullptr;
}

void TForm1::wireEvents()
{
    // Every handler is entered through the guard: an exception escaping it goes to the
    // default error dialog and the program goes on.
    auto onClick = [this](QAbstractButton *button, void (TForm1::*handler)(QObject *)) {
        connect(button, &QAbstractButton::clicked, this,
                [this, button, handler] { drelmon::guarded([&] { (this->*handler)(button); }); });
    };
    // A check box's handler runs on every real change of state, from code too.
    connect(ActiveCb, &QCheckBox::toggled, this,
            [this] { drelmon::guarded([this] { ActiveCbClick(ActiveCb); }); });
    // A radio button's handler runs only when it becomes checked, after its partner was
    // unchecked.
    auto onChecked = [this](QRadioButton *button, void (TForm1::*handler)(QObject *)) {
        connect(button, &QRadioButton::toggled, this, [this, button, handler](bool checked) {
            if (checked)
                drelmon::guarded([&] { (this->*handler)(button); });
        });
    };
    using Handler = void (TForm1::*)(QObject *);
    const std::pair<QRadioButton *, Handler> radios[] = {
        {rbUDP, &TForm1::rbUDPClick},     {rbTCP, &TForm1::rbTCPClick},
        {WTextRb, &TForm1::WTextRbClick}, {WHexRb, &TForm1::WHexRbClick},
        {Rtextrb, &TForm1::RhexrbClick},  {Rhexrb, &TForm1::RhexrbClick},
    };
    for (const auto &[button, handler] : radios)
        onChecked(button, handler);
    const std::pair<QToolButton *, Handler> buttons[] = {
        {SpeedButton1, &TForm1::SpeedButton1Click}, {SpeedButton2, &TForm1::SpeedButton2Click},
        {SpeedButton3, &TForm1::SpeedButton3Click}, {SpeedButton4, &TForm1::SpeedButton4Click},
        {SpeedButton5, &TForm1::SpeedButton5Click}, {SpeedButton6, &TForm1::SpeedButton6Click},
        {SpeedButton8, &TForm1::SpeedButton8Click},
    };
    for (const auto &[button, handler] : buttons)
        onClick(button, handler);
    // Enter (the main key or the keypad's) in a translator field translates that row, as its
    // button does.
    const std::pair<QLineEdit *, QToolButton *> rows[] = {
        {TextTrEd, SpeedButton4}, {DecTrEd, SpeedButton5}, {HexTrEd, SpeedButton6}};
    for (const auto &[field, button] : rows)
        connect(field, &QLineEdit::returnPressed, button, &QToolButton::click);

    wireSocketEvents();
    wireTls();
}

void TForm1::wireSocketEvents()
{
    // A socket event enters its handler through the guard for events: an exception escaping
    // the handler goes to the default error dialog once the event has returned.
    using Notify = void (TForm1::*)(QObject *, TCustomWinSocket *);
    using Error = void (TForm1::*)(QObject *, TCustomWinSocket *, TErrorEvent, int &);
    const auto notify = [this](Notify handler) -> TSocketNotifyEvent {
        return [this, handler](QObject *s, TCustomWinSocket *k) {
            drelmon::guardedEvent([&] { (this->*handler)(s, k); });
        };
    };
    const auto error = [this](Error handler) -> TSocketErrorEvent {
        return [this, handler](QObject *s, TCustomWinSocket *k, TErrorEvent e, int &code) {
            drelmon::guardedEvent([&] { (this->*handler)(s, k, e, code); });
        };
    };
    cs->OnConnect = notify(&TForm1::csConnect);
    cs->OnDisconnect = notify(&TForm1::csDisconnect);
    cs->OnRead = notify(&TForm1::csRead);
    cs->OnError = error(&TForm1::csError);
    ss->OnListen = notify(&TForm1::ssListen);
    ss->OnClientConnect = notify(&TForm1::ssClientConnect);
    ss->OnClientDisconnect = notify(&TForm1::ssClientDisconnect);
    ss->OnClientRead = notify(&TForm1::ssClientRead);
    ss->OnClientError = error(&TForm1::ssClientError);
    // What the components would raise where nothing can catch it (a code an error handler left
    // set, a connect that failed at once) is the socket error message in the default error
    // dialog.
    const auto unhandled = [](QObject *, TErrorEvent, int code, const char *api) {
        drelmon::showErrorLater(drelmon::messageOf(ESocketError::fromCode(code, api)));
    };
    cs->OnSocketError = unhandled;
    ss->OnSocketError = unhandled;
    // A closed connection drains in the background; what its peer never took is not lost
    // without a word.
    const auto undelivered = [this](const QString &peer, qint64 bytes) {
        drelmon::guardedEvent(
            [&] { logLine(QStringLiteral("Not delivered to %1: %2 bytes").arg(peer).arg(bytes)); });
    };
    cs->setUndeliveredHandler(undelivered);
    ss->setUndeliveredHandler(undelivered);
    ss->setAcceptPausedHandler([this](int code, qint64 limit, int reserve) {
        drelmon::guardedEvent([&] {
            const QString cause =
                code != 0 ? QString::fromStdString(drelmon::socketErrorText(code))
                          : QStringLiteral("%1 of the limit of %2 open files are kept free for "
                                           "the program")
                                .arg(reserve)
                                .arg(limit);
            logLine(QStringLiteral("Accepting paused: %1; new clients wait until connections end")
                        .arg(cause));
        });
    });
}

// ---- Start and end ----

void TForm1::FormCreate()
{
    m_session->resetClientCount();
    try {
        m_session->setEndpoint(m_makeEndpoint());
    } catch (const std::exception &e) {
        m_session->setEndpoint(nullptr);
        drelmon::showError(drelmon::messageOf(e));
        return;
    }
    TUDP *udp = endpoint();
    if (!udp)
        return;
    // The UDP layer runs these from its hand-offs of received batches; a failing handler shows
    // its message like any other, and the rest of the batch still arrives.
    udp->OnReceive = [this](const drelmon::PeerAddress &from, const char *buf, int32_t len,
                            TArrivalTime arrived) {
        drelmon::guarded([&] { udpReceive(from, buf, len, arrived); });
    };
    udp->OnStop = [this](TUdpListener *sender, TSocket socket) {
        drelmon::guarded([&] { udpStopListen(sender, socket); });
    };
    udp->OnError = [this](const std::string &msg) { drelmon::guarded([&] { udpError(msg); }); };
}

void TForm1::FormDestroy()
{
    m_session->setEndpoint(nullptr);
}

int32_t TForm1::portValue() const
{
    // The field keeps its value in step with its text (portfield.h), so every reader, the
    // accessible value included, sees this one number.
    return Ported->value();
}

void TForm1::requireEndpoint() const
{
    if (!endpoint())
        throw std::runtime_error(drelmon::Session::UdpUnavailable);
}

// ---- Small handlers ----

void TForm1::SpeedButton2Click(QObject *)
{
    Memo1->clearLines();
}

void TForm1::SpeedButton3Click(QObject *)
{
    Memo2->clearLines();
}

void TForm1::WHexRbClick(QObject *)
{
    Label8->setEnabled(false);
    CheckBox1->setEnabled(false);
    CheckBox2->setEnabled(false);
    CheckBox1->setChecked(false);
    CheckBox2->setChecked(false);
}

void TForm1::WTextRbClick(QObject *)
{
    Label8->setEnabled(true);
    CheckBox1->setEnabled(true);
    CheckBox2->setEnabled(true);
}

void TForm1::RhexrbClick(QObject *)
{
    CheckBox4->setEnabled(Rtextrb->isChecked());
}

void TForm1::SpeedButton8Click(QObject *) {}

// ---- Translator ----

// Converts the byte list of one field and fills the other two; an empty field converts nothing.
void TForm1::translate(QLineEdit *from, drelmon::Translation (*convert)(std::string_view),
                       QLineEdit *first, QLineEdit *second)
{
    const std::string input = drelmon::toByteString(from->text());
    if (input.empty())
        return;
    const drelmon::Translation t = convert(input);
    first->setText(drelmon::fromByteString(t.first));
    second->setText(drelmon::fromByteString(t.second));
    if (t.failed)
        drelmon::showError(drelmon::fromByteString(t.error));
}

void TForm1::SpeedButton4Click(QObject *)
{
    translate(TextTrEd, drelmon::translateText, HexTrEd, DecTrEd);
}

void TForm1::SpeedButton5Click(QObject *)
{
    translate(DecTrEd, drelmon::translateDec, HexTrEd, TextTrEd);
}

void TForm1::SpeedButton6Click(QObject *)
{
    translate(HexTrEd, drelmon::translateHex, DecTrEd, TextTrEd);
}

// ---- Connection control ----

void TForm1::ActiveCbClick(QObject *)
{
    if (rbTCP->isChecked()) {
        // Closes a live connection (its disconnect handler unchecks the box, re-entering
        // here), or drops an attempt still under way: one the user gave up must not end, when
        // it fails later, whatever the user has started since.
        cs->Close();
        if (ss->Active())
            ss->setActive(false);
        if (!ActiveCb->isChecked())
            return;
        if (!prepareTls(Crb->isChecked()))
            return;
        if (Crb->isChecked()) {
            try {
                cs->setHost(Iped->text());
                cs->setPort(portValue());
                cs->setActive(true);
            } catch (const std::exception &e) {
                drelmon::showMessage(QStringLiteral("Ошибка подключения: ") +
                                     drelmon::messageOf(e));
            }
        } else {
            try {
                ss->setPort(portValue());
                ss->setActive(true);
            } catch (const std::exception &e) {
                drelmon::showMessage(QStringLiteral("Ошибка создания сервера: ") +
                                     drelmon::messageOf(e));
            }
        }
        return;
    }

    TUDP *udp = endpoint();
    if (!udp) {
        // Nothing can be listening; only a wish to listen needs telling.
        if (ActiveCb->isChecked())
            requireEndpoint();
        return;
    }
    udp->StopListen();
    if (ActiveCb->isChecked()) {
        udp->Port = portValue();
        udp->Listen();
    }
}

void TForm1::rbUDPClick(QObject *)
{
    cs->Close(); // also drops an attempt still under way
    if (ss->Active())
        ss->setActive(false);
    ActiveCb->setChecked(false);
}

void TForm1::rbTCPClick(QObject *)
{
    if (endpoint() && endpoint()->IsListening())
        endpoint()->StopListen();
}

// ---- Network events ----

void TForm1::logLine(const QString &line, const QString &peer, const QString &detail)
{
    Memo2->appendLine(line, peer, detail);
}

QString TForm1::peerOf(TCustomWinSocket *Socket) const
{
    if (Socket && !Socket->RemotePeer().isNull())
        return QString::fromStdString(Socket->RemotePeer().text());
    if (Socket && Socket == cs->Socket() && !cs->Host().isEmpty())
        return drelmon::HostText::attemptText(cs->Host(), quint16(cs->Port()));
    return QString();
}

QString TForm1::connectionLine(const char *prefix, TCustomWinSocket *Socket) const
{
    QString line = QString::fromUtf8(prefix);
    // The address is asked before the name, as a reader of the line expects them.
    line += Socket ? Socket->RemoteAddress() : QString();
    line += QStringLiteral(" (");
    line += Socket ? Socket->RemoteHost() : QString();
    line += QLatin1Char(')');
    return line;
}

void TForm1::csConnect(QObject *, TCustomWinSocket *Socket)
{
    logLine(connectionLine("connected to: ", Socket), peerOf(Socket));
    logTlsSession(Socket);
}

void TForm1::csDisconnect(QObject *, TCustomWinSocket *Socket)
{
    logLine(connectionLine("Disconnected from: ", Socket), peerOf(Socket));
    ActiveCb->setChecked(false);
}

void TForm1::csError(QObject *, TCustomWinSocket *Socket, TErrorEvent, int &ErrorCode)
{
    // A failure of the attempt itself, not of a connection that was made: the details say
    // what it tried and why each address failed.
    const bool attempt = !cs->Active();
    ErrorCode = 0;
    logLine(connectionLine("Error connecting to: ", Socket), peerOf(Socket),
            attempt ? cs->AttemptReport().join(QLatin1Char('\n')) : QString());
    if (cs->Active())
        cs->Close();
    ActiveCb->setChecked(false);
}

void TForm1::ssListen(QObject *, TCustomWinSocket *)
{
    logLine(QStringLiteral("Server listening..."));
    logListeningCertificate();
}

void TForm1::ssClientConnect(QObject *, TCustomWinSocket *Socket)
{
    logLine(connectionLine("Client connected: ", Socket), peerOf(Socket));
    logTlsSession(Socket);
    m_session->clientConnected();
}

void TForm1::ssClientDisconnect(QObject *, TCustomWinSocket *Socket)
{
    m_session->clientDisconnected();
    logLine(connectionLine("Client DISconnected: ", Socket), peerOf(Socket));
}

void TForm1::ssClientError(QObject *, TCustomWinSocket *Socket, TErrorEvent, int &ErrorCode)
{
    ErrorCode = 0;
    logLine(connectionLine("Client error ", Socket), peerOf(Socket));
}

void TForm1::csRead(QObject *, TCustomWinSocket *Socket)
{
    read(Socket);
}

void TForm1::ssClientRead(QObject *, TCustomWinSocket *Socket)
{
    read(Socket);
}

drelmon::ContentOrigin TForm1::streamOrigin(TCustomWinSocket *Socket)
{
    // A flood runs thousands of read steps a second from one peer: its text is written once
    // per connection, not once per step.
    const drelmon::PeerAddress peer = Socket->RemotePeer();
    if (peer.isNull() || !(peer == m_readPeer)) {
        m_readPeer = peer;
        m_readPeerText = peerOf(Socket).toLatin1().toStdString();
    }
    // Its time is when its first byte left the kernel, not when the window got to it.
    qint64 at = Socket->ReceivedAt();
    if (at == 0)
        at = QDateTime::currentMSecsSinceEpoch();
    return {at, Memo1->peerId(m_readPeerText), drelmon::ContentOrigin::Received::Stream};
}

drelmon::ContentOrigin TForm1::sentNow()
{
    return {QDateTime::currentMSecsSinceEpoch(), Memo1->peerId(ContentView::SentPeer)};
}

void TForm1::read(TCustomWinSocket *Socket)
{
    // Every read step of a connection is one stream of its peer, so that Find sees a sequence
    // that two steps split, and a save puts the steps together again.
    const drelmon::ContentOrigin origin = streamOrigin(Socket);
    if (Rtextrb->isChecked()) {
        // Likewise for text: the step's room is in the Content area, and its rows are found
        // where the bytes were received.
        qsizetype room = 0;
        char *const into = Memo1->reserveText(TextReadStep, room);
        const int got = std::max(Socket->ReceiveBuf(into, int(room)), 0);
        const std::shared_ptr<const char[]> kept =
            Memo1->commitText(got, CheckBox4->isChecked(), origin);
        m_workbench->streamReceived(Socket, QByteArrayView(into, got));
        return;
    }
    // The step's fixed room of HexReadStep bytes is in the Content area itself: the bytes are
    // received where they are kept, not into a buffer and copied from there. What was read
    // ahead comes first, then the kernel's bytes fill the rest of the room.
    char *const into = Memo1->reserveHex(HexReadStep);
    const int got = std::max(Socket->ReceiveBuf(into, HexReadStep), 0);
    // Held while the work bench reads them: a reply it sends may trim them from the area.
    const std::shared_ptr<const char[]> kept = Memo1->commitHex(got, origin);
    m_workbench->streamReceived(Socket, QByteArrayView(into, got));
}

void TForm1::RenderReceived(const char *data, int count, drelmon::ContentOrigin origin)
{
    // The bytes are kept as they came; the Content area renders only the rows on screen.
    const QByteArrayView block(data, std::max(count, 0));
    if (Rtextrb->isChecked())
        Memo1->appendText(block, CheckBox4->isChecked(), origin);
    else
        Memo1->appendHex(block, origin);
}

void TForm1::udpReceive(const drelmon::PeerAddress &From, const char *Buf, int32_t Len,
                        TArrivalTime Arrived)
{
    const std::string peer = From.text();
    const std::string header = "UDPClient " + peer;
    // The header line and the datagram share its sender and the time it reached the machine,
    // not the time the window got to it; only the datagram's bytes are received bytes.
    const qint64 arrivedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Arrived.time_since_epoch()).count();
    drelmon::ContentOrigin origin{arrivedMs, Memo1->peerId(peer)};
    Memo1->appendLiteral(QByteArrayView(header.data(), qsizetype(header.size())), origin);
    origin.peer = Memo1->peerId(peer); // an id is valid until the next append
    origin.received = drelmon::ContentOrigin::Received::Datagram;
    const int count = std::clamp(Len, 0, drelmon::LargestDatagram);
    RenderReceived(Buf, count, origin);
    m_workbench->datagramReceived(peer, QByteArrayView(Buf, count));
}

void TForm1::udpStopListen(TUdpListener *, TSocket)
{
    ActiveCb->setChecked(false);
    logLine(QStringLiteral("stop udp listen"));
}

void TForm1::udpError(const std::string &Msg)
{
    logLine(QString::fromUtf8(Msg.data(), qsizetype(Msg.size())));
}
