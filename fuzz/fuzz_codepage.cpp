#include "bytechars.h"
#include "codepage.h"
#include "fuzzcheck.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace {

// The one byte that code page 1251 leaves undefined; it cannot come back from the screen.
constexpr unsigned char UndefinedByte = 0x98;

// A control character (C0, DEL or C1) other than the line break and tab would hide what follows
// it in the Content area.
bool isHiddenControl(QChar c)
{
    if (c == u'\t')
        return false;
    return c.category() == QChar::Other_Control;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));

    const QString screen = drelmon::toScreen(bytes);
    const QByteArray back = drelmon::fromScreen(screen);
    FUZZ_CHECK(back.size() == bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) != UndefinedByte)
            FUZZ_CHECK(back[i] == bytes[i]);
    }

    for (const char byte : bytes)
        FUZZ_CHECK(!isHiddenControl(QChar(drelmon::shownByte(static_cast<unsigned char>(byte)))));
    return 0;
}
