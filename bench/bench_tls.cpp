// TLS through the real window, each figure beside a baseline measured in the same run:
//   hex      the window as TLS client in hex read mode receiving a flood from an OpenSSL
//            sender, three times, each beside a bare OpenSSL reader (blocking SSL_read on its
//            own) of the same sender; the ratio is against their median; the event loop's
//            lateness during the window's floods
//   connect  200 TLS clients connecting at once to the window's TLS server (its generated
//            certificate): all served (counted by the window), the time until the last, and
//            the lateness meanwhile
//   activate the window as TLS client checking its "TLS" box and then Active, a few times over,
//            each time connecting to an OpenSSL server that trusts nothing but its own
//            certificate: the event loop's lateness from the box to the connection, beside the
//            idle window
// Loopback only; every flood and wait is bounded.

#include "benchreport.h"
#include "windowharness.h"

#include "dialogs.h"
#include "serveridentity.h"
#include "tlscontext.h"
#include "tlsoptionsdialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>

#include <openssl/ssl.h>

#include <cstring>

using namespace bench;

namespace {

constexpr int FloodsPerScenario = 3;
constexpr double GoalShare = 0.5;
constexpr double GoalFloodLateMaxMs = 16;
constexpr int Clients = 200;
constexpr double GoalConnectLateMaxMs = 50;
constexpr int Activations = 5;

int g_windowCpu = -1;

struct Identity
{
    QTemporaryDir dir;
    drelmon::tls::ServerIdentity files;
    std::shared_ptr<drelmon::tls::TlsContext> server;
    std::shared_ptr<drelmon::tls::TlsContext> client; // trusts the identity
    bool make()
    {
        bool created = false;
        std::string error;
        if (!drelmon::tls::ensureServerIdentity(dir.path().toStdString(), "localhost", files,
                                                created, error)) {
            std::fprintf(stderr, "bench_tls: %s\n", error.c_str());
            return false;
        }
        drelmon::tls::ServerOptions s;
        s.certificateFile = files.certificateFile;
        s.keyFile = files.keyFile;
        server = drelmon::tls::TlsContext::server(s, error);
        drelmon::tls::ClientOptions c;
        c.caFile = files.certificateFile;
        client = drelmon::tls::TlsContext::client(c, error);
        return server && client;
    }
};

// Accepts one client and writes total bytes of the pattern through OpenSSL in 16 KiB records,
// or what goes out in sendSeconds; then close_notify and the end.
class TlsFloodServer
{
public:
    TlsFloodServer(SSL_CTX *ctx, const std::string &pattern, std::size_t total, double seconds)
        : m_ctx(ctx), m_pattern(pattern), m_total(total), m_seconds(seconds)
    {
        m_listen = bindLoopback(SOCK_STREAM, m_port);
        m_thread = std::thread([this] { run(); });
    }
    ~TlsFloodServer()
    {
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
    }
    uint16_t port() const { return m_port; }
    std::size_t sent() const { return m_sent.load(); }
    bool finished() const { return m_finished.load(); }

private:
    void run()
    {
        if (g_senderCpu >= 0)
            pinThisThread(g_senderCpu);
        pollfd p{m_listen, POLLIN, 0};
        const int fd = poll(&p, 1, 10000) > 0 ? accept(m_listen, nullptr, nullptr) : -1;
        if (fd < 0) {
            m_finished = true;
            return;
        }
        setTimeout(fd, SO_SNDTIMEO, 2000);
        SSL *ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            const double end = nowSeconds() + m_seconds;
            std::size_t sent = 0, at = 0;
            while (sent < m_total && nowSeconds() < end) {
                const std::size_t n =
                    std::min<std::size_t>({16 * 1024, m_total - sent, m_pattern.size() - at});
                const int w = SSL_write(ssl, m_pattern.data() + at, int(n));
                if (w <= 0)
                    break;
                sent += std::size_t(w);
                m_sent = sent;
                at = (at + std::size_t(w)) % m_pattern.size();
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        close(fd);
        m_finished = true;
    }

    SSL_CTX *m_ctx;
    const std::string &m_pattern;
    std::size_t m_total;
    double m_seconds;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<std::size_t> m_sent{0};
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

// MB/s of a bare OpenSSL client reading and discarding the flood, from connect to the end.
double bareReaderMBps(Identity &id, const std::string &pattern, std::size_t total, double seconds)
{
    TlsFloodServer server(id.server->handle(), pattern, total, seconds);
    const double t0 = nowSeconds();
    const int fd = connectTcp(server.port());
    if (fd < 0)
        return 0;
    setTimeout(fd, SO_RCVTIMEO, 5000);
    SSL *ssl = SSL_new(id.client->handle());
    SSL_set_fd(ssl, fd);
    std::size_t got = 0;
    if (SSL_connect(ssl) == 1) {
        std::vector<char> buf(64 * 1024);
        for (int n; (n = SSL_read(ssl, buf.data(), int(buf.size()))) > 0;)
            got += std::size_t(n);
    }
    const double t = nowSeconds() - t0;
    SSL_free(ssl);
    close(fd);
    return double(got) / 1e6 / t;
}

struct WindowFlood
{
    std::size_t bytes = 0;
    double seconds = 0;
    bool ended = false;
    double activationMs = 0;
    LatenessProbe::Stats late;
};

WindowFlood windowFlood(Identity &id, const std::string &pattern, std::size_t total, double seconds)
{
    WindowFlood r;
    Window w;
    TForm1 &f = w.form;
    f.rbTCP->setChecked(true);
    f.Crb->setChecked(true);
    f.Rhexrb->setChecked(true);
    f.TlsCb->setChecked(true);
    f.TlsOptions->CaFileEd->setText(QString::fromStdString(id.files.certificateFile));
    f.Iped->setText(QStringLiteral("127.0.0.1"));
    spinFor(0.2);
    TlsFloodServer server(id.server->handle(), pattern, total, seconds);
    LatenessProbe probe;
    PaintWatch paints(w.area());
    const double t0 = nowSeconds();
    f.Ported->setValue(server.port());
    // Checking Active reads the files named in the options (the system's trusted certificates
    // were read when the box was checked): its time is a figure of its own, the flood's
    // lateness is what follows it.
    f.ActiveCb->setChecked(true);
    r.activationMs = (nowSeconds() - t0) * 1000;
    probe.start();
    r.ended =
        spinUntil([&] { return server.finished() && !f.ActiveCb->isChecked(); }, seconds + 60);
    const double drained = nowSeconds();
    f.Memo1->flush();
    const double shown = paints.shownAfter(drained, 2);
    probe.stop();
    r.seconds = shown - t0;
    r.bytes = server.sent();
    r.late = probe.stats();
    return r;
}

int runHex(Report &rep, const Options &opt, Goals &goals)
{
    Identity id;
    if (!id.make())
        return 1;
    const std::size_t total = opt.quick ? std::size_t(64) << 20 : std::size_t(512) << 20;
    const double seconds = opt.quick ? 20 : 60;
    const std::string pattern = randomPattern(1 << 20);
    std::vector<double> baselines{bareReaderMBps(id, pattern, total, seconds)};
    std::vector<double> rates, activations;
    LatenessProbe::Stats worst;
    bool allEnded = true;
    for (int i = 0; i < FloodsPerScenario; ++i) {
        const WindowFlood r = windowFlood(id, pattern, total, seconds);
        baselines.push_back(bareReaderMBps(id, pattern, total, seconds));
        allEnded = allEnded && r.ended && r.bytes == total;
        const double mbps = double(r.bytes) / 1e6 / r.seconds;
        rates.push_back(mbps);
        activations.push_back(r.activationMs);
        if (r.late.max > worst.max)
            worst = r.late;
        rep.note(fmt("TLS hex flood %.0f: %.0f MiB in %.2f s, ", i + 1, double(r.bytes >> 20),
                     r.seconds) +
                 "lateness " + lateText(r.late));
    }
    const double base = median(baselines);
    const double rate = median(rates);
    rep.figure("TLS hex flood into the window", rate, "MB/s", "bare OpenSSL reader (median)", base,
               fmt("floods %.0f %.0f %.0f MB/s", rates[0], rates[1], rates[2]));
    rep.figure("TLS hex flood: lateness max", worst.max, "ms", "goal", GoalFloodLateMaxMs,
               lateText(worst));
    rep.figure("TLS client: checking Active (its files read)", median(activations), "ms", "", 0,
               fmt("%.1f %.1f %.1f ms", activations[0], activations[1], activations[2]));
    goals.judge(allEnded, "TLS hex floods: every byte reached the window and the end was seen");
    goals.judge(rate >= GoalShare * base,
                fmt("TLS hex flood %.0f MB/s >= %.1f x the bare reader's %.0f MB/s", rate,
                    GoalShare, base));
    goals.judge(worst.max < GoalFloodLateMaxMs, fmt("TLS hex flood: lateness max %.1f ms < %.0f ms",
                                                    worst.max, GoalFloodLateMaxMs));
    return 0;
}

int runActivate(Report &rep, const Options &, Goals &)
{
    Identity id;
    if (!id.make())
        return 1;
    const std::string pattern = randomPattern(1 << 10);
    Window w;
    TForm1 &f = w.form;
    f.rbTCP->setChecked(true);
    f.Crb->setChecked(true);
    f.TlsOptions->CaFileEd->setText(QString::fromStdString(id.files.certificateFile));
    f.Iped->setText(QStringLiteral("127.0.0.1"));
    spinFor(0.2);
    const LatenessProbe::Stats idle = idleLateness(1);
    std::vector<double> rounds;
    bool allConnected = true;
    for (int i = 0; i < Activations; ++i) {
        TlsFloodServer server(id.server->handle(), pattern, pattern.size(), 5);
        f.Ported->setValue(server.port());
        LatenessProbe probe;
        probe.start();
        // As a person does it: the box, a moment, then Active.
        f.TlsCb->setChecked(true);
        spinFor(0.1);
        f.ActiveCb->setChecked(true);
        allConnected = spinUntil([&] { return f.cs->Active(); }, 5) && allConnected;
        probe.stop();
        spinUntil([&] { return server.finished() && !f.ActiveCb->isChecked(); }, 10);
        f.ActiveCb->setChecked(false);
        f.TlsCb->setChecked(false);
        rounds.push_back(probe.stats().max);
    }
    if (!allConnected)
        std::fprintf(stderr, "bench_tls: an activation did not connect\n");
    std::string each;
    for (double ms : rounds)
        each += fmt(" %.1f", ms);
    rep.figure("TLS activation: GUI lateness max", *std::max_element(rounds.begin(), rounds.end()),
               "ms", "idle window max", std::max(idle.max, 0.001), "per activation (ms):" + each);
    return allConnected ? 0 : 1;
}

int runConnect(Report &rep, const Options &, Goals &goals)
{
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    Window w;
    TForm1 &f = w.form;
    f.rbTCP->setChecked(true);
    f.Srb->setChecked(true);
    f.TlsCb->setChecked(true);
    f.Ported->setValue(0);
    f.ActiveCb->setChecked(true);
    if (!f.ss->Active())
        return 1;
    const uint16_t port = f.ss->LocalPort();
    drelmon::tls::ClientOptions options;
    options.caFile = (data.path() + "/drelmon/server-certificate.pem").toStdString();
    const uint32_t before = ConnectedClients;
    // The clients run in a process of their own, as real ones do: in this one their handshakes
    // would share OpenSSL's locks with the window's.
    QProcess clients;
    clients.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const LatenessProbe::Stats idle = idleLateness(1);
    LatenessProbe probe;
    probe.start();
    const double t0 = nowSeconds();
    clients.start(QCoreApplication::applicationFilePath(),
                  {"clients", QString::number(port), QString::fromStdString(options.caFile),
                   QString::number(Clients), QString::number(g_windowCpu)});
    const bool all = spinUntil([&] { return ConnectedClients - before >= uint32_t(Clients); }, 30);
    const double served = nowSeconds() - t0;
    const uint32_t counted = ConnectedClients - before;
    spinFor(0.2);
    probe.stop();
    QByteArray said;
    spinUntil([&] { return (said += clients.readAllStandardOutput()).contains('\n'); }, 10);
    const int verified = said.trimmed().toInt();
    clients.closeWriteChannel();
    spinUntil([&] { return clients.state() == QProcess::NotRunning; }, 20);
    spinUntil([&] { return ConnectedClients == before; }, 10);
    const LatenessProbe::Stats late = probe.stats();
    rep.figure(fmt("%.0f TLS clients at once: all served in", Clients), served * 1000, "ms",
               fmt("%.0f served, %.0f verified the server", double(counted), double(verified)), 0);
    rep.figure(fmt("%.0f TLS clients at once: lateness max", Clients), late.max, "ms",
               "idle window max", std::max(idle.max, 0.001), lateText(late));
    goals.judge(all && verified == Clients,
                fmt("%.0f TLS clients connecting at once: all served", Clients));
    goals.judge(late.max < GoalConnectLateMaxMs,
                fmt("%.0f TLS clients at once: lateness max %.1f ms < %.0f ms", Clients, late.max,
                    GoalConnectLateMaxMs));
    f.ActiveCb->setChecked(false);
    return 0;
}

// The child process of "connect": n TLS clients at once, each verifying the server; says how
// many verified once all are through, and holds the connections until its input ends.
int runClients(uint16_t port, const std::string &caFile, int n, int windowCpu)
{
    // Every core but the window's: the clients' handshakes must not take its turns.
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < CPU_SETSIZE && cpu < int(std::thread::hardware_concurrency()); ++cpu)
        if (cpu != windowCpu)
            CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
    drelmon::tls::ClientOptions options;
    options.caFile = caFile;
    std::string error;
    auto context = drelmon::tls::TlsContext::client(options, error);
    if (!context) {
        std::fprintf(stderr, "bench_tls: %s\n", error.c_str());
        return 1;
    }
    std::atomic<bool> release{false};
    std::atomic<int> verified{0}, done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&] {
            const int fd = connectTcp(port);
            SSL *ssl = fd >= 0 ? SSL_new(context->handle()) : nullptr;
            if (ssl) {
                setTimeout(fd, SO_RCVTIMEO, 20000);
                SSL_set_fd(ssl, fd);
                SSL_set_tlsext_host_name(ssl, "localhost");
                SSL_set1_host(ssl, "localhost");
                if (SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK)
                    ++verified;
            }
            ++done;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (ssl) {
                SSL_shutdown(ssl);
                SSL_free(ssl);
            }
            if (fd >= 0)
                close(fd);
        });
    }
    while (done < n)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("%d\n", verified.load());
    std::fflush(stdout);
    char line[16];
    while (std::fgets(line, sizeof line, stdin)) {
    }
    release = true;
    for (std::thread &t : threads)
        t.join();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 6 && std::strcmp(argv[1], "clients") == 0)
        return runClients(uint16_t(std::atoi(argv[2])), argv[3], std::atoi(argv[4]),
                          std::atoi(argv[5]));
    const Options opt = parseOptions(argc, argv);
    const std::string scenario = opt.rest.empty() ? std::string() : opt.rest.front();
    // The window on the least busy core: for the flood its sender on the next, for the
    // connects the clients on all the others.
    const std::vector<int> cpus = idlestCpus(2);
    if (cpus.size() == 2 && pinThisThread(cpus[0])) {
        g_windowCpu = cpus[0];
        if (scenario == "hex")
            g_senderCpu = cpus[1];
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Drelmon"));
    Report rep("tls", opt);
    drelmon::setDialogSink([](drelmon::DialogKind, const QString &, const QString &text) {
        std::fprintf(stderr, "bench_tls: the window reported: %s\n", qPrintable(text));
    });
    Goals goals;
    int status = 2;
    if (scenario == "hex")
        status = runHex(rep, opt, goals);
    else if (scenario == "connect")
        status = runConnect(rep, opt, goals);
    else if (scenario == "activate")
        status = runActivate(rep, opt, goals);
    else
        std::fprintf(stderr, "usage: bench_tls hex|connect|activate [--quick] [--json FILE]\n");
    goals.report(rep);
    return status;
}
