#pragma once

// The TLS server's own certificate and key when the user names none: made on first use
// (ECDSA P-256, self-signed, for localhost, 127.0.0.1, ::1 and this machine's name) and kept
// for this user, so that a client can pin its fingerprint from one run to the next.
//
// - kept under $XDG_DATA_HOME/drelmon/ (else ~/.local/share/drelmon/), the folder mode 0700,
//   the key file mode 0600 from the moment it exists;
// - each file is written to a temporary name and renamed into place, so a crash never leaves
//   half a key behind;
// - a key file that cannot be read or parsed is reported with its path and left alone: never
//   replaced by a fresh one, which would silently change the server's identity;
// - a missing, unreadable or expired certificate beside a good key is made again from that key.

#include <string>

namespace drelmon::tls {

struct ServerIdentity
{
    std::string certificateFile;
    std::string keyFile;
};

// The folder the identity lives in, from the environment; empty when neither XDG_DATA_HOME
// nor HOME says where.
std::string defaultIdentityFolder();

// The identity in folder, made when missing; false and error (naming the file) otherwise.
// created tells whether anything was written.
bool ensureServerIdentity(const std::string &folder, const std::string &hostName,
                          ServerIdentity &identity, bool &created, std::string &error);

// This machine's name, as the certificate lists it; empty when it has none.
std::string localHostName();

// Writes bytes to path through a temporary file in the same folder, created with mode and
// renamed over path. false and error set on failure; path is then untouched.
bool writeFileAtomically(const std::string &path, const std::string &bytes, unsigned mode,
                         std::string &error);

} // namespace drelmon::tls
