#pragma once

// The TLS options of the connection row, in a small window of their own: what the client
// verifies and presents, the server name and ALPN it sends, and the server's own certificate.
// Not modal: the values are read when a TLS connection or listening starts.

#include "tlsoptions.h"

#include <QDialog>

class QCheckBox;
class QLineEdit;

class TlsOptionsDialog : public QDialog
{
    Q_OBJECT
public:
    explicit TlsOptionsDialog(QWidget *parent = nullptr);

    QCheckBox *VerifyCb;        // "Verify certificate", on at start
    QLineEdit *CaFileEd;        // trusted besides the system's store
    QLineEdit *ClientCertEd;    // presented when a server asks
    QLineEdit *ClientKeyEd;     // empty: in the certificate's file
    QLineEdit *ServerNameEd;    // SNI and the name checked; empty: the host in IP
    QLineEdit *AlpnEd;          // "h2,http/1.1"
    QLineEdit *ServerCertEd;    // empty: this user's generated certificate
    QLineEdit *ServerKeyEd;     // empty: in the certificate's file
    QCheckBox *AskClientCertCb; // the server asks clients for a certificate

    drelmon::tls::ClientOptions clientOptions() const;
    drelmon::tls::ServerOptions serverOptions() const;
};
