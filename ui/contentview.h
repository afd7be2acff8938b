#pragma once

#include "contentstore.h"

#include <QAbstractScrollArea>
#include <QByteArrayView>
#include <QHash>
#include <QPixmap>
#include <QRawFont>
#include <QString>
#include <QTimer>

#include <array>
#include <cstdint>
#include <vector>

// The Content area: a view of the Content store that paints only the rows on screen.
//
// Every character sits in a cell of its own on a fixed grid, so the columns of a hex dump line
// up whatever glyph a byte shows; a control byte of a text entry is drawn as a small box with
// its two hex digits, since no installed font has the Control Pictures that text() gives for
// it. Appends go to the store at once and reach the screen together at most every
// RepaintIntervalMs. The vertical scroll bar counts rows of the store (a row wider than the
// area wraps and scrolls as one); while it is at the end the view follows new rows, and
// otherwise the row at the top stays there, also while old rows are trimmed.
//
// Character positions in the public interface count from the first kept character of text(),
// rows joined by one line break.
class ContentView : public QAbstractScrollArea
{
    Q_OBJECT
public:
    static constexpr int RepaintIntervalMs = 25;

    explicit ContentView(QWidget *parent = nullptr);
    ~ContentView() override;

    void setByteLimit(std::uint64_t bytes);

    // Each append starts on a row of its own.
    // A literal line; each '\n' in it starts another row.
    void appendLine(const QString &entry);
    // A literal line of code page bytes (a header line).
    void appendLiteral(QByteArrayView bytes);
    // Received bytes as a hex dump, 16 bytes a row; an empty block adds nothing.
    void appendHex(QByteArrayView bytes);
    // Received bytes as one text entry, its line breaks starting rows.
    void appendText(QByteArrayView bytes, bool brackets);

    // Everything kept, as shown: rows joined by '\n'.
    QString text() const;
    qint64 lineCount() const;
    void clearLines();
    // Brings the scroll bar, the screen and assistive technology up to date now.
    void flush();

    bool tabChangesFocus() const { return m_tabChangesFocus; }
    void setTabChangesFocus(bool on) { m_tabChangesFocus = on; }

    qint64 characterCount() const;
    QString textRange(qint64 start, qint64 end) const;
    qint64 cursorPosition() const;
    void setCursorPosition(qint64 position, bool keepAnchor = false);
    bool hasSelection() const { return m_anchor != m_caret; }
    qint64 selectionStart() const;
    qint64 selectionEnd() const;
    void setSelection(qint64 start, qint64 end);
    QString selectedText() const;
    void selectAll();
    void copy() const;
    void paste();
    // Replaces [start, end) by text; the rows it touches become literal lines.
    void replaceText(qint64 start, qint64 end, const QString &text);

    // Where a character is drawn (viewport coordinates; empty when not on screen), and the
    // character nearest to a point of the viewport.
    QRect characterRect(qint64 position) const;
    qint64 positionAt(const QPoint &viewportPoint) const;
    // Scrolls so that the row holding position is on screen.
    void ensureVisible(qint64 position);

    bool isFollowingEnd() const { return m_follow; }
    // Row at the top of the area, counted from the first kept row.
    qint64 topRow() const;
    QSizeF cellSize() const { return {m_cellWidth, qreal(m_lineHeight)}; }
    // Columns of one screen row.
    int columns() const;
    const drelmon::ContentStore &store() const { return m_store; }

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct Placed
    {
        std::uint64_t row; // absolute
        int y;             // top of its first screen line
        int lines;
    };

    QString rowText(std::uint64_t absRow) const;
    void appendRow(std::uint64_t absRow, QString &out, std::string &scratch) const;
    // Puts the caret and the anchor back on kept characters after a trim.
    void keepCaretInStore();
    void appended();
    void syncScrollBar();
    std::vector<Placed> layoutRows() const;
    int linesOf(std::size_t length) const;
    void paintRow(QPainter &p, const Placed &placed, std::uint64_t selStart, std::uint64_t selEnd);
    void drawSpecial(QPainter &p, const QRectF &cell, char16_t c);
    const QPixmap &specialGlyph(char16_t c);
    void updateMetrics();
    std::uint64_t absolute(qint64 position) const;
    qint64 relative(std::uint64_t absChar) const;
    std::uint64_t lastPosition() const;
    void moveCaret(std::uint64_t absChar, bool keepAnchor);
    void edit(std::uint64_t start, std::uint64_t end, const QString &text);
    void insertTyped(const QString &text);
    std::uint64_t verticalTarget(int lines) const;

    drelmon::ContentStore m_store;
    QTimer m_repaintTimer;
    bool m_follow = true;
    bool m_syncing = false;
    bool m_tabChangesFocus = false;
    std::uint64_t m_topRow = 0; // absolute; used while not following
    std::uint64_t m_caret = 0;  // absolute character numbers
    std::uint64_t m_anchor = 0;
    std::uint64_t m_announced = 0; // absolute end of the text assistive technology was told about
    qreal m_cellWidth = 7;
    int m_lineHeight = 14;
    int m_ascent = 11;
    QRawFont m_rawFont;
    QHash<char16_t, QPixmap> m_specials;
    std::array<char16_t, 256> m_plain{};   // code page bytes as shown
    std::array<char16_t, 256> m_visible{}; // text entry bytes as shown
};
