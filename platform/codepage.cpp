#include "codepage.h"

#include "bytechars.h"

#include <algorithm>
#include <array>
#include <utility>

// Code page 1251 has one BMP character per byte (but 0x98, which it leaves undefined), so both
// directions are table look-ups, built once from the program's one table of the code page
// (content/bytechars.h); that keeps the hot path free of per-byte codec calls and makes the
// treatment of the undefined byte and of unencodable characters explicit.

namespace drelmon {

namespace {

constexpr char16_t Replacement = 0xFFFD;

struct Tables
{
    std::array<char16_t, 256> toChar{};
    // Characters above ASCII, sorted, with their byte: for the reverse look-up.
    std::array<std::pair<char16_t, unsigned char>, 128> fromChar{};
};

Tables buildTables()
{
    Tables t;
    for (int b = 0; b < 256; ++b)
        t.toChar[b] = codePageChar(static_cast<unsigned char>(b));
    for (int b = 128; b < 256; ++b)
        t.fromChar[b - 128] = {t.toChar[b], static_cast<unsigned char>(b)};
    std::sort(t.fromChar.begin(), t.fromChar.end());
    return t;
}

const Tables &tables()
{
    static const Tables t = buildTables();
    return t;
}

// The byte for one UTF-16 code unit, or -1 when the code page has none.
int byteFor(char16_t c, const Tables &t)
{
    if (c < 0x80)
        return c;
    if (c == Replacement)
        return -1;
    const auto it = std::lower_bound(t.fromChar.begin(), t.fromChar.end(),
                                     std::pair<char16_t, unsigned char>(c, 0));
    if (it != t.fromChar.end() && it->first == c)
        return it->second;
    return -1;
}

// Appends the bytes of text[from, to) to out; unencodable characters (a surrogate pair
// counts as one character) become '?'.
void encodeInto(QByteArray &out, const QChar *text, qsizetype n)
{
    const Tables &t = tables();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode()))
            ++i;
        const int b = byteFor(c, t);
        out.append(b < 0 ? '?' : static_cast<char>(b));
    }
}

} // namespace

QString toScreen(QByteArrayView bytes)
{
    const Tables &t = tables();
    QString out(bytes.size(), Qt::Uninitialized);
    QChar *dst = out.data();
    for (qsizetype i = 0; i < bytes.size(); ++i)
        dst[i] = QChar(t.toChar[static_cast<unsigned char>(bytes[i])]);
    return out;
}

QByteArray fromScreen(const QString &text)
{
    QByteArray out;
    out.reserve(text.size());
    encodeInto(out, text.constData(), text.size());
    return out;
}

qsizetype firstUnencodable(const QString &text)
{
    const Tables &t = tables();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        // The line breaks of a box become CR LF.
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            continue;
        if (byteFor(c, t) < 0)
            return i;
    }
    return -1;
}

QByteArray fromTypedText(const QString &text)
{
    QByteArray out;
    out.reserve(text.size() + text.size() / 8);
    const QChar *p = text.constData();
    const qsizetype n = text.size();
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = p[i].unicode();
        // A CR LF already in the text (pasted) stays one line break.
        const bool crlf = c == u'\r' && i + 1 < n && p[i + 1] == u'\n';
        if (c != u'\n' && c != QChar::ParagraphSeparator && c != QChar::LineSeparator && !crlf)
            continue;
        encodeInto(out, p + runStart, i - runStart);
        out.append("\r\n", 2);
        if (crlf)
            ++i;
        runStart = i + 1;
    }
    encodeInto(out, p + runStart, n - runStart);
    return out;
}

std::string toByteString(const QString &text)
{
    return fromScreen(text).toStdString();
}

QString fromByteString(std::string_view bytes)
{
    return toScreen(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
}

} // namespace drelmon
