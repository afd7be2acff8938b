// Measures what a send to many slow clients costs in memory: the window's server with N
// loopback clients that do not read at first, one payload sent to every counted connection
// the way the Send button does, then every client drains it slowly. Prints the growth of the
// resident set after the send and at its peak, and whether every client got every byte in
// order. A measurement, not a test: it asserts nothing.
//
//   fanout_measure [clients] [MiB] [copy]   (default 62 and 7; run under QT_QPA_PLATFORM=offscreen)
//
// With "copy" every connection is handed a copy of its own: the cost that sharing avoids.

#include "peers.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QRadioButton>

#include <cstdio>
#include <cstring>

using namespace stress;

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    raiseDescriptorLimit();
    const int clients = argc > 1 ? std::atoi(argv[1]) : 62;
    const qint64 size = (argc > 2 ? std::atoll(argv[2]) : 7) * 1024 * 1024;
    const bool copies = argc > 3 && std::strcmp(argv[3], "copy") == 0;
    DialogRecorder dialogs;
    TForm1 form;
    form.show();
    form.Srb->setChecked(true);
    setPort(form, 0);
    form.ActiveCb->setChecked(true);
    // Plain descriptors that check what they read against the payload instead of keeping it,
    // so that the figures are the window's alone.
    struct Reader
    {
        int fd;
        qint64 offset = 0;
        bool intact = true;
    };
    std::vector<Reader> readers;
    for (int i = 0; i < clients; ++i) {
        readers.push_back({testpeers::rawConnect(form.ss->LocalPort())});
        spinUntil([&] { return form.ss->ActiveConnections() == i + 1; }, 10000);
    }
    const QByteArray payload = testpeers::pattern(size);
    spinUntil([] { return false; }, 200);
    const long before = statusKiB("VmRSS:");
    for (uint32_t i = 0; i < ConnectedClients; ++i)
        form.ss->Connections(int(i))->SendText(
            copies ? QByteArray(payload.constData(), payload.size()) : payload);
    spinUntil([] { return false; }, 500);
    const long afterSend = statusKiB("VmRSS:");
    // Each client drains at its own slow pace: one read of up to 64 KiB per turn.
    bool done = false;
    spinUntil([&] { return done; }, 600000,
              [&] {
                  done = true;
                  char buffer[65536];
                  for (Reader &r : readers) {
                      if (r.offset >= size)
                          continue;
                      done = false;
                      const ssize_t got = ::recv(r.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                      if (got <= 0)
                          continue;
                      r.intact =
                          r.intact && r.offset + got <= size &&
                          std::memcmp(buffer, payload.constData() + r.offset, size_t(got)) == 0;
                      r.offset += got;
                  }
              });
    const long peak = statusKiB("VmHWM:");
    bool exact = done;
    for (const Reader &r : readers) {
        exact = exact && r.intact && r.offset == size;
        ::close(r.fd);
    }
    std::printf(
        "%s, clients %d, payload %.1f MiB: resident +%.1f MiB after the send, peak +%.1f MiB "
        "(%.2f payloads); every byte in order: %s\n",
        copies ? "a copy each" : "shared", clients, size / 1048576.0, (afterSend - before) / 1024.0,
        (peak - before) / 1024.0, (peak - before) * 1024.0 / double(size), exact ? "yes" : "NO");
    return exact ? 0 : 1;
}
