// The window's TLS: the "TLS" box beside Active, its options window, and what a TCP activation
// with TLS on sets up (the client's or the server's context, the server's own certificate).

#include "mainwindow.h"
#include "tlsoptionsdialog.h"

#include "certificatefacts.h"
#include "dialogs.h"
#include "serveridentity.h"
#include "tlscontext.h"
#include "truststore.h"

#include <QCheckBox>
#include <QRadioButton>
#include <QToolButton>

void TForm1::setupTls()
{
    // Keyboard: Alt+L and Alt+O. They take no Tab stop, as the flat buttons take none, so the
    // connection row's order stays as it is.
    TlsCb = new QCheckBox(QStringLiteral("T&LS"), this);
    TlsCb->setObjectName(QStringLiteral("TlsCb"));
    TlsCb->setAccessibleName(QStringLiteral("TLS"));
    TlsCb->setToolTip(QStringLiteral(
        "TLS: the TCP client connects, and the TCP server serves, over TLS; change it while "
        "Active is off"));
    TlsCb->setFocusPolicy(Qt::NoFocus);
    TlsOptionsButton = new QToolButton(this);
    TlsOptionsButton->setObjectName(QStringLiteral("TlsOptionsButton"));
    TlsOptionsButton->setText(QStringLiteral("TLS &options…"));
    TlsOptionsButton->setAccessibleName(QStringLiteral("TLS options…"));
    // Framed at rest like the window's other buttons: auto-raised, it reads as a label.
    TlsOptionsButton->setAutoRaise(false);
    TlsOptionsButton->setFocusPolicy(Qt::NoFocus);
    TlsOptions = new TlsOptionsDialog(this);
    TlsOptions->setWindowFlag(Qt::Window);
    connect(TlsOptionsButton, &QToolButton::clicked, this, [this] {
        TlsOptions->show();
        TlsOptions->raise();
        TlsOptions->activateWindow();
    });
}

void TForm1::wireTls()
{
    const auto follow = [this] { TlsCb->setEnabled(rbTCP->isChecked() && !ActiveCb->isChecked()); };
    connect(ActiveCb, &QCheckBox::toggled, this, follow);
    connect(rbTCP, &QRadioButton::toggled, this, follow);
    // The system's trusted certificates take tens of milliseconds to read: they are read off
    // this thread once TLS is wanted, so that checking Active finds them ready.
    connect(TlsCb, &QCheckBox::toggled, this, [](bool on) {
        if (on)
            drelmon::tls::TrustStore::preload();
    });
    const auto message = [this](QObject *, TCustomWinSocket *Socket, const QString &Text) {
        drelmon::guardedEvent([&] { logLine(Text, peerOf(Socket)); });
    };
    cs->OnTlsMessage = message;
    ss->OnTlsMessage = message;
}

bool TForm1::prepareTls(bool client)
{
    m_listenLines.clear();
    if (!TlsCb->isChecked()) {
        cs->setTls(nullptr);
        ss->setTls(nullptr);
        return true;
    }
    std::string error;
    std::shared_ptr<drelmon::tls::TlsContext> context;
    if (client) {
        context = drelmon::tls::TlsContext::client(TlsOptions->clientOptions(), error);
    } else {
        drelmon::tls::ServerOptions options = TlsOptions->serverOptions();
        bool created = false;
        if (options.certificateFile.empty()) {
            drelmon::tls::ServerIdentity identity;
            if (drelmon::tls::ensureServerIdentity(drelmon::tls::defaultIdentityFolder(),
                                                   drelmon::tls::localHostName(), identity, created,
                                                   error)) {
                options.certificateFile = identity.certificateFile;
                options.keyFile = identity.keyFile;
            }
        }
        if (!options.certificateFile.empty())
            context = drelmon::tls::TlsContext::server(options, error);
        std::string fingerprint;
        if (context && drelmon::tls::fingerprintOfFile(options.certificateFile, fingerprint, error))
            m_listenLines << QStringLiteral("TLS: server certificate %1%2")
                                 .arg(QString::fromLocal8Bit(options.certificateFile.c_str()),
                                      created ? QStringLiteral(" (made now for this user)")
                                              : QString())
                          << QStringLiteral("TLS: SHA-256 fingerprint %1")
                                 .arg(QString::fromStdString(fingerprint));
        else
            context.reset();
    }
    if (!context) {
        // Nothing was started: the box unchecks as for any attempt that failed.
        logLine(QStringLiteral("TLS: ") + QString::fromLocal8Bit(error.c_str()));
        ActiveCb->setChecked(false);
        return false;
    }
    if (client)
        cs->setTls(std::move(context));
    else
        ss->setTls(std::move(context));
    return true;
}

void TForm1::logTlsSession(TCustomWinSocket *Socket)
{
    if (!Socket)
        return;
    for (const QString &line : Socket->TlsInfo())
        logLine(line, peerOf(Socket));
}

void TForm1::logListeningCertificate()
{
    for (const QString &line : m_listenLines)
        logLine(line);
}
