// The sending side of the window: typing into a large input box with the send preview shown,
// and "Send file…" of a large file to a loopback TCP server.
//
//   bench_send typing   event-loop lateness while keys are typed into a 10 MB input box, with
//                       the preview shown, against the same typing with the preview hidden
//   bench_send file     a 1 GiB file (256 MiB with --quick) sent to a loopback server that reads
//                       and checks every byte on a thread of its own: the window's memory growth,
//                       its lateness and the rate, against an idle window

#include "benchreport.h"
#include "windowharness.h"
#include "dialogs.h"
#include "filedialog.h"
#include "filesender.h"
#include "mainwindow.h"
#include "sendpreviewer.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace bench;

constexpr double GoalLateMs = 16;    // the event loop stays within one frame
constexpr double GoalGrowthMiB = 64; // the window's memory while a file goes out
constexpr qint64 TypedBoxBytes = 10 * 1000 * 1000;

// Types keys into the box, one every intervalMs, while the probe watches the event loop.
LatenessProbe::Stats typeInto(QPlainTextEdit *box, int keys, int intervalMs)
{
    LatenessProbe probe;
    int typed = 0;
    QTimer typist;
    typist.setInterval(intervalMs);
    QObject::connect(&typist, &QTimer::timeout, box, [&] {
        QTest::keyClick(box, typed % 8 == 7 ? Qt::Key_Space : Qt::Key_A);
        ++typed;
    });
    probe.start();
    typist.start();
    spinUntil([&] { return typed >= keys; }, 60);
    typist.stop();
    // The work a keystroke leaves behind (the preview's steps) is part of its cost.
    spinUntil([] { return false; }, 0.3);
    probe.stop();
    return probe.stats();
}

int runTyping(bench::Report &rep, const bench::Options &opt)
{
    const int keys = opt.quick ? 40 : 150;
    // Hex text in lines, as a pasted dump looks.
    QString text;
    text.reserve(TypedBoxBytes);
    const QString line = QStringLiteral("41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50\n");
    while (text.size() + line.size() <= TypedBoxBytes)
        text += line;

    LatenessProbe::Stats hidden, shown;
    double readyMs = 0;
    bool exact = false;
    for (const bool preview : {false, true}) {
        TForm1 form;
        if (!waitExposed(form)) {
            rep.note("typing: the window was never exposed");
            return 1;
        }
        form.rbUDP->click();
        form.Ported->setValue(9);
        form.WHexRb->click();
        form.ShowSendPreviewAction->setChecked(preview);
        form.Memo3->setPlainText(text);
        form.Memo3->setFocus();
        form.Memo3->moveCursor(QTextCursor::End);
        spinUntil([&] { return !preview || form.sendPreviewer()->isReady(); }, 60);
        (preview ? shown : hidden) = typeInto(form.Memo3, keys, 40);
        if (preview) {
            QTest::keyClick(form.Memo3, Qt::Key_A);
            const double t = nowSeconds();
            spinUntil([&] { return form.sendPreviewer()->isReady(); }, 60);
            readyMs = (nowSeconds() - t) * 1000;
            // Every non-space character typed after the text counts; 'a' pairs with 'a'.
            const auto &r = form.sendPreviewer()->result();
            const qint64 digits = qint64(text.size()) / line.size() * 34 + keys - keys / 8 + 1;
            exact = r.count == uint64_t(digits / 2);
        }
    }
    rep.figure("typing into 10 MB: lateness p99, preview shown", shown.p99, "ms",
               "same typing, preview hidden", hidden.p99);
    rep.figure("typing into 10 MB: lateness max, preview shown", shown.max, "ms",
               "same typing, preview hidden", hidden.max);
    rep.figure("typing into 10 MB: preview ready after one key", readyMs, "ms", "no baseline", 0);
    const bool held = shown.samples > 0 && shown.max < GoalLateMs && exact;
    rep.note(std::string(held ? "goal held:   " : "goal MISSED: ") +
             "typing into a 10 MB input box with the preview: lateness " + lateText(shown) +
             fmt(" (max < %.0f ms), preview count ", GoalLateMs) + (exact ? "exact" : "WRONG") +
             "; preview hidden: " + lateText(hidden));
    return 0;
}

// The byte at offset i of the file: every value occurs, and a shifted or lost piece shows.
inline unsigned char fileByte(uint64_t i)
{
    return static_cast<unsigned char>(i * 131 + (i >> 20));
}

struct Peer
{
    int listening = -1;
    quint16 port = 0;
    std::atomic<uint64_t> received{0};
    std::atomic<bool> wrong{false};
    std::atomic<bool> done{false};
    std::thread thread;

    bool start(uint64_t expected)
    {
        listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(listening, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(listening, 1) != 0 ||
            ::getsockname(listening, reinterpret_cast<sockaddr *>(&a), &length) != 0)
            return false;
        port = ntohs(a.sin_port);
        thread = std::thread([this, expected] {
            const int fd = ::accept(listening, nullptr, nullptr);
            std::vector<unsigned char> buffer(1 << 20);
            uint64_t at = 0;
            while (fd >= 0 && at < expected) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0)
                    break;
                for (ssize_t i = 0; i < n; ++i)
                    if (buffer[size_t(i)] != fileByte(at + uint64_t(i)))
                        wrong = true;
                at += uint64_t(n);
                received = at;
            }
            if (fd >= 0)
                ::close(fd);
            done = true;
        });
        return true;
    }
    ~Peer()
    {
        if (listening >= 0)
            ::shutdown(listening, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        if (listening >= 0)
            ::close(listening);
    }
};

int runFile(bench::Report &rep, const bench::Options &opt)
{
    const uint64_t size = (opt.quick ? 256ull : 1024ull) * 1024 * 1024;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("payload.bin"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            rep.note("file: cannot write the payload");
            return 1;
        }
        std::vector<char> block(1 << 20);
        for (uint64_t at = 0; at < size; at += block.size()) {
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = char(fileByte(at + i));
            file.write(block.data(), qint64(block.size()));
        }
    }
    drelmon::setFileChooser([path](const QString &) { return path; });

    TForm1 form;
    if (!waitExposed(form)) {
        rep.note("file: the window was never exposed");
        return 1;
    }
    LatenessProbe idle;
    idle.start();
    spinUntil([] { return false; }, 0.5);
    idle.stop();

    Peer peer;
    if (!peer.start(size)) {
        rep.note("file: cannot listen on loopback");
        return 1;
    }
    form.Iped->setText(QStringLiteral("127.0.0.1"));
    form.Ported->setValue(peer.port);
    form.ActiveCb->click();
    if (!spinUntil([&] { return form.cs->Active(); }, 10)) {
        rep.note("file: the client never connected");
        return 1;
    }
    spinUntil([] { return false; }, 0.2);
    resetPeakRss();
    const double before = statusKiB("VmRSS");
    LatenessProbe probe;
    probe.start();
    const double t = nowSeconds();
    form.SendFileAction->trigger();
    const bool all = spinUntil([&] { return peer.done.load(); }, opt.quick ? 60 : 180);
    const double seconds = nowSeconds() - t;
    probe.stop();
    const double growthMiB = (statusKiB("VmHWM") - before) / 1024;
    const LatenessProbe::Stats late = probe.stats();
    const LatenessProbe::Stats calm = idle.stats();
    const double mib = double(size) / (1024 * 1024);
    rep.figure(fmt("send a %.0f MiB file: window memory growth", mib), growthMiB, "MiB",
               "window RSS before the send", before / 1024);
    rep.figure(fmt("send a %.0f MiB file: lateness p99", mib), late.p99, "ms", "idle window p99",
               std::max(calm.p99, 0.001));
    rep.figure(fmt("send a %.0f MiB file: lateness max", mib), late.max, "ms", "idle window max",
               std::max(calm.max, 0.001));
    rep.figure(fmt("send a %.0f MiB file: rate", mib), mib / seconds, "MiB/s", "no baseline", 0);
    const bool exact = all && peer.received == size && !peer.wrong;
    const bool held =
        exact && growthMiB < GoalGrowthMiB && late.samples > 0 && late.max < GoalLateMs;
    rep.note(std::string(held ? "goal held:   " : "goal MISSED: ") +
             fmt("sending a %.0f MiB file to a loopback server: memory growth %.1f MiB (< %.0f)",
                 mib, growthMiB, GoalGrowthMiB) +
             ", lateness " + lateText(late) + fmt(" (max < %.0f ms), ", GoalLateMs) +
             (exact ? "every byte received" : "bytes MISSING or wrong"));
    drelmon::setFileChooser({});
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Drelmon"));
    const bench::Options opt = bench::parseOptions(argc, argv);
    // Nothing modal may stop a run: what would be shown is printed.
    drelmon::setDialogSink([](drelmon::DialogKind, const QString &, const QString &text) {
        std::fprintf(stderr, "dialog: %s\n", qPrintable(text));
    });
    bench::Report rep("send", opt);
    const std::string which = opt.rest.empty() ? "all" : opt.rest.front();
    int status = 0;
    if (which == "typing" || which == "all")
        status |= runTyping(rep, opt);
    if (which == "file" || which == "all")
        status |= runFile(rep, opt);
    return status;
}
