#include "tlsengine.h"

#include "certificatefacts.h"
#include "sslerrors.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <limits>

namespace drelmon::tls {

namespace {

// "[::1]" as the host text of an IPv6 literal.
std::string withoutBrackets(const std::string &host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

} // namespace

TlsEngine::TlsEngine(std::shared_ptr<const TlsContext> context, const std::string &peerHost)
    : m_context(std::move(context))
{
    clearSslErrors();
    m_ssl = SSL_new(m_context->handle());
    m_in = BIO_new(BIO_s_mem());
    m_out = BIO_new(BIO_s_mem());
    if (!m_ssl || !m_in || !m_out) {
        BIO_free(m_in);
        BIO_free(m_out);
        m_in = m_out = nullptr;
        m_state = State::Failed;
        m_failure = "cannot start TLS: " + takeSslError();
        return;
    }
    // An empty input buffer means "more to come", not the end of the stream.
    BIO_set_mem_eof_return(m_in, -1);
    BIO_set_mem_eof_return(m_out, -1);
    SSL_set_bio(m_ssl, m_in, m_out);
    if (m_context->isServer()) {
        SSL_set_accept_state(m_ssl);
        return;
    }
    SSL_set_connect_state(m_ssl);
    const ClientOptions &options = m_context->clientOptions();
    const std::string name =
        withoutBrackets(options.serverName.empty() ? peerHost : options.serverName);
    if (name.empty())
        return;
    X509_VERIFY_PARAM *param = SSL_get0_param(m_ssl);
    // An IP literal is checked against the IP SANs and is never sent as SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1)
        return;
    clearSslErrors();
    SSL_set_tlsext_host_name(m_ssl, name.c_str());
    SSL_set_hostflags(m_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(m_ssl, name.c_str());
}

TlsEngine::~TlsEngine()
{
    SSL_free(m_ssl); // frees both buffers
}

void TlsEngine::feed(const char *data, std::size_t n)
{
    if (!m_in || n == 0)
        return;
    BIO_write(m_in, data, int(std::min<std::size_t>(n, std::numeric_limits<int>::max())));
}

void TlsEngine::fail(int result)
{
    const int error = SSL_get_error(m_ssl, result);
    const long verify = SSL_get_verify_result(m_ssl);
    if (m_state == State::Handshaking && verify != X509_V_OK &&
        SSL_get_verify_mode(m_ssl) & SSL_VERIFY_PEER && !m_context->isServer()) {
        m_failure =
            std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
        clearSslErrors();
    } else if (error == SSL_ERROR_SYSCALL) {
        m_failure = takeSslError("the peer ended the connection");
    } else {
        m_failure = takeSslError();
    }
    m_state = State::Failed;
}

TlsEngine::Handshake TlsEngine::handshake()
{
    if (m_state == State::Failed)
        return Handshake::Failed;
    if (m_state != State::Handshaking)
        return Handshake::Done;
    clearSslErrors();
    const int result = SSL_do_handshake(m_ssl);
    if (result == 1) {
        m_state = State::Open;
        return Handshake::Done;
    }
    const int error = SSL_get_error(m_ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (m_inputEnded) {
            m_failure = "the peer ended the connection during the handshake";
            m_state = State::Failed;
            return Handshake::Failed;
        }
        return Handshake::InProgress;
    }
    fail(result);
    return Handshake::Failed;
}

TlsEngine::Read TlsEngine::read(char *buf, std::size_t n, std::size_t &got)
{
    got = 0;
    if (m_state == State::PeerClosed)
        return Read::Closed;
    if (m_state != State::Open)
        return m_state == State::Failed ? Read::Failed : Read::NeedMore;
    clearSslErrors();
    const int result = SSL_read_ex(m_ssl, buf, n, &got);
    if (result == 1)
        return Read::Got;
    got = 0;
    switch (SSL_get_error(m_ssl, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return Read::NeedMore;
    case SSL_ERROR_ZERO_RETURN:
        m_state = State::PeerClosed;
        return Read::Closed;
    default:
        fail(result);
        return Read::Failed;
    }
}

bool TlsEngine::write(const char *data, std::size_t n)
{
    if (m_state != State::Open || m_closeSent)
        return false;
    if (n == 0)
        return true;
    clearSslErrors();
    std::size_t written = 0;
    // The output buffer grows as needed, so a write never stops half way.
    if (SSL_write_ex(m_ssl, data, n, &written) == 1 && written == n)
        return true;
    fail(0);
    return false;
}

std::size_t TlsEngine::takeOutgoing(std::string &out)
{
    const std::size_t pending = outgoingSize();
    if (pending == 0)
        return 0;
    const std::size_t held = out.size();
    out.resize(held + pending);
    const int got = BIO_read(m_out, out.data() + held, int(pending));
    out.resize(held + std::size_t(std::max(got, 0)));
    return std::size_t(std::max(got, 0));
}

std::size_t TlsEngine::outgoingSize() const
{
    return m_out ? BIO_ctrl_pending(m_out) : 0;
}

void TlsEngine::close()
{
    if (m_closeSent || !m_ssl)
        return;
    m_closeSent = true;
    if (m_state != State::Open && m_state != State::PeerClosed)
        return;
    clearSslErrors();
    SSL_shutdown(m_ssl);
    clearSslErrors();
}

std::string TlsEngine::version() const
{
    return m_ssl ? SSL_get_version(m_ssl) : "";
}

std::string TlsEngine::cipher() const
{
    const char *name = m_ssl ? SSL_get_cipher_name(m_ssl) : nullptr;
    return name ? name : "";
}

std::string TlsEngine::alpn() const
{
    const unsigned char *name = nullptr;
    unsigned int length = 0;
    if (m_ssl)
        SSL_get0_alpn_selected(m_ssl, &name, &length);
    return name ? std::string(reinterpret_cast<const char *>(name), length) : std::string();
}

std::string TlsEngine::summaryLine() const
{
    const std::string protocol = alpn();
    return "TLS: " + version() + " " + cipher() + ", ALPN " +
           (protocol.empty() ? std::string("none") : protocol);
}

std::string TlsEngine::certificateLine() const
{
    X509 *peer = m_ssl ? SSL_get0_peer_certificate(m_ssl) : nullptr;
    if (!peer)
        return {};
    return drelmon::tls::certificateLine(certificateFacts(peer), verified(), verifyError());
}

bool TlsEngine::verified() const
{
    return m_ssl && SSL_get0_peer_certificate(m_ssl) && SSL_get_verify_result(m_ssl) == X509_V_OK;
}

std::string TlsEngine::verifyError() const
{
    if (!m_ssl)
        return {};
    if (!SSL_get0_peer_certificate(m_ssl))
        return "no certificate";
    const long result = SSL_get_verify_result(m_ssl);
    return result == X509_V_OK ? std::string() : X509_verify_cert_error_string(result);
}

} // namespace drelmon::tls
