#pragma once

// The find bar of the Content area: the field, "Find as hex" and "Match case", the result
// label and the buttons. It reads the pattern from what is typed and says what the search
// found; the search itself is its owner's, which listens to the signals.
//
// A click on a check box or a button leaves the focus in the field, as typing goes on there;
// Tab still reaches the check boxes.
//
// Enter or F3 asks for the next match, Shift+Enter or Shift+F3 for the previous one (F3 while
// any part of the bar has the focus); Escape closes the bar, and closed() tells the owner to
// give the focus back to the area. Typing, or changing a check box, raises patternChanged()
// once the event loop is free again, so that a paste is one search, not one per character.

#include "bytesearch.h"

#include <QTimer>
#include <QWidget>

#include <cstdint>

class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;

class FindBar : public QWidget
{
    Q_OBJECT
public:
    enum class Wrap { None, ToTop, ToBottom };

    explicit FindBar(QWidget *parent = nullptr);

    QLineEdit *field() const { return m_field; }
    QCheckBox *hexBox() const { return m_hex; }
    QCheckBox *caseBox() const { return m_case; }
    QLabel *resultLabel() const { return m_result; }

    // Shows the bar with the focus in the field and its text selected.
    void open();
    // close() (QWidget's) hides the bar and raises closed().

    // The pattern of what is typed, as the code page 1251 bytes of the text or as hex pairs.
    // When it cannot be read (a hex error, a character outside the code page) its error says
    // why, and the bar shows that error in the result label by itself.
    drelmon::BytePattern pattern() const;

    // What the result label says: "3 of 1 204", with ", wrapped to the top" (or bottom) when
    // the search went round the end; ordinal 0 while the count is not known yet ("1 204
    // matches"), count 0 for "Not found".
    void showResult(std::uint64_t ordinal, std::uint64_t count, Wrap wrap = Wrap::None);
    void showNotFound();
    void showText(const QString &text);
    QString resultText() const;

    // "1 204": thousands apart by a space.
    static QString groupedNumber(std::uint64_t n);

signals:
    // Raised at every change of the typed pattern or a check box, before patternChanged().
    void patternEdited();
    void patternChanged();
    void findNext();
    void findPrevious();
    void closed();
    // The result label's text changed (and with it, perhaps, the height the bar needs).
    void resultChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void changed();

    QLineEdit *m_field;
    QCheckBox *m_hex;
    QCheckBox *m_case;
    QLabel *m_result;
    QToolButton *m_previous;
    QToolButton *m_next;
    QToolButton *m_close;
    QTimer m_typing;
};
