#pragma once

// A typed message taken from the input box whole, as the box's own document, and turned into
// the bytes Send sends a piece at a time as they go out: each line break becomes CR LF, a
// character outside code page 1251 becomes "?", and the chosen line end (CR, LF) follows the
// last line. Taking the document costs nothing however much the box held, so a Send of
// megabytes answers at once; the conversion runs in the steps in which the datagrams go out.
//
// When it is done with (all of it read, or the send ended early), the message's text, its line
// breaks as line feeds, is handed to taken(), so that the input history keeps what Send took.
//
// The source owns the document it was given. GUI thread only, as the document is.

#include "bytesource.h"

#include <QByteArray>
#include <QString>
#include <QTextBlock>

#include <functional>
#include <memory>

class QTextDocument;

class TypedSource : public drelmon::ByteSource
{
public:
    TypedSource(std::unique_ptr<QTextDocument> document, const QByteArray &lineEnd,
                std::function<void(const QString &text)> taken);
    ~TypedSource() override;

    // The bytes given so far: the length is known only at the end.
    quint64 size() const override { return m_given; }
    qint64 read(char *buffer, qint64 n) override;
    bool atEnd() const override;

private:
    // Converts the next line into m_bytes; false when every line and the line end are in.
    bool convertMore();

    std::unique_ptr<QTextDocument> m_document;
    QByteArray m_lineEnd;
    std::function<void(const QString &)> m_taken;
    QTextBlock m_block;
    bool m_first = true;
    bool m_lineEndIn = false;
    QString m_text;
    QByteArray m_bytes; // converted, not yet read from m_at on
    qsizetype m_at = 0;
    quint64 m_given = 0;
};
