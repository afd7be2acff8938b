#include "mainwindow.h"

#include "codepage.h"
#include "dialogs.h"
#include "hexinput.h"
#include "arealimits.h"
#include "assistive.h"
#include "outputmemo.h"
#include "render.h"
#include "translator.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <arpa/inet.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

uint32_t ConnectedClients = 0;

namespace {

constexpr int HexReadStep = 8192;

const char UdpUnavailable[] =
    "UDP is not available: the UDP endpoint could not be created when the program started";

template <class W>
W *named(W *widget, const char *name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

QToolButton *speedButton(QWidget *parent, const char *name, const QString &caption)
{
    auto *button = named(new QToolButton(parent), name);
    button->setText(caption);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

QWidget *radioPanel(QWidget *parent, const char *name, QRadioButton *&first, const char *firstName,
                    const QString &firstCaption, QRadioButton *&second, const char *secondName,
                    const QString &secondCaption)
{
    auto *panel = named(new QWidget(parent), name);
    auto *layout = new QHBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    first = named(new QRadioButton(firstCaption, panel), firstName);
    second = named(new QRadioButton(secondCaption, panel), secondName);
    layout->addWidget(first);
    layout->addWidget(second);
    auto *group = new QButtonGroup(panel);
    group->addButton(first);
    group->addButton(second);
    return panel;
}

std::string toBytes(const QString &text)
{
    return codepage::fromScreen(text).toStdString();
}

QString fromBytes(const std::string &bytes)
{
    return codepage::toScreen(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
}

} // namespace

TForm1::TForm1(EndpointFactory makeEndpoint, QWidget *parent)
    : QWidget(parent), m_makeEndpoint(std::move(makeEndpoint))
{
    if (!m_makeEndpoint)
        m_makeEndpoint = [] { return std::make_unique<TUDP>(); };
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Drelmon"));
    buildControls();
    wireEvents();
    FormCreate();
}

TForm1::~TForm1()
{
    FormDestroy();
    // The components go before the controls, and without their handlers, so that nothing
    // they might still report reaches a half-destroyed window.
    cs->OnConnect = cs->OnDisconnect = cs->OnRead = nullptr;
    cs->OnError = nullptr;
    ss->OnListen = ss->OnClientConnect = ss->OnClientDisconnect = ss->OnClientRead = nullptr;
    ss->OnClientError = nullptr;
    delete cs;
    delete ss;
    cs = nullptr;
    ss = nullptr;
}

void TForm1::buildControls()
{
    QFont windowFont(QStringLiteral("MS Sans Serif"));
    windowFont.setStyleHint(QFont::SansSerif);
    windowFont.setPointSize(8);
    setFont(windowFont);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);

    auto *top = new QVBoxLayout(this);
    top->setContentsMargins(4, 4, 4, 4);
    top->setSpacing(3);

    // Translator panel.
    GroupBox1 = named(new QGroupBox(QStringLiteral("Tranlater"), this), "GroupBox1");
    GroupBox1->setFixedHeight(85);
    auto *grid = new QGridLayout(GroupBox1);
    grid->setContentsMargins(6, 2, 6, 4);
    grid->setVerticalSpacing(1);
    auto row = [&](int r, QLabel *&label, const char *labelName, const QString &caption,
                   QLineEdit *&edit, const char *editName, QToolButton *&button,
                   const char *buttonName) {
        label = named(new QLabel(caption, GroupBox1), labelName);
        edit = named(new QLineEdit(GroupBox1), editName);
        // The translator's fields take byte lists of any length (a line edit cuts at 32767).
        edit->setMaxLength(std::numeric_limits<int>::max());
        button = speedButton(GroupBox1, buttonName, QStringLiteral("translate"));
        grid->addWidget(label, r, 0);
        grid->addWidget(edit, r, 1);
        grid->addWidget(button, r, 2);
    };
    row(0, Label6, "Label6", QStringLiteral("Text"), TextTrEd, "TextTrEd", SpeedButton4,
        "SpeedButton4");
    row(1, Label7, "Label7", QStringLiteral("Dec"), DecTrEd, "DecTrEd", SpeedButton5,
        "SpeedButton5");
    row(2, Hex, "Hex", QStringLiteral("Hex"), HexTrEd, "HexTrEd", SpeedButton6, "SpeedButton6");
    grid->setColumnStretch(1, 1);
    top->addWidget(GroupBox1);

    // Connection row.
    auto *connection = new QHBoxLayout;
    Label1 = named(new QLabel(QStringLiteral("IP"), this), "Label1");
    Iped = named(new QLineEdit(QStringLiteral("127.0.0.1"), this), "Iped");
    Iped->setFixedWidth(120);
    Label2 = named(new QLabel(QStringLiteral("Port"), this), "Label2");
    Ported = named(new QSpinBox(this), "Ported");
    Ported->setRange(0, 65535);
    Ported->setValue(777);
    Ported->setFixedWidth(70);
    Srb = named(new QRadioButton(QStringLiteral("Server"), this), "Srb");
    Crb = named(new QRadioButton(QStringLiteral("Client"), this), "Crb");
    Crb->setChecked(true);
    auto *roleGroup = new QButtonGroup(this);
    roleGroup->addButton(Srb);
    roleGroup->addButton(Crb);
    ActiveCb = named(new QCheckBox(QStringLiteral("Active"), this), "ActiveCb");
    for (QWidget *w : {static_cast<QWidget *>(Label1), static_cast<QWidget *>(Iped),
                       static_cast<QWidget *>(Label2), static_cast<QWidget *>(Ported),
                       static_cast<QWidget *>(Srb), static_cast<QWidget *>(Crb),
                       static_cast<QWidget *>(ActiveCb)})
        connection->addWidget(w);
    connection->addStretch(1);
    top->addLayout(connection);

    // Content header row.
    auto *header = new QHBoxLayout;
    Label3 = named(new QLabel(QStringLiteral("Content:"), this), "Label3");
    CheckBox4 = named(new QCheckBox(QStringLiteral("content in []"), this), "CheckBox4");
    Label5 = named(new QLabel(QStringLiteral("read as:"), this), "Label5");
    Panel2 = radioPanel(this, "Panel2", Rtextrb, "Rtextrb", QStringLiteral("Text"), Rhexrb,
                        "Rhexrb", QStringLiteral("Hex"));
    Rtextrb->setChecked(true);
    SpeedButton2 = speedButton(this, "SpeedButton2", QStringLiteral("clear"));
    Panel3 = radioPanel(this, "Panel3", rbUDP, "rbUDP", QStringLiteral("udp"), rbTCP, "rbTCP",
                        QStringLiteral("tcp"));
    rbTCP->setChecked(true);
    header->addWidget(Label3);
    header->addWidget(CheckBox4);
    header->addStretch(1);
    header->addWidget(Label5);
    header->addWidget(Panel2);
    header->addWidget(SpeedButton2);
    header->addWidget(Panel3);
    top->addLayout(header);

    // Content area: the only control that grows in height.
    Memo1 = named(new OutputMemo(this), "Memo1");
    QFont fixed(QStringLiteral("Courier New"));
    fixed.setStyleHint(QFont::TypeWriter);
    fixed.setFixedPitch(true);
    fixed.setPointSize(9);
    Memo1->setFont(fixed);
    Memo1->setLimits(limits::ContentMaxLines, limits::ContentMaxChars);
    Memo1->setTabChangesFocus(true);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    top->addWidget(Memo1, 1);

    auto *logHeader = new QHBoxLayout;
    Label4 = named(new QLabel(QStringLiteral("Log:"), this), "Label4");
    SpeedButton3 = speedButton(this, "SpeedButton3", QStringLiteral("clear"));
    logHeader->addWidget(Label4);
    logHeader->addStretch(1);
    logHeader->addWidget(SpeedButton3);
    top->addLayout(logHeader);

    Memo2 = named(new OutputMemo(this), "Memo2");
    Memo2->setFixedHeight(124);
    Memo2->setLimits(limits::LogMaxLines, 0);
    Memo2->setTabChangesFocus(true);
    Memo2->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    top->addWidget(Memo2);

    Bevel1 = named(new QFrame(this), "Bevel1");
    Bevel1->setFrameShape(QFrame::HLine);
    Bevel1->setFrameShadow(QFrame::Sunken);
    top->addWidget(Bevel1);

    Memo3 = named(new QPlainTextEdit(this), "Memo3");
    Memo3->setFixedHeight(67);
    Memo3->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo3->setTabChangesFocus(false);
    Memo3->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo3->installEventFilter(this);
    top->addWidget(Memo3);

    // Bottom bar.
    auto *bottom = new QHBoxLayout;
    Panel1 = radioPanel(this, "Panel1", WTextRb, "WTextRb", QStringLiteral("Text"), WHexRb,
                        "WHexRb", QStringLiteral("Hex"));
    WTextRb->setChecked(true);
    Label8 = named(new QLabel(QStringLiteral("End msg with:"), this), "Label8");
    CheckBox1 = named(new QCheckBox(QStringLiteral("#13"), this), "CheckBox1");
    CheckBox2 = named(new QCheckBox(QStringLiteral("#10"), this), "CheckBox2");
    CheckBox3 = named(new QCheckBox(QStringLiteral("Write to content"), this), "CheckBox3");
    SpeedButton1 = speedButton(this, "SpeedButton1", QStringLiteral("Send"));
    bottom->addWidget(Panel1);
    bottom->addWidget(Label8);
    bottom->addWidget(CheckBox1);
    bottom->addWidget(CheckBox2);
    bottom->addWidget(CheckBox3);
    bottom->addStretch(1);
    bottom->addWidget(SpeedButton1);
    top->addLayout(bottom);

    Edit1 = named(new QLineEdit(this), "Edit1");
    Edit1->hide();
    SpeedButton8 = speedButton(this, "SpeedButton8", QStringLiteral("MIME Encode"));
    SpeedButton8->hide();

    cs = named(new TClientSocket(this), "cs");
    ss = named(new TServerSocket(this), "ss");

    // Keyboard order: the connection row, the two output areas, the modes, the translator,
    // the input box, its boxes, then the protocol.
    const QList<QWidget *> order = {Iped,     Ported,   ActiveCb,  Srb,       Crb,
                                    Memo1,    Memo2,    WTextRb,   WHexRb,    Rtextrb,
                                    Rhexrb,   TextTrEd, HexTrEd,   DecTrEd,   Memo3,
                                    CheckBox1, CheckBox2, CheckBox3, CheckBox4, rbUDP,
                                    rbTCP};
    for (int i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);

    describeForAssistiveTechnology();
    move(319, 122);
    resize(478, 584);
}

void TForm1::describeForAssistiveTechnology()
{
    // Qt keeps the interface it makes for an object on first use, and naming a control already
    // makes one while accessibility is on: the roles go first.
    assistive::setAccessibleRole(this, QAccessible::Window);
    for (QWidget *panel : {Panel1, Panel2, Panel3})
        assistive::setAccessibleRole(panel, QAccessible::Grouping);
    assistive::setAccessibleRole(Bevel1, QAccessible::Separator);

    // Fields take the name of their caption label; controls without a caption, and captions
    // that say too little out of context ("clear", "translate", a second "Text"), get a name
    // of their own. What is shown does not change.
    const QList<QPair<QLabel *, QWidget *>> captions = {
        {Label1, Iped},   {Label2, Ported},   {Label3, Memo1}, {Label4, Memo2},
        {Label6, TextTrEd}, {Label7, DecTrEd}, {Hex, HexTrEd},
    };
    for (const auto &[label, field] : captions) {
        label->setBuddy(field);
        QString name = label->text();
        if (name.endsWith(QLatin1Char(':')))
            name.chop(1);
        field->setAccessibleName(name);
    }
    const QList<QPair<QWidget *, const char *>> names = {
        {GroupBox1, "Translator"},
        {Memo3, "Message"},
        {SpeedButton4, "Translate text"},
        {SpeedButton5, "Translate decimal"},
        {SpeedButton6, "Translate hex"},
        {SpeedButton2, "Clear content"},
        {SpeedButton3, "Clear log"},
        {SpeedButton1, "Send"},
        {Panel1, "Send as"},
        {WTextRb, "Send as text"},
        {WHexRb, "Send as hex"},
        {Panel2, "Read as"},
        {Rtextrb, "Read as text"},
        {Rhexrb, "Read as hex"},
        {Panel3, "Protocol"},
        {rbUDP, "UDP"},
        {rbTCP, "TCP"},
        {Srb, "Server"},
        {Crb, "Client"},
        {ActiveCb, "Active"},
        {CheckBox1, "End message with carriage return (#13)"},
        {CheckBox2, "End message with line feed (#10)"},
        {CheckBox3, "Write to content"},
        {CheckBox4, "Content in square brackets"},
        {Bevel1, "Separator"},
    };
    for (const auto &[widget, name] : names)
        widget->setAccessibleName(QString::fromUtf8(name));
    Memo3->setAccessibleDescription(
        QStringLiteral("Tab inserts a tab, Ctrl+Enter sends, Ctrl+Tab moves on"));

    // A radio pair is one Tab stop, at its checked button; the arrow keys move the choice
    // within the pair.
    auto *keys = new assistive::KeyboardNavigation(
        Memo3, [this](bool next) { focusNextPrevChild(next); }, this);
    Memo3->installEventFilter(keys);
    for (QRadioButton *b : {Srb, Crb, WTextRb, WHexRb, Rtextrb, Rhexrb, rbUDP, rbTCP}) {
        auto follow = [b](bool checked) {
            b->setFocusPolicy(checked ? Qt::StrongFocus : Qt::ClickFocus);
        };
        follow(b->isChecked());
        connect(b, &QRadioButton::toggled, b, follow);
        b->installEventFilter(keys);
    }
}

void TForm1::wireEvents()
{
    // Every handler is entered through the guard: an exception escaping it goes to the
    // default error dialog and the program goes on.
    auto onClick = [this](QAbstractButton *button, void (TForm1::*handler)(QObject *)) {
        connect(button, &QAbstractButton::clicked, this,
                [this, button, handler] { dialogs::guarded([&] { (this->*handler)(button); }); });
    };
    // A check box's handler runs on every real change of state, from code too.
    connect(ActiveCb, &QCheckBox::toggled, this,
            [this] { dialogs::guarded([this] { ActiveCbClick(ActiveCb); }); });
    // A radio button's handler runs only when it becomes checked, after its partner was
    // unchecked.
    auto onChecked = [this](QRadioButton *button, void (TForm1::*handler)(QObject *)) {
        connect(button, &QRadioButton::toggled, this, [this, button, handler](bool checked) {
            if (checked)
                dialogs::guarded([&] { (this->*handler)(button); });
        });
    };
    onChecked(rbUDP, &TForm1::rbUDPClick);
    onChecked(rbTCP, &TForm1::rbTCPClick);
    onChecked(WTextRb, &TForm1::WTextRbClick);
    onChecked(WHexRb, &TForm1::WHexRbClick);
    onChecked(Rtextrb, &TForm1::RhexrbClick);
    onChecked(Rhexrb, &TForm1::RhexrbClick);
    onClick(SpeedButton1, &TForm1::SpeedButton1Click);
    onClick(SpeedButton2, &TForm1::SpeedButton2Click);
    onClick(SpeedButton3, &TForm1::SpeedButton3Click);
    onClick(SpeedButton4, &TForm1::SpeedButton4Click);
    onClick(SpeedButton5, &TForm1::SpeedButton5Click);
    onClick(SpeedButton6, &TForm1::SpeedButton6Click);
    onClick(SpeedButton8, &TForm1::SpeedButton8Click);

    cs->OnConnect = [this](QObject *s, TCustomWinSocket *k) { csConnect(s, k); };
    cs->OnDisconnect = [this](QObject *s, TCustomWinSocket *k) { csDisconnect(s, k); };
    cs->OnRead = [this](QObject *s, TCustomWinSocket *k) { csRead(s, k); };
    cs->OnError = [this](QObject *s, TCustomWinSocket *k, TErrorEvent e, int &code) {
        csError(s, k, e, code);
    };
    ss->OnListen = [this](QObject *s, TCustomWinSocket *k) { ssListen(s, k); };
    ss->OnClientConnect = [this](QObject *s, TCustomWinSocket *k) { ssClientConnect(s, k); };
    ss->OnClientDisconnect = [this](QObject *s, TCustomWinSocket *k) {
        ssClientDisconnect(s, k);
    };
    ss->OnClientRead = [this](QObject *s, TCustomWinSocket *k) { ssClientRead(s, k); };
    ss->OnClientError = [this](QObject *s, TCustomWinSocket *k, TErrorEvent e, int &code) {
        ssClientError(s, k, e, code);
    };
}

// ---- Start and end ----

void TForm1::FormCreate()
{
    ConnectedClients = 0;
    try {
        udp = m_makeEndpoint();
    } catch (const std::exception &e) {
        udp.reset();
        dialogs::showError(dialogs::messageOf(e));
        return;
    }
    if (!udp)
        return;
    // The receive thread waits while a handler runs; an exception must not cross into it.
    udp->OnReceive = [this](const sockaddr_in &from, const TDatagramBuffer &buf, int32_t len) {
        dialogs::guarded([&] { udpReceive(from, buf, len); });
    };
    udp->OnStop = [this](TUdpListener *sender, TSocket socket) {
        dialogs::guarded([&] { udpStopListen(sender, socket); });
    };
    udp->OnError = [this](const std::string &msg) {
        dialogs::guarded([&] { udpError(msg); });
    };
}

void TForm1::FormDestroy()
{
    udp.reset();
}

int32_t TForm1::portValue() const
{
    bool ok = false;
    const int value = Ported->cleanText().trimmed().toInt(&ok);
    if (!ok || value < 0 || value > 65535)
        return 0;
    return value;
}

void TForm1::requireEndpoint() const
{
    if (!udp)
        throw std::runtime_error(UdpUnavailable);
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

void TForm1::SpeedButton4Click(QObject *)
{
    const std::string text = toBytes(TextTrEd->text());
    if (text.empty())
        return;
    const drelmon::Translation t = drelmon::translateText(text);
    HexTrEd->setText(fromBytes(t.first));
    DecTrEd->setText(fromBytes(t.second));
}

void TForm1::SpeedButton5Click(QObject *)
{
    const std::string dec = toBytes(DecTrEd->text());
    if (dec.empty())
        return;
    const drelmon::Translation t = drelmon::translateDec(dec);
    HexTrEd->setText(fromBytes(t.first));
    TextTrEd->setText(fromBytes(t.second));
    if (t.failed)
        dialogs::showError(fromBytes(t.error));
}

void TForm1::SpeedButton6Click(QObject *)
{
    const std::string hex = toBytes(HexTrEd->text());
    if (hex.empty())
        return;
    const drelmon::Translation t = drelmon::translateHex(hex);
    DecTrEd->setText(fromBytes(t.first));
    TextTrEd->setText(fromBytes(t.second));
}

// ---- Connection control ----

void TForm1::ActiveCbClick(QObject *)
{
    if (rbTCP->isChecked()) {
        if (cs->Active())
            cs->Close(); // its disconnect handler unchecks the box, re-entering here
        if (ss->Active())
            ss->setActive(false);
        if (!ActiveCb->isChecked())
            return;
        if (Crb->isChecked()) {
            try {
                cs->setHost(Iped->text());
                cs->setPort(portValue());
                cs->setActive(true);
            } catch (const std::exception &e) {
                dialogs::showMessage(QStringLiteral("Ошибка подключения: ") + dialogs::messageOf(e));
            }
        } else {
            try {
                ss->setPort(portValue());
                ss->setActive(true);
            } catch (const std::exception &e) {
                dialogs::showMessage(QStringLiteral("Ошибка создания сервера: ") +
                                     dialogs::messageOf(e));
            }
        }
        return;
    }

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
    if (cs->Active())
        cs->Close();
    if (ss->Active())
        ss->setActive(false);
    ActiveCb->setChecked(false);
}

void TForm1::rbTCPClick(QObject *)
{
    if (udp && udp->IsListening())
        udp->StopListen();
}

// ---- Network events ----

void TForm1::logLine(const QString &line)
{
    Memo2->appendLine(line);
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
    logLine(connectionLine("connected to: ", Socket));
}

void TForm1::csDisconnect(QObject *, TCustomWinSocket *Socket)
{
    logLine(connectionLine("Disconnected from: ", Socket));
    ActiveCb->setChecked(false);
}

void TForm1::csError(QObject *, TCustomWinSocket *Socket, TErrorEvent, int &ErrorCode)
{
    ErrorCode = 0;
    logLine(connectionLine("Error connecting to: ", Socket));
    if (cs->Active())
        cs->Close();
    ActiveCb->setChecked(false);
}

void TForm1::ssListen(QObject *, TCustomWinSocket *)
{
    logLine(QStringLiteral("Server listening..."));
}

void TForm1::ssClientConnect(QObject *, TCustomWinSocket *Socket)
{
    logLine(connectionLine("Client connected: ", Socket));
    if (ConnectedClients < std::numeric_limits<uint32_t>::max())
        ++ConnectedClients;
}

void TForm1::ssClientDisconnect(QObject *, TCustomWinSocket *Socket)
{
    if (ConnectedClients > 0)
        --ConnectedClients;
    logLine(connectionLine("Client DISconnected: ", Socket));
}

void TForm1::ssClientError(QObject *, TCustomWinSocket *Socket, TErrorEvent, int &ErrorCode)
{
    ErrorCode = 0;
    logLine(connectionLine("Client error ", Socket));
}

void TForm1::csRead(QObject *, TCustomWinSocket *Socket)
{
    read(Socket);
}

void TForm1::ssClientRead(QObject *, TCustomWinSocket *Socket)
{
    read(Socket);
}

void TForm1::read(TCustomWinSocket *Socket)
{
    if (Rtextrb->isChecked()) {
        const QByteArray block = Socket->ReceiveText();
        RenderReceived(block.constData(), int(block.size()));
        return;
    }
    const int pending = Socket->ReceiveLength();
    const int got = Socket->ReceiveBuf(m_readBuffer, std::min(pending, HexReadStep));
    RenderReceived(m_readBuffer, got > 0 ? got : 0);
}

void TForm1::RenderReceived(const char *data, int count)
{
    const std::string_view block(data, size_t(std::max(count, 0)));
    if (Rtextrb->isChecked()) {
        // Control bytes show as visible symbols so that nothing after a zero byte is hidden.
        QString entry;
        const bool brackets = CheckBox4->isChecked();
        entry.reserve(qsizetype(block.size()) + 2);
        if (brackets)
            entry += QLatin1Char('[');
        entry += codepage::toScreenVisible(QByteArrayView(block.data(), qsizetype(block.size())));
        if (brackets)
            entry += QLatin1Char(']');
        Memo1->appendLine(entry);
        return;
    }
    if (block.empty())
        return;
    m_dump.clear();
    drelmon::appendHexDump(block, m_dump);
    m_dump.pop_back(); // the last line's break: each entry starts its own line anyway
    Memo1->appendLines(codepage::toScreen(QByteArrayView(m_dump.data(), qsizetype(m_dump.size()))));
}

void TForm1::udpReceive(const sockaddr_in &From, const TDatagramBuffer &Buf, int32_t Len)
{
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &From.sin_addr, address, sizeof address);
    Memo1->appendLine(QStringLiteral("UDPClient ") + QLatin1String(address) + QLatin1Char(':') +
                      QString::number(ntohs(From.sin_port)));
    RenderReceived(Buf.data(), std::clamp(Len, 0, DatagramSize));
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

// ---- Sending ----

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Memo3 && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Ctrl+Enter (and Ctrl+J) yield a line feed; plain Enter inserts a line break.
        const bool ctrl = key->modifiers() & Qt::ControlModifier;
        const bool lineFeed =
            (ctrl && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter ||
                      key->key() == Qt::Key_J)) ||
            key->text() == QLatin1String("\n");
        if (lineFeed) {
            int code = 10;
            // The key is taken even when the send fails: it must not insert a line break.
            dialogs::guarded([&] { Memo3KeyPress(Memo3, code); });
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool TForm1::Memo3KeyPress(QObject *, int &Key)
{
    if (Key != 10)
        return false;
    Key = 0;
    SpeedButton1Click(nullptr);
    return true;
}

template <class Payload>
void TForm1::route(const Payload &payload, bool text)
{
    if (rbTCP->isChecked()) {
        if (cs->Active()) {
            cs->Socket()->SendText(payload);
            return;
        }
        if (ss->Active()) {
            // Exactly the first ConnectedClients connections, each once, even when handlers
            // run inside a send change the count; a missing index fails quietly.
            const uint32_t n = ConnectedClients;
            for (uint32_t i = 0; i < n; ++i) {
                try {
                    if (i > uint32_t(std::numeric_limits<int>::max()))
                        break;
                    ss->Connections(int(i))->SendText(payload);
                } catch (...) {
                }
            }
        }
        return;
    }
    requireEndpoint();
    udp->Host = toBytes(Iped->text());
    udp->Port = portValue();
    if (text)
        udp->SendString(std::string(payload.constData(), size_t(payload.size())));
    else
        udp->SendBuffer(payload.constData(), int32_t(payload.size()));
}

void TForm1::SpeedButton1Click(QObject *)
{
    const QString input = Memo3->toPlainText();
    if (input.isEmpty())
        return;
    Memo3->clear();
    if (CheckBox3->isChecked())
        Memo1->appendLine(input);

    const QByteArray typed = codepage::fromTypedText(input);
    if (WTextRb->isChecked()) {
        QByteArray payload = typed;
        if (CheckBox1->isChecked())
            payload += '\r';
        if (CheckBox2->isChecked())
            payload += '\n';
        route(payload, true);
        return;
    }
    const std::string bytes = drelmon::ParseHexInput(std::string_view(typed.constData(), size_t(typed.size())));
    if (bytes.empty())
        return;
    route(QByteArray(bytes.data(), qsizetype(bytes.size())), false);
}
