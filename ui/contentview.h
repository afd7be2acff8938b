#pragma once

// The Content area: paints the screen lines of the Content store that are on screen and takes
// keys and the mouse; what character is where, the caret and the selection are the text layer's
// (content/contentlayout.h, content/contentcursor.h), which the accessible interface asks too.
//
// Every character sits in a cell of its own on a fixed grid, so the columns of a hex dump line
// up whatever glyph a byte shows; a Control Picture is drawn as a small box with the byte's two
// hex digits, since no installed font has them. Appends go to the store at once and reach the
// screen together at most every RepaintIntervalMs. The vertical scroll bar, the keys and the
// wheel move by screen lines, so every character of a long row can be brought on screen; while
// the bar is at the end the view follows new lines, and otherwise the line at the top stays
// there, also while old rows are trimmed.
//
// Character positions in the public interface count from the first kept character of text(),
// rows joined by one line break.

#include "accessiblecontenttext.h"
#include "contentfind.h"
#include "contentlayout.h"
#include "contentrowpainter.h"
#include "contentstore.h"
#include "contenttarget.h"
#include "contentwindow.h"

#include <QAbstractScrollArea>
#include <QByteArrayView>
#include <QHash>
#include <QPixmap>
#include <QRawFont>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <vector>

class ContentSaver;
class FindBar;
class QAction;

class ContentView final : public QAbstractScrollArea,
                          public AccessibleContentText,
                          private drelmon::ContentTarget
{
    Q_OBJECT
public:
    static constexpr int RepaintIntervalMs = 25;

    explicit ContentView(QWidget *parent = nullptr);
    ~ContentView() override;

    void setByteLimit(std::uint64_t bytes);

    // Each append starts on a row of its own; origin says when and from whom it came (a peer
    // id from store().peerId()), none by default.
    using Origin = drelmon::ContentOrigin;
    // A literal line; each '\n' in it starts another row.
    void appendLine(const QString &entry, Origin origin = {});
    // A literal line of code page bytes (a header line).
    void appendLiteral(QByteArrayView bytes, Origin origin = {});
    // Received bytes as a hex dump, 16 bytes a row; an empty block adds nothing.
    void appendHex(QByteArrayView bytes, Origin origin = {});
    // Received hex bytes written in place, as a read step receives them: room for up to size
    // bytes (the caller's until commitHex or clearLines), then the first count of them
    // appended as appendHex would. The result keeps those bytes where they are while it is
    // held, even if a later append trims them from the area.
    char *reserveHex(qsizetype size);
    std::shared_ptr<const char[]> commitHex(qsizetype count, Origin origin = {});
    // Received bytes as one text entry, its line breaks starting rows.
    void appendText(QByteArrayView bytes, bool brackets, Origin origin = {});
    // Received text written in place likewise: room for up to room bytes (at most size, set by
    // the call), then the first count of them appended as appendText would (nothing for 0).
    char *reserveText(qsizetype size, qsizetype &room);
    std::shared_ptr<const char[]> commitText(qsizetype count, bool brackets, Origin origin = {});
    // The id of a peer's "address:port" text for an origin.
    std::uint32_t peerId(std::string_view addressPort) { return m_store.peerId(addressPort); }

    // Everything kept, as shown: rows joined by '\n'.
    QString text() const;
    qint64 lineCount() const;
    void clearLines();
    // Brings the scroll bar, the screen and assistive technology up to date now.
    void flush();

    bool tabChangesFocus() const { return m_tabChangesFocus; }
    void setTabChangesFocus(bool on) { m_tabChangesFocus = on; }

    qint64 characterCount() const override;
    QString textRange(qint64 start, qint64 end) const override;
    qint64 cursorPosition() const override;
    void setCursorPosition(qint64 position, bool keepAnchor = false) override;
    bool hasSelection() const override { return m_window.cursor().hasSelection(); }
    qint64 selectionStart() const override;
    qint64 selectionEnd() const override;
    void setSelection(qint64 start, qint64 end) override;
    QString selectedText() const;
    void selectAll();
    // Copies the selection; one larger than CopyLimit characters is not built, and a message
    // says so instead. True when the clipboard took the selection.
    static constexpr qint64 CopyLimit = qint64(drelmon::ContentLayout::TextLimit);
    bool copy() const;
    void paste();
    // Replaces [start, end) by text; the rows it touches become literal lines.
    void replaceText(qint64 start, qint64 end, const QString &text) override;

    // Where a character is drawn (viewport coordinates; empty when not on screen), the caret
    // place nearest to a point of the viewport, and the character in the cell under it.
    QRect characterRect(qint64 position) const override;
    qint64 positionAt(const QPoint &viewportPoint) const;
    qint64 characterAt(const QPoint &viewportPoint) const override;
    // Scrolls so that the screen line holding position is on screen.
    void ensureVisible(qint64 position) override;

    bool isFollowingEnd() const { return m_window.isFollowingEnd(); }
    // Row of the top screen line, counted from the first kept row.
    qint64 topRow() const;
    // Screen lines in all, and those that fit the area.
    qint64 screenLineCount() const { return qint64(m_layout.lineCount()); }
    int pageLines() const;
    QSizeF cellSize() const { return {m_cellWidth, qreal(m_lineHeight)}; }
    // Columns of one screen row.
    int columns() const;
    const drelmon::ContentStore &store() const override { return m_store; }
    const drelmon::ContentLayout &layout() const { return m_layout; }

    // "Show time and peer" (Ctrl+T): a column with each entry's time and peer before its first
    // row, blanks before its others; the screen, Copy, the accessible text and "Save as shown"
    // all include it. Off at first.
    bool showsTimeAndPeer() const { return m_layout.showsTimeColumn(); }
    void setShowTimeAndPeer(bool on);
    QAction *timeAndPeerAction() const { return m_timeAndPeerAction; }
    // The peer text of rows typed into the area, and of echoed rows the window sends.
    static constexpr std::string_view TypedPeer = "typed";
    static constexpr std::string_view SentPeer = "sent";

    // Find (Ctrl+F): the bar under the rows, hidden until opened.
    FindBar *findBar() const { return m_findBar; }
    ContentFind *finder() const { return m_find; }
    void openFind();

    // "Save received bytes…" (Ctrl+S), "Save bytes from this peer…" (of the entry under the
    // context menu) and "Save as shown…" (Ctrl+Shift+S).
    ContentSaver *saver() const { return m_saver; }
    void saveReceivedBytes();
    void saveBytesFromPeer(std::uint32_t peer);
    void saveAsShown();
    // The peer of the received entry at a viewport point, 0 when it has none.
    std::uint32_t receivedPeerAt(const QPoint &viewportPoint) const;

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
    // What Find and Save ask of the area.
    std::uint64_t caretPosition() const override;
    void selectRange(std::uint64_t start, std::uint64_t end) override;
    void requestRepaint() override;
    void placeFindBar();
    // Whether a key that reached the area is its own: not one a child with the focus left.
    bool takesKeys() const;
    void findStep(bool backward);
    struct Placed
    {
        std::uint64_t row; // absolute
        qint64 y;          // top of its first screen line
        qint64 lines;
    };

    QString rowText(std::uint64_t absRow) const;
    void appended();
    void syncScrollBar();
    drelmon::ContentLayout::Line lineAtPoint(const QPoint &pt) const;
    std::vector<Placed> layoutRows() const;
    void paintRow(QPainter &p, const Placed &placed, std::uint64_t selStart, std::uint64_t selEnd);
    void updateMetrics();
    std::uint64_t absolute(qint64 position) const;
    qint64 relative(std::uint64_t absChar) const;
    void moveCaret(std::uint64_t absChar, bool keepAnchor);
    void caretKey(drelmon::ContentWindow::CaretKey key, bool keepAnchor);
    void edit(std::uint64_t start, std::uint64_t end, const QString &text);
    void insertTyped(const QString &text);

    drelmon::ContentStore m_store;
    drelmon::ContentLayout m_layout{m_store};
    drelmon::ContentWindow m_window{m_store, m_layout};
    QTimer m_repaintTimer;
    bool m_syncing = false;
    bool m_tabChangesFocus = false;
    std::uint64_t m_announced = 0; // absolute end of the text assistive technology was told about
    qreal m_cellWidth = 7;
    int m_lineHeight = 14;
    ContentRowPainter m_rowPainter;
    QAction *m_timeAndPeerAction = nullptr;
    FindBar *m_findBar = nullptr;
    bool m_findShown = false; // the resize of a closing bar must not place it again
    ContentFind *m_find = nullptr;
    ContentSaver *m_saver = nullptr;
    std::vector<ContentFind::Range> m_marks;         // Find's matches on screen, while painting
    std::vector<ContentRowPainter::Mark> m_rowMarks; // ... of the row being painted
};
