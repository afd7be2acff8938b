// Start-up: process start to the first paint of the real window, against a bare window of as
// many controls (43) of the same kinds, timed from outside.
//
// Without --child this is the driver: it starts itself as a child, alternating the two
// windows, reading the clock just before each start. The child shows its window and, at the
// first paint event, writes how long ago that was and ends at once.

#include "benchreport.h"
#include "mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Times how long a window takes from process start to its first paint, by running the program
// again as its own child. The driver passes the window kind and a clock reading on the command
// line. The child builds that window under an application-wide event filter, which prints the
// elapsed nanoseconds to stdout and ends the process. The driver reads that number through a pipe,
// treats any other ending as a failed run, and compares the medians of the two kinds.
extern char **environ;

namespace {

// On Linux the steady clock counts from a point common to all processes, so the child can subtract
// a reading the driver took.
long long monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The controls of the real window by kind, laid out plainly, with no handlers behind them.
class BareWindow : public QWidget
{
public:
    BareWindow()
    {
        auto *top = new QVBoxLayout(this);
        auto *group = new QGroupBox(QStringLiteral("Tranlater"), this);
        auto *g = new QHBoxLayout(group);
        for (int i = 0; i < 3; ++i) {
            g->addWidget(new QLabel(QStringLiteral("Label"), group));
            g->addWidget(new QLineEdit(group));
            g->addWidget(tool(group));
        }
        top->addWidget(group);

        // Made without a parent: addLayout below hands the row to the outer layout, which then
        // owns it.
        auto *row = new QHBoxLayout;
        for (int i = 0; i < 2; ++i)
            row->addWidget(new QLabel(QStringLiteral("Label"), this));
        row->addWidget(new QLineEdit(QStringLiteral("127.0.0.1"), this));
        row->addWidget(new QSpinBox(this));
        for (int i = 0; i < 2; ++i)
            row->addWidget(new QRadioButton(QStringLiteral("Radio"), this));
        row->addWidget(new QCheckBox(QStringLiteral("Active"), this));
        top->addLayout(row);

        auto *modes = new QHBoxLayout;
        modes->addWidget(new QLabel(QStringLiteral("Label"), this));
        modes->addWidget(new QLabel(QStringLiteral("Label"), this));
        modes->addWidget(new QCheckBox(QStringLiteral("content in []"), this));
        modes->addWidget(panel(this));
        modes->addWidget(tool(this));
        modes->addWidget(panel(this));
        top->addLayout(modes);

        top->addWidget(new QPlainTextEdit(this), 1);
        auto *log = new QHBoxLayout;
        log->addWidget(new QLabel(QStringLiteral("Log"), this));
        log->addWidget(tool(this));
        top->addLayout(log);
        top->addWidget(new QPlainTextEdit(this));
        auto *bevel = new QFrame(this);
        bevel->setFrameShape(QFrame::HLine);
        top->addWidget(bevel);
        top->addWidget(new QPlainTextEdit(this));

        auto *send = new QHBoxLayout;
        send->addWidget(panel(this));
        send->addWidget(new QLabel(QStringLiteral("Label"), this));
        for (int i = 0; i < 3; ++i)
            send->addWidget(new QCheckBox(QStringLiteral("Check"), this));
        send->addWidget(tool(this));
        top->addLayout(send);

        (new QLineEdit(this))->hide();
        // Like the line edit above, this is in no layout and stays hidden when the window is
        // shown, so it adds construction cost but no painting.
        tool(this)->hide();
    }

private:
    static QToolButton *tool(QWidget *parent)
    {
        auto *b = new QToolButton(parent);
        b->setText(QStringLiteral("Button"));
        b->setAutoRaise(true);
        b->setFocusPolicy(Qt::NoFocus);
        return b;
    }
    // A panel holding a radio pair: three controls.
    static QWidget *panel(QWidget *parent)
    {
        // Radio buttons exclude their siblings, so a parent of its own keeps each pair independent
        // of the others.
        auto *p = new QWidget(parent);
        auto *l = new QHBoxLayout(p);
        l->addWidget(new QRadioButton(QStringLiteral("A"), p));
        l->addWidget(new QRadioButton(QStringLiteral("B"), p));
        return p;
    }
};

// Ends the process at the first paint event, writing the time since the driver's start.
class FirstPaint : public QObject
{
public:
    explicit FirstPaint(long long startNs) : m_startNs(startNs) {}

protected:
    // Installed on the application, this sees events before their receivers do, so the time ends
    // as the first widget is about to paint. Paint events can also go to a QWindow, which the
    // widget test passes over.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            std::printf("%lld\n", monotonicNs() - m_startNs);
            // _Exit does not flush stdio, and output to a pipe is buffered, so without this the
            // number would be lost.
            std::fflush(stdout);
            std::_Exit(0);
        }
        return false;
    }

private:
    long long m_startNs;
};

int child(int argc, char **argv, const std::string &kind, long long startNs)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Drelmon"));
    QApplication::setApplicationDisplayName(QStringLiteral("Drelmon"));
    FirstPaint paint(startNs);
    // The filter has to be in place before either window is shown, or the first paint could pass
    // unseen.
    app.installEventFilter(&paint);
    // Without this limit the driver would wait on the pipe for as long as the child lived. Status
    // 3 makes runChild report a failure.
    QTimer::singleShot(10000, &app, [] { std::_Exit(3); }); // never painted
    if (kind == "form") {
        TForm1 form;
        form.show();
        return app.exec();
    }
    BareWindow bare;
    bare.show();
    return app.exec();
}

// Milliseconds from just before the start to the child's first paint; negative on failure.
double runChild(const char *self, const char *kind)
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Read before the spawn, so process creation, library loading and QApplication set-up all
    // count.
    const std::string start = std::to_string(monotonicNs());
    char *args[] = {const_cast<char *>(self), const_cast<char *>("--child"),
                    const_cast<char *>(kind), const_cast<char *>(start.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The driver's own write end must go before the read loop, which would otherwise never see end
    // of file.
    close(out[1]);
    std::string text;
    char buf[64];
    // A failed spawn skips the loop. The number may come in pieces, so they are joined until the
    // child's end closes.
    for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, std::size_t(n));
    close(out[0]);
    int status = 0;
    // After a failed spawn, rc ends the test before waitpid, as there is no child to wait for.
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return -1;
    // Nanoseconds to milliseconds: "250000000" gives 250.
    return std::atof(text.c_str()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && std::string(argv[1]) == "--child")
        return child(argc, argv, argv[2], std::atoll(argv[3]));

    const bench::Options opt = bench::parseOptions(argc, argv);
    bench::Report rep("startup", opt);
    const int runs = opt.quick ? 3 : 5;
    const char *display = std::getenv("DISPLAY");
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    // With QT_QPA_PLATFORM=offscreen the note reads "offscreen (no X server)"; unset or xcb, it
    // names the X11 display.
    rep.note(std::string("display: ") + (platform && std::string(platform) != "xcb"
                                             ? std::string(platform) + " (no X server)"
                                             : std::string("X11 ") + (display ? display : "?")));
    std::vector<double> form, bare;
    runChild("/proc/self/exe", "bare"); // warm the page cache for both
    runChild("/proc/self/exe", "form");
    // Taking turns spreads a drift in machine load over both windows.
    for (int i = 0; i < runs; ++i) {
        bare.push_back(runChild("/proc/self/exe", "bare"));
        form.push_back(runChild("/proc/self/exe", "form"));
    }
    // A failed run is -1, which would pull the median down and flatter the result, so one failure
    // ends the benchmark.
    for (const double v : form)
        if (v < 0) {
            rep.note("a start of the real window never painted");
            return 1;
        }
    for (const double v : bare)
        if (v < 0) {
            rep.note("a start of the bare window never painted");
            return 1;
        }
    const double f = bench::median(form), b = bench::median(bare);
    rep.figure("process start to first paint, TForm1", f, "ms", "bare window of 43 controls", b,
               std::to_string(runs) + " runs each, median");
    char verdict[160];
    // For example, 250 ms against 200 ms is 1.25 x and held; 280 ms is 1.40 x and missed. A missed
    // goal shows in the note alone, as the exit status is still 0.
    std::snprintf(verdict, sizeof verdict, "goal %s start-up at %.2f x the bare window (<= 1.3)",
                  f <= 1.3 * b ? "held:  " : "MISSED:", f / b);
    rep.note(verdict);
    return 0;
}
