#include "serveridentity.h"

#include "certificatemaker.h"
#include "errortext.h"
#include "uniquefd.h"

#include <openssl/x509.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace drelmon::tls {

namespace {

constexpr const char *CertificateName = "server-certificate.pem";
constexpr const char *KeyName = "server-key.pem";

std::string systemError(int code)
{
    const std::string text = errorDescription(code);
    return text.empty() ? "error " + std::to_string(code) : text;
}

// Creates folder and its missing parents; the last one mode 0700.
bool makeFolder(const std::string &folder, std::string &error)
{
    std::string::size_type at = 1;
    while (true) {
        at = folder.find('/', at);
        const std::string part = folder.substr(0, at);
        const bool last = at == std::string::npos;
        if (::mkdir(part.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) {
            error = "cannot create the folder " + part + ": " + systemError(errno);
            return false;
        }
        if (last)
            return true;
        ++at;
    }
}

enum class ReadResult { Read, Missing, Failed };

ReadResult readFile(const std::string &path, std::string &bytes, std::string &error)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return ReadResult::Missing;
        error = "cannot read " + path + ": " + systemError(errno);
        return ReadResult::Failed;
    }
    bytes.clear();
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got == 0)
            return ReadResult::Read;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = "cannot read " + path + ": " + systemError(errno);
            return ReadResult::Failed;
        }
        bytes.append(chunk, std::size_t(got));
        if (bytes.size() > 1024 * 1024) {
            error = "cannot read " + path + ": too large for a key";
            return ReadResult::Failed;
        }
    }
}

// A certificate that belongs to key and is valid for a while yet.
bool usableCertificate(const std::string &pem, EVP_PKEY *key)
{
    std::string ignored;
    CertificatePtr certificate = certificateFromPem(pem, ignored);
    if (!certificate || X509_check_private_key(certificate.get(), key) != 1)
        return false;
    const time_t inADay = std::time(nullptr) + 24 * 3600;
    return X509_cmp_time(X509_get0_notAfter(certificate.get()), const_cast<time_t *>(&inADay)) >
               0 &&
           X509_cmp_current_time(X509_get0_notBefore(certificate.get())) < 0;
}

} // namespace

std::string defaultIdentityFolder()
{
    const char *data = std::getenv("XDG_DATA_HOME");
    // XDG_DATA_HOME counts only as an absolute path; a relative one is ignored.
    if (data && data[0] == '/')
        return std::string(data) + "/drelmon";
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.local/share/drelmon";
    return {};
}

std::string localHostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

bool writeFileAtomically(const std::string &path, const std::string &bytes, unsigned mode,
                         std::string &error)
{
    std::string temporary = path + ".XXXXXX";
    // mkstemp creates the file 0600, so a key is never readable by others, not even briefly.
    UniqueFd fd(::mkstemp(temporary.data()));
    if (!fd.valid()) {
        error = "cannot write " + path + ": " + systemError(errno);
        return false;
    }
    auto fail = [&](int code) {
        ::unlink(temporary.c_str());
        error = "cannot write " + path + ": " + systemError(code);
        return false;
    };
    if (::fchmod(fd.get(), mode) != 0)
        return fail(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return fail(wrote < 0 ? errno : EIO);
        done += std::size_t(wrote);
    }
    if (::fsync(fd.get()) != 0)
        return fail(errno);
    if (::close(fd.release()) != 0)
        return fail(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail(errno);
    return true;
}

bool ensureServerIdentity(const std::string &folder, const std::string &hostName,
                          ServerIdentity &identity, bool &created, std::string &error)
{
    created = false;
    if (folder.empty()) {
        error = "no folder for the server's certificate: neither XDG_DATA_HOME nor HOME is set";
        return false;
    }
    if (!makeFolder(folder, error))
        return false;
    identity.certificateFile = folder + "/" + CertificateName;
    identity.keyFile = folder + "/" + KeyName;

    std::string keyPem;
    KeyPtr key;
    switch (readFile(identity.keyFile, keyPem, error)) {
    case ReadResult::Failed:
        return false;
    case ReadResult::Read: {
        std::string reason;
        key = privateKeyFromPem(keyPem, reason);
        if (!key) {
            error = "the TLS key " + identity.keyFile + " is damaged (" + reason +
                    "); move it away to have a new one made";
            return false;
        }
        break;
    }
    case ReadResult::Missing:
        key = makeP256Key(error);
        if (!key)
            return false;
        if (!writeFileAtomically(identity.keyFile, privateKeyPem(key.get()), 0600, error))
            return false;
        created = true;
        break;
    }

    std::string certificatePemText;
    std::string ignored;
    if (!created &&
        readFile(identity.certificateFile, certificatePemText, ignored) == ReadResult::Read &&
        usableCertificate(certificatePemText, key.get()))
        return true;

    CertificateFields fields;
    fields.commonName = hostName.empty() ? "localhost" : hostName;
    fields.organization = "Drelmon self-signed";
    fields.dnsNames = {"localhost"};
    if (!hostName.empty() && hostName != "localhost")
        fields.dnsNames.push_back(hostName);
    fields.ipAddresses = {"127.0.0.1", "::1"};
    CertificatePtr certificate = makeCertificate(fields, key.get(), nullptr, key.get(), error);
    if (!certificate)
        return false;
    if (!writeFileAtomically(identity.certificateFile, certificatePem(certificate.get()), 0644,
                             error))
        return false;
    created = true;
    return true;
}

} // namespace drelmon::tls
