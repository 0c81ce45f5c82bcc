#include "internal/client/api.h"

#include "internal/client/records/state.h"
#include "internal/text/text.h"

namespace qm::client {

const errors::Error ErrNotLoggedIn("not logged in");
const errors::Error ErrAnswerTooLarge("answer too large");

namespace {

// The coordinator's error answer.
struct errorBody {
  std::string error;
  static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("error", &errorBody::error)); }
};

}  // namespace

std::shared_ptr<httpc::Client> sharedHTTP() {
  static const std::shared_ptr<httpc::Client> shared = [] {
    httpc::Options opts;
    opts.timeout = kAPITimeout;
    auto c = httpc::Client::New(opts);  // fails only for an extra CA file
    return c ? *c : nullptr;
  }();
  return shared;
}

std::string apiBase(std::string_view serverURL) {
  while (serverURL.ends_with('/')) serverURL.remove_suffix(1);
  return std::string(serverURL);
}

std::string_view api::firstJSONValue(std::string_view body) {
  std::size_t i = body.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return body;
  char c = body[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool inString = false;
    for (std::size_t k = i; k < body.size(); k++) {
      char ch = body[k];
      if (inString) {
        if (ch == '\\') k++;
        else if (ch == '"') inString = false;
      } else if (ch == '"') {
        inString = true;
      } else if (ch == '{' || ch == '[') {
        depth++;
      } else if ((ch == '}' || ch == ']') && --depth == 0) {
        return body.substr(0, k + 1);
      }
    }
    return body;
  }
  if (c == '"') {
    for (std::size_t k = i + 1; k < body.size(); k++) {
      if (body[k] == '\\') k++;
      else if (body[k] == '"') return body.substr(0, k + 1);
    }
    return body;
  }
  // A number or a literal ends at white space or a delimiter.
  std::size_t end = body.find_first_of(" \t\r\n{}[],\"", i);
  return end == std::string_view::npos ? body : body.substr(0, end);
}

errors::Expected<std::string> api::send(const task::Context& ctx, std::string_view method, std::string_view path,
                                        std::string_view token, const std::string* body, bool wantResult,
                                        std::string* into) const {
  httpc::Request req;
  req.method = std::string(method);
  req.url = base + std::string(path);
  if (body != nullptr) {
    req.body = *body;
    req.headers.push_back({"Content-Type", "application/json"});
  }
  if (!token.empty() || method == "GET") req.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  req.bodyLimit = [wantResult](int status) -> std::optional<std::size_t> {
    if (status >= 300) return kErrorBodyLimit;
    if (!wantResult) return 0;
    return kAnswerBodyLimit + 1;  // one byte more tells a body over the limit
  };
  // An answer's body goes to `into`, an error's to the response as usual.
  std::string refusal;
  if (into != nullptr) {
    into->clear();
    req.bodySink = [into, &refusal](int status, std::string_view data) -> errors::Expected<void> {
      (status < 300 ? *into : refusal).append(data);
      return {};
    };
  }
  auto resp = http->Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  if (into != nullptr) {
    if (resp->status < 300) {
      if (into->size() > kAnswerBodyLimit) {
        return errors::Fail(errors::Wrapf(ErrAnswerTooLarge, "coordinator: the answer to {} is larger than {} MiB",
                                          path, kAnswerBodyLimit >> 20));
      }
      return std::string();
    }
    resp->body = std::move(refusal);
  }
  if (resp->status < 300) {
    if (wantResult && resp->body.size() > kAnswerBodyLimit) {
      return errors::Fail(errors::Wrapf(ErrAnswerTooLarge, "coordinator: the answer to {} is larger than {} MiB", path,
                                        kAnswerBodyLimit >> 20));
    }
    return std::move(resp->body);
  }

  std::string msg;
  errorBody eb;
  if (jsonx::Unmarshal(resp->body, eb) && !eb.error.empty()) {
    msg = eb.error;
  } else {
    msg = std::string(text::TrimSpace(resp->body));
  }
  std::string textMsg = fmt::format("coordinator: {} (HTTP {})", msg, resp->status);
  return errors::Fail(errors::Error::WithPayload(std::move(textMsg), httpError{resp->status, std::move(msg)}));
}

errors::Expected<NodeAPI> nodeAPI(const std::string& dir) {
  auto st = LoadState(dir);
  if (st.error) return std::unexpected(*st.error);
  if (!st.exists || st.value.nodeToken.empty()) return std::unexpected(ErrNotLoggedIn);
  NodeAPI out;
  out.api.base = apiBase(st.value.serverUrl);
  out.api.http = sharedHTTP();
  out.token = st.value.nodeToken;
  return out;
}

}  // namespace qm::client
