#include "mainwindow.h"

#include "arealimits.h"
#include "assistive.h"
#include "contentview.h"
#include "keyboardnavigation.h"
#include "outputmemo.h"
#include "plaintextbox.h"
#include "portfield.h"
#include "screenfit.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScreen>
#include <QShowEvent>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <limits>

// The window's controls: built, laid out, ordered for the keyboard and named for assistive
// technology. Nothing here reacts to anything; the handlers are wired in mainwindow.cpp.

namespace {

// Sets only the objectName; a control whose caption does not name it well enough for a screen
// reader is given an accessible name apart (describeForAssistiveTechnology).
template <class W> W *withObjectName(W *widget, const char *name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

QToolButton *speedButton(QWidget *parent, const char *name, const QString &caption)
{
    auto *button = withObjectName(new QToolButton(parent), name);
    button->setText(caption);
    // An auto-raised tool button draws no frame until the mouse is over it and so reads as a
    // label; the platform's plain button shape keeps it recognisable at rest.
    button->setAutoRaise(false);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

QWidget *radioPanel(QWidget *parent, const char *name, QRadioButton *&first, const char *firstName,
                    const QString &firstCaption, QRadioButton *&second, const char *secondName,
                    const QString &secondCaption)
{
    auto *panel = withObjectName(new QWidget(parent), name);
    auto *layout = new QHBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    first = withObjectName(new QRadioButton(firstCaption, panel), firstName);
    second = withObjectName(new QRadioButton(secondCaption, panel), secondName);
    layout->addWidget(first);
    layout->addWidget(second);
    auto *group = new QButtonGroup(panel);
    group->addButton(first);
    group->addButton(second);
    return panel;
}

} // namespace

void TForm1::setupUi()
{
    QFont windowFont(QStringLiteral("MS Sans Serif"));
    windowFont.setStyleHint(QFont::SansSerif);
    windowFont.setPointSize(8);
    setFont(windowFont);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);

    // The window's own controls in one column; the work bench panel, hidden at start, beside it.
    auto *side = new QHBoxLayout(this);
    side->setContentsMargins(4, 4, 4, 4);
    side->setSpacing(6);
    auto *top = new QVBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(3);
    side->addLayout(top, 1);

    // Translator panel.
    GroupBox1 = withObjectName(new QGroupBox(QStringLiteral("Tranlater"), this), "GroupBox1");
    GroupBox1->setFixedHeight(85);
    auto *grid = new QGridLayout(GroupBox1);
    grid->setContentsMargins(6, 2, 6, 4);
    grid->setVerticalSpacing(1);
    auto row = [&](int r, QLabel *&label, const char *labelName, const QString &caption,
                   QLineEdit *&edit, const char *editName, QToolButton *&button,
                   const char *buttonName) {
        label = withObjectName(new QLabel(caption, GroupBox1), labelName);
        edit = withObjectName(new QLineEdit(GroupBox1), editName);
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
    Label1 = withObjectName(new QLabel(QStringLiteral("IP"), this), "Label1");
    Iped = withObjectName(new QLineEdit(QStringLiteral("127.0.0.1"), this), "Iped");
    Iped->setFixedWidth(120);
    Label2 = withObjectName(new QLabel(QStringLiteral("Port"), this), "Label2");
    Ported = withObjectName(new PortField(this), "Ported");
    Ported->setValue(777);
    Ported->setFixedWidth(70);
    Srb = withObjectName(new QRadioButton(QStringLiteral("Server"), this), "Srb");
    Crb = withObjectName(new QRadioButton(QStringLiteral("Client"), this), "Crb");
    Crb->setChecked(true);
    auto *roleGroup = new QButtonGroup(this);
    roleGroup->addButton(Srb);
    roleGroup->addButton(Crb);
    ActiveCb = withObjectName(new QCheckBox(QStringLiteral("Active"), this), "ActiveCb");
    for (QWidget *w : {static_cast<QWidget *>(Label1), static_cast<QWidget *>(Iped),
                       static_cast<QWidget *>(Label2), static_cast<QWidget *>(Ported),
                       static_cast<QWidget *>(Srb), static_cast<QWidget *>(Crb),
                       static_cast<QWidget *>(ActiveCb)})
        connection->addWidget(w);
    setupTls();
    connection->addWidget(TlsCb);
    connection->addStretch(1);
    top->addLayout(connection);

    // Content header row.
    auto *header = new QHBoxLayout;
    Label3 = withObjectName(new QLabel(QStringLiteral("Content:"), this), "Label3");
    CheckBox4 = withObjectName(new QCheckBox(QStringLiteral("content in []"), this), "CheckBox4");
    Label5 = withObjectName(new QLabel(QStringLiteral("read as:"), this), "Label5");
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
    Memo1 = withObjectName(new ContentView(this), "Memo1");
    QFont fixed(QStringLiteral("Courier New"));
    fixed.setStyleHint(QFont::TypeWriter);
    fixed.setFixedPitch(true);
    // 11 pixels (8 pt) rather than 9 pt, so that a 65-character hex row fits on one screen row
    // at the window's default width.
    fixed.setPixelSize(11);
    Memo1->setFont(fixed);
    Memo1->setByteLimit(drelmon::ContentMaxBytes);
    Memo1->setTabChangesFocus(true);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    top->addWidget(Memo1, 1);

    auto *logHeader = new QHBoxLayout;
    Label4 = withObjectName(new QLabel(QStringLiteral("Log:"), this), "Label4");
    SpeedButton3 = speedButton(this, "SpeedButton3", QStringLiteral("clear"));
    logHeader->addWidget(Label4);
    logHeader->addStretch(1);
    // The connection row has no room left at the default width; the Log is where TLS reports.
    logHeader->addWidget(TlsOptionsButton);
    logHeader->addWidget(SpeedButton3);
    top->addLayout(logHeader);

    Memo2 = withObjectName(new OutputMemo(this), "Memo2");
    Memo2->setFixedHeight(124);
    Memo2->setLimits(drelmon::LogMaxLines, 0);
    Memo2->setTabChangesFocus(true);
    Memo2->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    top->addWidget(Memo2);

    Bevel1 = withObjectName(new QFrame(this), "Bevel1");
    Bevel1->setFrameShape(QFrame::HLine);
    Bevel1->setFrameShadow(QFrame::Sunken);
    top->addWidget(Bevel1);

    Memo3 = withObjectName(new PlainTextBox(this), "Memo3");
    Memo3->setFixedHeight(67);
    Memo3->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo3->setTabChangesFocus(false);
    Memo3->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo3->installEventFilter(this);
    top->addWidget(Memo3);

    // What Send would do now, one read-only line; shown from the input box's context menu.
    SendPreview = withObjectName(new QLabel(this), "SendPreview");
    SendPreview->setTextFormat(Qt::PlainText);
    SendPreview->setTextInteractionFlags(Qt::TextSelectableByMouse);
    SendPreview->setFocusPolicy(Qt::NoFocus);
    // A long sentence wraps onto more lines rather than widening the window or being cut.
    SendPreview->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    SendPreview->setWordWrap(true);
    SendPreview->setAccessibleName(QStringLiteral("Send preview"));
    SendPreview->hide();
    top->addWidget(SendPreview);

    // Bottom bar.
    auto *bottom = new QHBoxLayout;
    Panel1 = radioPanel(this, "Panel1", WTextRb, "WTextRb", QStringLiteral("Text"), WHexRb,
                        "WHexRb", QStringLiteral("Hex"));
    WTextRb->setChecked(true);
    Label8 = withObjectName(new QLabel(QStringLiteral("End msg with:"), this), "Label8");
    CheckBox1 = withObjectName(new QCheckBox(QStringLiteral("#13"), this), "CheckBox1");
    CheckBox2 = withObjectName(new QCheckBox(QStringLiteral("#10"), this), "CheckBox2");
    CheckBox3 =
        withObjectName(new QCheckBox(QStringLiteral("Write to content"), this), "CheckBox3");
    SpeedButton1 = speedButton(this, "SpeedButton1", QStringLiteral("Send"));
    bottom->addWidget(Panel1);
    bottom->addWidget(Label8);
    bottom->addWidget(CheckBox1);
    bottom->addWidget(CheckBox2);
    bottom->addWidget(CheckBox3);
    bottom->addStretch(1);
    bottom->addWidget(SpeedButton1);
    top->addLayout(bottom);

    Edit1 = withObjectName(new QLineEdit(this), "Edit1");
    Edit1->hide();
    SpeedButton8 = speedButton(this, "SpeedButton8", QStringLiteral("MIME Encode"));
    SpeedButton8->hide();

    cs = m_session->cs();
    ss = m_session->ss();

    // Keyboard order: the connection row, the two output areas, the modes, the translator,
    // the input box, its boxes, then the protocol.
    const QList<QWidget *> order = {Iped,      Ported,  ActiveCb, Srb,       Crb,       Memo1,
                                    Memo2,     WTextRb, WHexRb,   Rtextrb,   Rhexrb,    TextTrEd,
                                    HexTrEd,   DecTrEd, Memo3,    CheckBox1, CheckBox2, CheckBox3,
                                    CheckBox4, rbUDP,   rbTCP};
    for (int i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);

    describeForAssistiveTechnology();
    move(319, 122);
    resize(478, 584);
}

void TForm1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_placed && !event->spontaneous()) {
        m_placed = true;
        keepOnScreen();
    }
}

void TForm1::keepOnScreen()
{
    // The start position is fixed, but at a larger scale or on a small screen it can put part
    // of the window, "Send" included, beyond the screen's edge.
    const QScreen *onScreen = screen();
    if (!onScreen)
        return;
    const QRect available = onScreen->availableGeometry();
    // The frame is known once the window system has framed the window; before that, the
    // client area stands for the whole.
    const QRect frame = frameGeometry();
    const QMargins margins(geometry().left() - frame.left(), geometry().top() - frame.top(),
                           frame.right() - geometry().right(),
                           frame.bottom() - geometry().bottom());
    QSize size = this->size();
    size = size.boundedTo(available.size().shrunkBy(margins)).expandedTo(minimumSizeHint());
    if (size != this->size())
        resize(size);
    const QRect outer(frame.topLeft(), size.grownBy(margins));
    const QPoint place = drelmon::fitOnScreen(outer, available);
    if (place != frame.topLeft())
        move(place);
}

void TForm1::describeForAssistiveTechnology()
{
    // Qt keeps the interface it makes for an object on first use, and naming a control already
    // makes one while accessibility is on: the roles go first.
    drelmon::setAccessibleRole(this, QAccessible::Window);
    for (QWidget *panel : {Panel1, Panel2, Panel3})
        drelmon::setAccessibleRole(panel, QAccessible::Grouping);
    drelmon::setAccessibleRole(Bevel1, QAccessible::Separator);

    // Fields take the name of their caption label; controls without a caption, and captions
    // that say too little out of context ("clear", "translate", a second "Text"), get a name
    // of their own. What is shown does not change.
    const QList<QPair<QLabel *, QWidget *>> captions = {
        {Label1, Iped},     {Label2, Ported},  {Label3, Memo1}, {Label4, Memo2},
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
    // Plain-English help for the terse captions; Qt offers a tool tip as the accessible
    // description too.
    const QList<QPair<QWidget *, const char *>> tips = {
        {CheckBox1, "#13: end the message with a carriage return, byte 13"},
        {CheckBox2, "#10: end the message with a line feed, byte 10"},
        {CheckBox3, "Write to content: also show each message you send in the Content area"},
        {CheckBox4, "content in []: show each block of received text inside square brackets, so "
                    "that where it starts and ends is visible"},
        {Rtextrb, "Read as text: show received bytes as characters (code page 1251)"},
        {Rhexrb, "Read as hex: show received bytes as a hex dump, 16 bytes a line"},
        {WTextRb, "Send as text: send the message as typed; each line break goes out as CR LF"},
        {WHexRb, "Send as hex: read the message as pairs of hex digits (41 42 sends \"AB\") and "
                 "send those bytes"},
        {ActiveCb, "Active: connect (TCP client), listen (TCP server) or listen for datagrams "
                   "(UDP) at the port; uncheck to stop"},
        {Ported, "Port: 0 to 65535, the port to connect to, listen on or send to. On Linux, "
                 "ports below 1024 need privileges"},
    };
    for (const auto &[widget, tip] : tips)
        widget->setToolTip(QString::fromUtf8(tip));
    Memo3->setAccessibleDescription(
        QStringLiteral("Tab inserts a tab, Ctrl+Enter sends, Ctrl+Tab moves on"));

    // A radio pair is one Tab stop, at its checked button; the arrow keys move the choice
    // within the pair.
    auto *keys = new drelmon::KeyboardNavigation(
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
