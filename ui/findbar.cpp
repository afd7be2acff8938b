#include "findbar.h"

#include "codepage.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QToolButton *flatButton(QWidget *parent, const char *name, const QString &accessibleName)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setAutoRaise(true);
    // Clicking a button leaves the focus in the field, so typing can go on between matches.
    button->setFocusPolicy(Qt::NoFocus);
    button->setAccessibleName(accessibleName);
    button->setToolTip(accessibleName);
    return button;
}

} // namespace

FindBar::FindBar(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("FindBar"));
    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("FindEd"));
    m_field->setAccessibleName(QStringLiteral("Find"));
    m_field->installEventFilter(this);

    m_hex = new QCheckBox(QStringLiteral("Find as hex"), this);
    m_hex->setObjectName(QStringLiteral("FindHexCb"));
    m_hex->setAccessibleName(QStringLiteral("Find as hex"));
    m_case = new QCheckBox(QStringLiteral("Match case"), this);
    m_case->setObjectName(QStringLiteral("FindCaseCb"));
    m_case->setAccessibleName(QStringLiteral("Match case"));
    for (QCheckBox *box : {m_hex, m_case})
        box->setFocusPolicy(Qt::TabFocus);

    m_result = new QLabel(this);
    m_result->setObjectName(QStringLiteral("FindResult"));
    m_result->setAccessibleName(QStringLiteral("Find result"));
    m_result->setTextFormat(Qt::PlainText);

    m_previous = flatButton(this, "FindPrevBtn", QStringLiteral("Previous match"));
    m_previous->setArrowType(Qt::UpArrow);
    m_next = flatButton(this, "FindNextBtn", QStringLiteral("Next match"));
    m_next->setArrowType(Qt::DownArrow);
    m_close = flatButton(this, "FindCloseBtn", QStringLiteral("Close find bar"));
    m_close->setText(QStringLiteral("\u00d7"));

    // The result has a line of its own under the controls, wrapped when long, so that neither
    // an error nor the field is ever cut at the window's default width.
    m_result->setWordWrap(true);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(1);
    auto *row = new QHBoxLayout;
    row->addWidget(m_field, 1);
    row->addWidget(m_previous);
    row->addWidget(m_next);
    row->addWidget(m_hex);
    row->addWidget(m_case);
    row->addWidget(m_close);
    column->addLayout(row);
    column->addWidget(m_result);
    setFocusProxy(m_field);

    m_typing.setSingleShot(true);
    m_typing.setInterval(0);
    connect(&m_typing, &QTimer::timeout, this, &FindBar::patternChanged);
    connect(m_field, &QLineEdit::textChanged, this, &FindBar::changed);
    connect(m_hex, &QCheckBox::toggled, this, [this](bool hex) {
        // Hex pairs are exact bytes: there is no case to match.
        m_case->setEnabled(!hex);
        changed();
    });
    connect(m_case, &QCheckBox::toggled, this, &FindBar::changed);
    connect(m_next, &QToolButton::clicked, this, &FindBar::findNext);
    connect(m_previous, &QToolButton::clicked, this, &FindBar::findPrevious);
    connect(m_close, &QToolButton::clicked, this, &QWidget::close);

    const auto shortcut = [this](const QKeySequence &keys, void (FindBar::*signal)()) {
        auto *s = new QShortcut(keys, this);
        s->setContext(Qt::WidgetWithChildrenShortcut);
        connect(s, &QShortcut::activated, this, signal);
    };
    shortcut(QKeySequence(Qt::Key_F3), &FindBar::findNext);
    shortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3), &FindBar::findPrevious);
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &QWidget::close);
}

void FindBar::open()
{
    show();
    m_field->setFocus(Qt::ShortcutFocusReason);
    m_field->selectAll();
}

void FindBar::closeEvent(QCloseEvent *event)
{
    // A change still waiting for the timer is dropped, so patternChanged() does not follow
    // closed(). close() hides the bar only after this handler returns, so the bar is not yet
    // hidden when closed() is raised.
    m_typing.stop();
    QWidget::closeEvent(event);
    emit closed();
}

drelmon::BytePattern FindBar::pattern() const
{
    const QString typed = m_field->text();
    const std::string bytes = drelmon::toByteString(typed);
    if (m_hex->isChecked())
        return drelmon::hexPattern(bytes);
    // A character the code page has no byte for can never be among the received bytes; it
    // must not be searched for as the "?" it would become.
    const QString back = drelmon::fromByteString(bytes);
    // Finds the first place where the text and its round trip through the code page differ. Typing
    // "ab" and a snowman comes back as "ab?", so i stops at 2 and the error names U+2603; a "?"
    // really typed comes back unchanged and is searched for.
    qsizetype i = 0;
    while (i < typed.size() && i < back.size() && typed.at(i) == back.at(i))
        ++i;
    if (i < typed.size() || i < back.size()) {
        drelmon::BytePattern p;
        p.errorAt = std::size_t(i);
        // The message is shown through the code page as well, so the character is named by
        // its code point.
        const char32_t c = i < typed.size() ? typed.mid(i, 2).toUcs4().value(0) : U'?';
        p.error = "Not a character of code page 1251: U+" + QString::number(uint(c), 16)
                                                                .toUpper()
                                                                .rightJustified(4, QLatin1Char('0'))
                                                                .toStdString();
        return p;
    }
    return drelmon::textPattern(bytes, m_case->isChecked());
}

void FindBar::changed()
{
    const drelmon::BytePattern p = pattern();
    if (!p.ok())
        showText(drelmon::fromByteString(p.error));
    else
        showText(QString());
    emit patternEdited();
    m_typing.start();
}

bool FindBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_field && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Key_Enter is the keypad's key. Returning true keeps the press from the field, so one
        // press asks for one match.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            if (key->modifiers() & Qt::ShiftModifier)
                emit findPrevious();
            else
                emit findNext();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

QString FindBar::groupedNumber(std::uint64_t n)
{
    QString digits = QString::number(n);
    // Works from the right, so an inserted space does not shift the places still to come: 1234567
    // becomes "1234 567" at 4, then "1 234 567" at 1. Three digits or fewer stay as they are.
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(' '));
    return digits;
}

void FindBar::showResult(std::uint64_t ordinal, std::uint64_t count, Wrap wrap)
{
    // A count of 0 wins over any ordinal or wrap. Otherwise ordinal 3 of 1204 with ToTop gives "3
    // of 1 204, wrapped to the top", and ordinal 0 with count 1 gives "1 match".
    if (count == 0) {
        showNotFound();
        return;
    }
    QString text =
        ordinal == 0 ? QStringLiteral("%1 %2").arg(groupedNumber(count),
                                                   count == 1 ? QStringLiteral("match")
                                                              : QStringLiteral("matches"))
                     : QStringLiteral("%1 of %2").arg(groupedNumber(ordinal), groupedNumber(count));
    if (wrap == Wrap::ToTop)
        text += QStringLiteral(", wrapped to the top");
    else if (wrap == Wrap::ToBottom)
        text += QStringLiteral(", wrapped to the bottom");
    showText(text);
}

void FindBar::showNotFound()
{
    showText(QStringLiteral("Not found"));
}

void FindBar::showText(const QString &text)
{
    // A label given an accessible name exposes no text of its own: the description carries it.
    m_result->setText(text);
    m_result->setAccessibleDescription(text);
    emit resultChanged();
}

QString FindBar::resultText() const
{
    return m_result->text();
}
