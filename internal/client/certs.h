// Machine certificates: a TLS certificate for the node's own name in the
// network, issued by the coordination server's certificate authority on a
// signing request from the node. The key and the certificate live in the
// "certs" folder of the state directory; the same key serves across
// renewals.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "internal/client/records/state.h"
#include "internal/clock/time.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/task/context.h"

namespace qm::client {

// How long a certificate must still be valid: with less left, MachineCert
// asks for a new one; with this much or less, the renewer does.
inline constexpr std::chrono::hours kCertRenewWithin{30 * 24};
// The renewer's first check after the map loop starts, and its period.
inline constexpr std::chrono::minutes kCertFirstCheck{1};
inline constexpr std::chrono::hours kCertCheckEvery{12};
// The renewer's limit for one renewal.
inline constexpr std::chrono::minutes kCertRenewLimit{10};
// The pause between two polls of an unfinished issuing job: it starts at
// the first value and doubles up to the second.
inline constexpr std::chrono::seconds kCertPollFirst{1};
inline constexpr std::chrono::seconds kCertPollMax{8};

// The certificate path and the key path for the certificate name.
std::pair<std::string, std::string> CertPaths(const std::string& stateDir, const std::string& certName);

// "<name>.<domain>" of a logged-in state; else "not logged in: run
// `quillmere up` first".
errors::Expected<std::string> CertName(const State& st);

struct CertFiles {
  std::string cert;  // path of the certificate (PEM chain)
  std::string key;   // path of the private key (PEM)
};

// Requests a fresh certificate and waits for it; returns the two paths.
errors::Expected<CertFiles> RequestCert(const task::Context& ctx, const std::string& stateDir,
                                        const logger::Logf& logf);

struct CertPEM {
  std::string cert;
  std::string key;
};

// The certificate and key files' contents, requesting a new certificate
// first when there is none or it has less than 30 days left.
errors::Expected<CertPEM> MachineCert(const task::Context& ctx, const std::string& stateDir,
                                      const logger::Logf& logf);

// The end of validity of the first certificate in the file.
errors::Expected<clock::Time> certExpiry(const std::string& certPath);

// The renewer of the map loop: a check kCertFirstCheck after it starts and
// then every kCertCheckEvery, on ctx's clock, until ctx ends. current gives
// the loop's state (read under the loop's lock).
void renewCerts(const task::Context& ctx, const std::string& stateDir, const logger::Logf& logf,
                const std::function<State()>& current);

// One check of the renewer: renews an existing certificate with 30 days or
// less left.
void renewCertOnce(const task::Context& ctx, const std::string& stateDir, const logger::Logf& logf,
                   const State& st);

}  // namespace qm::client
