// The tray's own client of the service's local API: one HTTP/1.0 exchange
// per request on a fresh loopback connection, the access token read from its
// file every time, and every failure turned into one sentence for the user.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/errors/errors.h"

namespace qm::tray {

using Json = nlohmann::json;

struct Endpoint {
  std::string host = "127.0.0.1";
  int port = 41113;
  std::string tokenPath = "/var/run/corvale/localapi.token";
  std::chrono::milliseconds connectLimit{2000};
  std::chrono::milliseconds exchangeLimit{30000};
};

inline constexpr std::string_view kNotRunning = "the Quillmere service isn't running";
inline constexpr std::string_view kNoAnswer = "the Quillmere service didn't answer in time";

// One request. body: sent as JSON when given. answer: when given, a 2xx
// answer's body is decoded into it. A 300-or-above answer fails with the
// body's "error" member, else with the status code and reason phrase.
errors::Expected<void> Call(const Endpoint& ep, std::string_view method, std::string_view path,
                            const std::optional<Json>& body, Json* answer);

}  // namespace qm::tray
