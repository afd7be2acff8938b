#include "tlsoptionsdialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QLineEdit *pathField(QWidget *parent, const char *name, const QString &accessible,
                     const QString &placeholder = QString())
{
    auto *field = new QLineEdit(parent);
    field->setObjectName(QString::fromLatin1(name));
    field->setAccessibleName(accessible);
    field->setPlaceholderText(placeholder);
    field->setMinimumWidth(280);
    field->setClearButtonEnabled(true);
    return field;
}

std::string bytesOf(const QLineEdit *field)
{
    return QFile::encodeName(field->text().trimmed()).toStdString();
}

} // namespace

TlsOptionsDialog::TlsOptionsDialog(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("TlsOptionsDialog"));
    setWindowTitle(QStringLiteral("TLS options"));
    setAccessibleName(QStringLiteral("TLS options"));

    VerifyCb = new QCheckBox(QStringLiteral("Verify certificate"), this);
    VerifyCb->setObjectName(QStringLiteral("VerifyCb"));
    VerifyCb->setAccessibleName(QStringLiteral("Verify certificate"));
    VerifyCb->setToolTip(QStringLiteral(
        "Verify certificate: the client ends the connection, before any byte is sent, when the "
        "server's certificate does not verify (issuer, dates, name); off, it goes on and the "
        "Log says why it did not verify"));
    VerifyCb->setChecked(true);
    CaFileEd = pathField(this, "CaFileEd", QStringLiteral("CA file"),
                         QStringLiteral("trusted besides the system's store"));
    ClientCertEd = pathField(this, "ClientCertEd", QStringLiteral("Client certificate"),
                             QStringLiteral("PEM, sent when the server asks"));
    ClientKeyEd = pathField(this, "ClientKeyEd", QStringLiteral("Client key"),
                            QStringLiteral("PEM; empty: in the certificate's file"));
    ServerNameEd = pathField(this, "ServerNameEd", QStringLiteral("Server name (SNI)"),
                             QStringLiteral("the host in IP"));
    AlpnEd =
        pathField(this, "AlpnEd", QStringLiteral("ALPN protocols"), QStringLiteral("h2,http/1.1"));
    ServerCertEd = pathField(this, "ServerCertEd", QStringLiteral("Server certificate"),
                             QStringLiteral("empty: generated for this user"));
    ServerKeyEd = pathField(this, "ServerKeyEd", QStringLiteral("Server key"),
                            QStringLiteral("PEM; empty: in the certificate's file"));
    AskClientCertCb = new QCheckBox(QStringLiteral("Ask clients for a certificate"), this);
    AskClientCertCb->setObjectName(QStringLiteral("AskClientCertCb"));
    AskClientCertCb->setAccessibleName(QStringLiteral("Ask clients for a certificate"));
    AskClientCertCb->setToolTip(QStringLiteral(
        "The server asks each client for a certificate, checks it against the CA file and logs "
        "it; a client without one is served all the same"));

    // One form, so that the fields of both parts line up.
    auto *clientTitle = new QLabel(QStringLiteral("Client"), this);
    auto *serverTitle = new QLabel(QStringLiteral("Server (CA file and ALPN as above)"), this);
    for (QLabel *title : {clientTitle, serverTitle}) {
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
    }
    auto *form = new QFormLayout;
    form->addRow(clientTitle);
    form->addRow(VerifyCb);
    form->addRow(QStringLiteral("CA file:"), CaFileEd);
    form->addRow(QStringLiteral("Client certificate:"), ClientCertEd);
    form->addRow(QStringLiteral("Client key:"), ClientKeyEd);
    form->addRow(QStringLiteral("Server name (SNI):"), ServerNameEd);
    form->addRow(QStringLiteral("ALPN protocols:"), AlpnEd);
    form->addRow(serverTitle);
    form->addRow(QStringLiteral("Server certificate:"), ServerCertEd);
    form->addRow(QStringLiteral("Server key:"), ServerKeyEd);
    form->addRow(AskClientCertCb);
    // Each label names its field for the keyboard too.
    for (int row = 0; row < form->rowCount(); ++row) {
        QLayoutItem *label = form->itemAt(row, QFormLayout::LabelRole);
        QLayoutItem *field = form->itemAt(row, QFormLayout::FieldRole);
        if (auto *text = label ? qobject_cast<QLabel *>(label->widget()) : nullptr)
            text->setBuddy(field->widget());
    }

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->setObjectName(QStringLiteral("TlsOptionsButtons"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

drelmon::tls::ClientOptions TlsOptionsDialog::clientOptions() const
{
    drelmon::tls::ClientOptions options;
    options.verifyPeer = VerifyCb->isChecked();
    options.caFile = bytesOf(CaFileEd);
    options.certificateFile = bytesOf(ClientCertEd);
    options.keyFile = bytesOf(ClientKeyEd);
    options.serverName = bytesOf(ServerNameEd);
    options.alpn = bytesOf(AlpnEd);
    return options;
}

drelmon::tls::ServerOptions TlsOptionsDialog::serverOptions() const
{
    drelmon::tls::ServerOptions options;
    options.certificateFile = bytesOf(ServerCertEd);
    options.keyFile = bytesOf(ServerKeyEd);
    options.requestClientCertificate = AskClientCertCb->isChecked();
    options.caFile = bytesOf(CaFileEd);
    options.alpn = bytesOf(AlpnEd);
    return options;
}
