// Measures the window under a 256 MiB TCP flood in hex and in text read mode: peak and final
// memory, how late a 10 ms timer fires (p99, max), the lines kept at the end and whether the
// Content area trimmed. A measurement, not a test: it prints figures and asserts nothing.
//
//   flood_measure [MiB]      (default 256; run under QT_QPA_PLATFORM=offscreen)

#include "peers.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRadioButton>
#include <QCheckBox>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace stress;

namespace {

void measure(bool hex, qint64 total)
{
    TForm1 form;
    form.show();
    form.Srb->setChecked(true);
    (hex ? form.Rhexrb : form.Rtextrb)->setChecked(true);
    setPort(form, 0);
    form.ActiveCb->setChecked(true);
    auto peer = Peer::connectTo(form.ss->LocalPort());
    spinUntil([&] { return form.ss->ActiveConnections() == 1; }, 10000);

    std::vector<qint64> lateness;
    QElapsedTimer clock;
    clock.start();
    qint64 due = 10;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        lateness.push_back(std::max<qint64>(0, now - due));
        due = now + 10;
    });
    tick.start(10);

    const std::string chunk = [] {
        std::string c(1 << 20, '\0');
        for (size_t i = 0; i < c.size(); ++i)
            c[i] = char(0x20 + (i * 7) % 0x5F);
        return c;
    }();
    qint64 queued = 0;
    QElapsedTimer wall;
    wall.start();
    // Keep a few MiB in flight; the window's reading sets the pace.
    while (queued < total || peer->unsent() > 0) {
        if (queued < total && peer->unsent() < 4 * chunk.size()) {
            peer->send(chunk);
            queued += qint64(chunk.size());
        }
        peer->pump();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // The last bytes still in the kernel's buffers reach the window.
    spinUntil([&] { return false; }, 500, [&] { peer->pump(); });
    form.Memo1->flush();
    const double seconds = wall.elapsed() / 1000.0;
    tick.stop();

    std::sort(lateness.begin(), lateness.end());
    const qint64 p99 = lateness.empty() ? 0 : lateness[size_t(double(lateness.size() - 1) * 0.99)];
    const qint64 worst = lateness.empty() ? 0 : lateness.back();
    const qint64 lines = form.Memo1->lineCount();
    const qint64 chars = form.Memo1->characterCount();
    std::printf(
        "%s mode: %lld MiB in %.1f s (%.1f MiB/s); timer lateness p99 %lld ms, max %lld ms, "
        "%zu ticks; Content lines %lld, characters %lld, trimmed %s; VmRSS %ld KiB, VmHWM %ld "
        "KiB\n",
        hex ? "hex" : "text", total >> 20, seconds, (total >> 20) / seconds, p99, worst,
        lateness.size(), lines, chars, (hex ? lines < total / 16 : chars < total) ? "yes" : "no",
        statusKiB("VmRSS:"), statusKiB("VmHWM:"));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    DialogRecorder quiet;
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 256;
    measure(true, mib << 20);
    measure(false, mib << 20);
    return 0;
}
