#include "mainwindow.h"

#include "contentview.h"
#include "dialogs.h"
#include "outputmemo.h"
#include "workbenchhost.h"
#include "workbenchpanel.h"

#include <QAction>
#include <QBoxLayout>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QShortcut>
#include <QSpinBox>

// The window's side of the work bench: the host the bench talks to, and the panel, its menu
// item and its keys set up in the window.

namespace {

class WindowWorkbenchHost final : public WorkbenchHost
{
public:
    explicit WindowWorkbenchHost(TForm1 &form) : m_form(form) {}

    QWidget &window() override { return m_form; }
    drelmon::Session &session() override { return *m_form.session(); }
    TClientSocket &client() override { return *m_form.cs; }
    TServerSocket &server() override { return *m_form.ss; }

    void watchRoute(QObject *context, std::function<void()> changed) override
    {
        for (QAbstractButton *b : {static_cast<QAbstractButton *>(m_form.rbTCP),
                                   static_cast<QAbstractButton *>(m_form.ActiveCb)})
            QObject::connect(b, &QAbstractButton::toggled, context, [changed] { changed(); });
        QObject::connect(m_form.Iped, &QLineEdit::textChanged, context, [changed] { changed(); });
        QObject::connect(m_form.Ported, &QSpinBox::valueChanged, context, [changed] { changed(); });
    }
    bool tcpChosen() const override { return m_form.rbTCP->isChecked(); }
    QString address() const override { return m_form.Iped->text(); }
    int port() const override { return m_form.portValue(); }

    QString inputText() const override { return m_form.inputText(); }
    bool inputIsHex() const override { return m_form.WHexRb->isChecked(); }
    bool endsWithCr() const override { return m_form.CheckBox1->isChecked(); }
    bool endsWithLf() const override { return m_form.CheckBox2->isChecked(); }
    QWidget &inputBox() override { return *m_form.Memo3; }

    void echoSent(const QString &text) override
    {
        if (m_form.CheckBox3->isChecked())
            m_form.Memo1->appendLine(text, m_form.sentNow());
    }
    void log(const QString &line) override { m_form.Memo2->appendLine(line); }

private:
    TForm1 &m_form;
};

} // namespace

void TForm1::setupWorkbench()
{
    m_workbench = new WorkbenchPanel(std::make_unique<WindowWorkbenchHost>(*this), this);
    if (auto *side = qobject_cast<QBoxLayout *>(layout()))
        side->addWidget(m_workbench);
    SaveMessageAction = new QAction(QStringLiteral("Save message…"), this);
    SaveMessageAction->setObjectName(QStringLiteral("SaveMessageAction"));
    connect(SaveMessageAction, &QAction::triggered, m_workbench,
            [this] { drelmon::guarded([this] { m_workbench->saveInputMessage(); }); });
    auto *toggle = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_M), this);
    toggle->setObjectName(QStringLiteral("ToggleWorkbench"));
    connect(toggle, &QShortcut::activated, m_workbench,
            [this] { m_workbench->setShown(m_workbench->isHidden()); });
    // Alt+1 ... Alt+9 send the first nine saved messages, wherever the focus is in the window.
    for (int i = 0; i < 9; ++i) {
        auto *send = new QShortcut(QKeySequence(Qt::ALT | Qt::Key(Qt::Key_1 + i)), this);
        connect(send, &QShortcut::activated, m_workbench,
                [this, i] { drelmon::guarded([this, i] { m_workbench->sendMessage(i); }); });
    }
}
