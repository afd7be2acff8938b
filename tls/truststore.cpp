#include "truststore.h"

#include "sslerrors.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>

namespace drelmon::tls {

namespace {

using SharedStore = std::shared_ptr<X509_STORE>;

// Where the system's certificates are, as OpenSSL's own tools find them.
struct TrustPaths
{
    std::string file;
    std::string folder;
    bool operator==(const TrustPaths &other) const
    {
        return file == other.file && folder == other.folder;
    }
};

TrustPaths currentPaths()
{
    const char *file = std::getenv(X509_get_default_cert_file_env());
    const char *folder = std::getenv(X509_get_default_cert_dir_env());
    return {file ? file : X509_get_default_cert_file(),
            folder ? folder : X509_get_default_cert_dir()};
}

// The folder (a list, as SSL_CERT_DIR may be) is searched by subject hash when a chain is
// built; nothing is read now.
void addFolder(X509_STORE *store, const std::string &folder)
{
    if (X509_LOOKUP *lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
        X509_LOOKUP_add_dir(lookup, folder.c_str(), X509_FILETYPE_PEM);
}

std::atomic<int> g_reads{0};

// The system's store and where it was read from.
struct Loaded
{
    SharedStore store;
    TrustPaths paths;
};

Loaded readSystem(const TrustPaths &paths)
{
    X509_STORE *store = X509_STORE_new();
    if (!store)
        return {nullptr, paths};
    // A missing or unreadable bundle leaves the store without it, as OpenSSL's default paths
    // do: verification then fails with "unable to get local issuer certificate".
    X509_STORE_load_file(store, paths.file.c_str());
    addFolder(store, paths.folder);
    ERR_clear_error();
    return {SharedStore(store, X509_STORE_free), paths};
}

class Cache
{
public:
    // OpenSSL is set up before the cache exists, so at exit the cache goes first, waiting for
    // a read still under way, and its store is freed before OpenSSL cleans up.
    Cache() { OPENSSL_init_crypto(0, nullptr); }

    std::shared_future<Loaded> request()
    {
        const TrustPaths paths = currentPaths();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_loaded.valid() || !(m_paths == paths)) {
            m_paths = paths;
            ++g_reads;
            m_loaded =
                std::async(std::launch::async, [paths] { return readSystem(paths); }).share();
        }
        return m_loaded;
    }

    Loaded wait() { return request().get(); }

private:
    std::mutex m_mutex;
    TrustPaths m_paths;
    std::shared_future<Loaded> m_loaded;
};

Cache &cache()
{
    static Cache instance;
    return instance;
}

} // namespace

void TrustStore::preload()
{
    cache().request();
}

X509_STORE *TrustStore::system()
{
    const Loaded loaded = cache().wait();
    if (!loaded.store || X509_STORE_up_ref(loaded.store.get()) != 1)
        return nullptr;
    return loaded.store.get();
}

X509_STORE *TrustStore::withCaFile(const std::string &caFile, std::string &error)
{
    const Loaded loaded = cache().wait();
    X509_STORE *store = loaded.store ? X509_STORE_new() : nullptr;
    if (!store) {
        error = "cannot load the system's trusted certificates";
        return nullptr;
    }
    // The certificates are shared, not parsed again: a few hundred microseconds.
    X509_STORE_lock(loaded.store.get());
    const STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(loaded.store.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509_OBJECT *object = sk_X509_OBJECT_value(objects, i);
        if (X509_OBJECT_get_type(object) == X509_LU_X509)
            X509_STORE_add_cert(store, X509_OBJECT_get0_X509(object));
        else if (X509_OBJECT_get_type(object) == X509_LU_CRL)
            X509_STORE_add_crl(store, X509_OBJECT_get0_X509_CRL(object));
    }
    X509_STORE_unlock(loaded.store.get());
    addFolder(store, loaded.paths.folder);
    clearSslErrors();
    if (X509_STORE_load_file(store, caFile.c_str()) != 1) {
        error = "cannot use the CA file " + caFile + ": " + takeSslError();
        X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

int TrustStore::reads()
{
    return g_reads.load();
}

} // namespace drelmon::tls
