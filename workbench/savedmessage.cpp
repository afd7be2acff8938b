#include "savedmessage.h"

#include "codepage.h"
#include "hexinput.h"
#include "render.h"

namespace drelmon {

QByteArray SavedMessage::payload() const
{
    if (mode == Mode::Hex)
        return bytes;
    QByteArray out = fromTypedText(text);
    if (cr)
        out += '\r';
    if (lf)
        out += '\n';
    return out;
}

QString SavedMessage::echoText() const
{
    return mode == Mode::Hex ? hexText(bytes) : toScreen(fromScreen(text));
}

bool SavedMessage::operator==(const SavedMessage &other) const
{
    if (name != other.name || mode != other.mode)
        return false;
    if (mode == Mode::Hex)
        return bytes == other.bytes;
    return text == other.text && cr == other.cr && lf == other.lf;
}

QString hexText(const QByteArray &bytes)
{
    QString out;
    out.reserve(bytes.size() * 3);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (i > 0)
            out += QLatin1Char(' ');
        const std::string_view pair = hexPair(b);
        out += QLatin1String(pair.data(), qsizetype(pair.size()));
    }
    return out;
}

std::optional<QByteArray> parseHexText(const QString &text)
{
    QByteArray out;
    int high = -1;
    for (const QChar c : text) {
        if (c.isSpace())
            continue;
        const int value = c.unicode() < 0x80 ? hexDigitValue(char(c.unicode())) : -1;
        if (value < 0)
            return std::nullopt;
        if (high < 0) {
            high = value;
        } else {
            out += char(high * 16 + value);
            high = -1;
        }
    }
    if (high >= 0)
        return std::nullopt;
    return out;
}

QByteArray hexInputBytes(const QString &typed)
{
    const QByteArray bytes = fromTypedText(typed);
    const std::string parsed =
        ParseHexInput(std::string_view(bytes.constData(), size_t(bytes.size())));
    return QByteArray(parsed.data(), qsizetype(parsed.size()));
}

QString unencodableReason(const QString &text)
{
    const qsizetype at = firstUnencodable(text);
    if (at < 0)
        return QString();
    const char32_t c = text.at(at).isHighSurrogate() && at + 1 < text.size()
                           ? QChar::surrogateToUcs4(text.at(at), text.at(at + 1))
                           : text.at(at).unicode();
    return QStringLiteral("The character \"%1\" (U+%2) is not in code page 1251 and cannot be sent "
                          "as text; send it as hex bytes instead")
        .arg(QString::fromUcs4(&c, 1),
             QString::number(uint(c), 16).toUpper().rightJustified(4, QLatin1Char('0')));
}

} // namespace drelmon
