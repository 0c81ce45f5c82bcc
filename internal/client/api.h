// The transport of every call to the coordination server: JSON bodies, the
// node token as a bearer token, one 60-second limit per request (long polls
// included), and refusals turned into httpError values that callers test.
#pragma once

#include <chrono>
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/errors/errors.h"
#include "internal/httpc/client.h"
#include "internal/jsonx/jsonx.h"
#include "internal/task/context.h"

namespace qm::client {

// The limit of one coordination request, from connecting to the last byte.
inline constexpr std::chrono::seconds kAPITimeout{60};
// Error answers are read up to this many bytes.
inline constexpr std::size_t kErrorBodyLimit = 4096;
// Success answers larger than this are refused unread: a network map of
// thousands of machines takes a few MiB, and a decoded answer takes several
// times its size in memory.
inline constexpr std::size_t kAnswerBodyLimit = 16 << 20;

// Behind the error of an answer over kAnswerBodyLimit.
extern const errors::Error ErrAnswerTooLarge;

// A refusal of the coordinator, found in an error's chain with
// err.As<httpError>(). The error's text reads "coordinator: %s (HTTP %d)".
struct httpError {
  int status = 0;
  std::string msg;
};

// The HTTP client that every api value of the process shares: one pool of
// connections (the stale-connection guard closes its idle ones) and the
// 60-second limit.
std::shared_ptr<httpc::Client> sharedHTTP();

// The server URL without its trailing "/" characters.
std::string apiBase(std::string_view serverURL);

struct api {
  std::string base;  // server URL without trailing "/"; paths are appended
  std::shared_ptr<httpc::Client> http = sharedHTTP();

  // POST without a result: the answer's body is not read on success.
  template <class Body>
  errors::Expected<void> post(const task::Context& ctx, std::string_view path, std::string_view token,
                              const Body& body) const {
    auto text = encode(body);
    if (!text) return std::unexpected(text.error());
    auto r = send(ctx, "POST", path, token, &*text, false);
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // POST and decode the answer's first JSON value into result.
  template <class Body, class Result>
  errors::Expected<void> post(const task::Context& ctx, std::string_view path, std::string_view token,
                              const Body& body, Result& result) const {
    auto text = encode(body);
    if (!text) return std::unexpected(text.error());
    auto r = send(ctx, "POST", path, token, &*text, true);
    if (!r) return std::unexpected(r.error());
    return decode(*r, result);
  }

  // POST and keep the answer's body in `into`, undecoded: it is cleared first
  // and keeps its room from one call to the next, so that answers of
  // megabytes read again and again land in memory already in use.
  template <class Body>
  errors::Expected<void> postInto(const task::Context& ctx, std::string_view path, std::string_view token,
                                  const Body& body, std::string& into) const {
    auto text = encode(body);
    if (!text) return std::unexpected(text.error());
    auto r = send(ctx, "POST", path, token, &*text, true, &into);
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // GET with the bearer token and decode the answer into result.
  template <class Result>
  errors::Expected<void> get(const task::Context& ctx, std::string_view path, std::string_view token,
                             Result& result) const {
    auto r = send(ctx, "GET", path, token, nullptr, true);
    if (!r) return std::unexpected(r.error());
    return decode(*r, result);
  }

  // The request itself: the answer's body on success (empty when not
  // wanted, and when `into` takes it), httpError for status 300 and above,
  // transport errors unchanged.
  errors::Expected<std::string> send(const task::Context& ctx, std::string_view method, std::string_view path,
                                     std::string_view token, const std::string* body, bool wantResult,
                                     std::string* into = nullptr) const;

  template <class T>
  static errors::Expected<std::string> encode(const T& v) {
    if constexpr (std::same_as<T, nlohmann::json> || std::same_as<T, jsonx::Json>) {
      try {
        return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      } catch (const std::exception& e) {
        return errors::Fail("json: {}", e.what());
      }
    } else {
      return jsonx::Marshal(v);
    }
  }

  template <class T>
  static errors::Expected<void> decode(std::string_view body, T& out) {
    std::string_view first = firstJSONValue(body);
    if constexpr (std::same_as<T, jsonx::Json>) {
      auto j = jsonx::Parse(first);
      if (!j) return std::unexpected(j.error());
      out = std::move(*j);
      return {};
    } else if constexpr (std::same_as<T, nlohmann::json>) {
      auto j = jsonx::Parse(first);
      if (!j) return std::unexpected(j.error());
      out = nlohmann::json::parse(j->dump());
      return {};
    } else {
      return jsonx::Unmarshal(first, out);
    }
  }

  // The text of the first JSON value in the body (with what precedes it),
  // so that what follows the value is never looked at; the whole body when
  // no complete value is found, so that the decoder reports the problem.
  static std::string_view firstJSONValue(std::string_view body);
};

struct NodeAPI {
  client::api api;
  std::string token;
};

// An api for the saved node state of dir, with its node token. Errors: the
// state's read or decode error unchanged, or "not logged in".
errors::Expected<NodeAPI> nodeAPI(const std::string& dir);

// The sentinel behind "not logged in".
extern const errors::Error ErrNotLoggedIn;

}  // namespace qm::client
