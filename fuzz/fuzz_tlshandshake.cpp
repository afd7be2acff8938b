// Feeds arbitrary bytes to a TLS server engine and to a client engine that has sent its
// hello, as a hostile peer would: in pieces whose sizes the input chooses. Nothing may crash,
// leak or read out of bounds, a failure must carry a reason, and an engine that failed must
// accept no data.

#include "serveridentity.h"
#include "tlscontext.h"
#include "tlsengine.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

using namespace drelmon::tls;

namespace {

struct Contexts
{
    std::shared_ptr<TlsContext> server;
    std::shared_ptr<TlsContext> client;
};

// Made once: a generated identity in a temporary folder of this run.
const Contexts &contexts()
{
    static const Contexts made = [] {
        Contexts c;
        const char *tmp = std::getenv("TMPDIR");
        std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/drelmon-fuzz-XXXXXX";
        if (!::mkdtemp(folder.data()))
            std::abort();
        ServerIdentity identity;
        bool created = false;
        std::string error;
        if (!ensureServerIdentity(folder, "fuzz", identity, created, error))
            std::abort();
        // The contexts hold what they need; the files go at once.
        static const std::string files[] = {identity.certificateFile, identity.keyFile, folder};
        ServerOptions server;
        server.certificateFile = identity.certificateFile;
        server.keyFile = identity.keyFile;
        server.alpn = "h2,http/1.1";
        server.requestClientCertificate = true;
        c.server = TlsContext::server(server, error);
        ClientOptions client;
        client.verifyPeer = false;
        client.alpn = "h2";
        c.client = TlsContext::client(client, error);
        if (!c.server || !c.client)
            std::abort();
        ::unlink(files[0].c_str());
        ::unlink(files[1].c_str());
        ::rmdir(files[2].c_str());
        return c;
    }();
    return made;
}

void drive(TlsEngine &engine, const uint8_t *data, size_t size)
{
    size_t at = 0;
    char buffer[4096];
    while (at < size) {
        // The first byte of each piece says how long it is.
        const size_t length = std::min<size_t>(size - at - 1, size_t(data[at]) * 8 + 1);
        engine.feed(reinterpret_cast<const char *>(data + at + 1), length);
        at += 1 + length;
        engine.handshake();
        std::string out;
        engine.takeOutgoing(out);
        std::size_t got = 0;
        while (engine.read(buffer, sizeof buffer, got) == TlsEngine::Read::Got)
            if (got > sizeof buffer)
                std::abort();
        if (engine.failed()) {
            if (engine.failureReason().empty() || engine.write("x", 1))
                std::abort();
            return;
        }
    }
    engine.endOfInput();
    engine.handshake();
    (void)engine.summaryLine();
    (void)engine.certificateLine();
    engine.close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const Contexts &c = contexts();
    const bool asClient = data[0] & 1;
    if (asClient) {
        TlsEngine client(c.client, "localhost");
        client.handshake();
        std::string hello;
        client.takeOutgoing(hello);
        drive(client, data + 1, size - 1);
    } else {
        TlsEngine server(c.server, {});
        drive(server, data + 1, size - 1);
    }
    return 0;
}
