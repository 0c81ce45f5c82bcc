#include "internal/httpc/client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>

#include "internal/task/group.h"
#include "internal/task/mutex.h"
#include "internal/text/text.h"

namespace qm::httpc {

const errors::Error Timeout("timeout exceeded");

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                std::tolower(static_cast<unsigned char>(y)); });
}

std::string_view trim(std::string_view s) { return text::TrimSpace(s); }

// "POST" reads "Post" in errors, as callers know it from other clients.
std::string methodWord(std::string_view m) {
  std::string out(m);
  for (std::size_t i = 1; i < out.size(); i++) out[i] = static_cast<char>(std::tolower(out[i]));
  return out;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Requests run with CURLOPT_NOSIGNAL, so a peer that closes while TLS
    // writes must not kill the process: SIGPIPE is ignored unless the
    // program set its own handler.
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

constexpr std::size_t kMaxReserve = 64u << 20;

// One request on its way through a pool.
struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  const Request* req = nullptr;
  Response resp;
  std::optional<std::size_t> limit;  // set once the status is known
  bool limitKnown = false;
  std::optional<std::size_t> contentLength;
  bool reserved = false;  // the body's room was set aside
  std::size_t received = 0;  // body bytes taken
  bool stopped = false;  // ended on purpose at the body limit
  std::optional<errors::Error> readErr;  // the body reader's or sink's failure
  char errbuf[CURL_ERROR_SIZE] = {};

  // done, cancelled and result are set under mu; the other results are
  // written before finish and read after a wait has seen done.
  task::Mutex mu;
  task::CondVar cv;
  bool done QM_GUARDED_BY(mu) = false;
  bool cancelled QM_GUARDED_BY(mu) = false;
  CURLcode result QM_GUARDED_BY(mu) = CURLE_OK;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  void finish(CURLcode rc, bool wasCancelled) {
    // Notified under the lock: the waiter may free this transfer as soon as
    // it sees `done`.
    task::MutexLock lock(mu);
    done = true;
    cancelled = wasCancelled;
    result = rc;
    cv.NotifyAll();
  }

  int statusNow() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
  }

  void decideLimit() {
    if (limitKnown) return;
    limitKnown = true;
    resp.status = statusNow();
    if (req->bodyLimit) limit = req->bodyLimit(resp.status);
  }

  // True when the limit is reached and more of the body may follow.
  bool atLimit() const {
    if (!limit || received < *limit) return false;
    return !(contentLength && *contentLength <= received);
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new answer begins (after 100 Continue, for example):
      // "HTTP/1.1 404 Not Found".
      std::string_view rest = trim(line);
      auto sp = rest.find(' ');
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      sp = rest.find(' ');
      t->resp.reason = sp == std::string_view::npos ? std::string() : std::string(trim(rest.substr(sp + 1)));
      t->resp.headers.clear();
      t->contentLength.reset();
      t->reserved = false;
      t->received = 0;
      t->limitKnown = false;
      t->limit.reset();
      return size * n;
    }
    if (trim(line).empty()) {
      int status = t->statusNow();
      if (status >= 200) {
        t->decideLimit();
        // Nothing of the body is wanted: end before it arrives.
        if (t->limit && *t->limit == 0 && !(t->contentLength && *t->contentLength == 0)) {
          t->stopped = true;
          return 0;
        }
      }
      return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      Header h{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
      if (iequals(h.name, "Content-Length")) {
        try {
          t->contentLength = std::stoull(h.value);
        } catch (...) {
        }
      }
      t->resp.headers.push_back(std::move(h));
    }
    return size * n;
  }

  static std::size_t onRead(char* buf, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    auto got = t->req->bodyReader(buf, size * n);
    if (!got) {
      t->readErr = got.error();
      return CURL_READFUNC_ABORT;
    }
    return std::min(*got, size * n);
  }

  // Room for the announced body before its first piece, so that a large
  // answer is not copied again at every doubling: up to the body limit and
  // at most kMaxReserve (what a server announces is not trusted further).
  void reserveBody() {
    if (reserved) return;
    reserved = true;
    if (req->bodySink || !contentLength) return;
    std::size_t want = std::min(*contentLength, kMaxReserve);
    if (limit) want = std::min(want, *limit);
    resp.body.reserve(want);
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->decideLimit();
    t->reserveBody();
    std::size_t len = size * n;
    std::size_t take = len;
    if (t->limit) take = std::min(len, *t->limit - std::min(*t->limit, t->received));
    t->received += take;
    if (t->req->bodySink) {
      if (auto r = t->req->bodySink(t->resp.status, std::string_view(data, take)); !r) {
        t->readErr = r.error();
        return 0;  // ends the transfer
      }
    } else {
      t->resp.body.append(data, take);
    }
    if (take < len || t->atLimit()) {
      t->stopped = true;
      return 0;  // ends the transfer
    }
    return len;
  }
};

}  // namespace

// A curl multi handle with its own worker thread. The multi handle holds the
// connection cache, so dropping a pool closes its idle connections.
struct Client::Pool {
  CURLM* multi = nullptr;
  task::Mutex mu;
  std::vector<Transfer*> incoming QM_GUARDED_BY(mu);
  std::vector<std::uint64_t> cancels QM_GUARDED_BY(mu);
  std::map<std::uint64_t, Transfer*> running QM_GUARDED_BY(mu);
  bool retiring QM_GUARDED_BY(mu) = false;
  bool closed QM_GUARDED_BY(mu) = false;  // the multi handle is gone
  std::atomic<bool> finished = false;
  task::Group worker;  // runs loop()

  Pool() {
    multi = curl_multi_init();
    worker.Go([this](const task::Context&) { loop(); });
  }
  ~Pool() {
    retire();
    worker.Stop();
  }

  void wakeLocked() QM_REQUIRES(mu) {
    if (!closed) curl_multi_wakeup(multi);
  }

  // False when the pool takes no more work.
  bool submit(Transfer* t) {
    task::MutexLock lock(mu);
    if (retiring) return false;
    incoming.push_back(t);
    wakeLocked();
    return true;
  }

  void cancel(std::uint64_t id) {
    task::MutexLock lock(mu);
    cancels.push_back(id);
    wakeLocked();
  }

  // Takes no new work; the worker ends after the transfers in flight and
  // closes every connection of the pool.
  void retire() {
    task::MutexLock lock(mu);
    retiring = true;
    wakeLocked();
  }

  void loop() {
    for (;;) {
      {
        task::MutexLock lock(mu);
        for (Transfer* t : incoming) {
          if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
            t->finish(CURLE_FAILED_INIT, false);
            continue;
          }
          running[t->id] = t;
        }
        incoming.clear();
        for (std::uint64_t id : cancels) {
          auto it = running.find(id);
          if (it == running.end()) continue;  // finished meanwhile
          curl_multi_remove_handle(multi, it->second->easy);
          it->second->finish(CURLE_ABORTED_BY_CALLBACK, true);
          running.erase(it);
        }
        cancels.clear();
        if (retiring && running.empty()) {
          curl_multi_cleanup(multi);
          closed = true;
          break;
        }
      }
      int still = 0;
      curl_multi_perform(multi, &still);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
        CURLcode rc = m->data.result;
        curl_multi_remove_handle(multi, m->easy_handle);
        task::MutexLock lock(mu);
        running.erase(t->id);
        t->finish(rc, false);
      }
      // curl shortens the wait to its own next timer.
      curl_multi_poll(multi, nullptr, 0, 30000, nullptr);
    }
    finished = true;
  }
};

struct Client::Impl {
  task::Mutex mu;
  std::shared_ptr<Pool> pool QM_GUARDED_BY(mu);
  std::vector<std::shared_ptr<Pool>> retired QM_GUARDED_BY(mu);
  std::atomic<std::uint64_t> nextID = 1;
  std::vector<X509*> extraCAs;

  ~Impl() {
    for (X509* c : extraCAs) X509_free(c);
  }

  static CURLcode addCAs(CURL*, void* sslctx, void* self) {
    auto* impl = static_cast<Impl*>(self);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    for (X509* c : impl->extraCAs) X509_STORE_add_cert(store, c);
    return CURLE_OK;
  }
};

std::string Response::StatusText() const {
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

std::string_view Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return {};
}

Client::Client(Options opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {}

Client::~Client() {
  task::MutexLock lock(impl_->mu);
  impl_->pool.reset();
  impl_->retired.clear();
}

errors::Expected<std::shared_ptr<Client>> Client::New(Options opts) {
  globalInit();
  std::shared_ptr<Client> c(new Client(std::move(opts)));
  if (!c->opts_.extraCAFile.empty()) {
    FILE* f = std::fopen(c->opts_.extraCAFile.c_str(), "r");
    if (f == nullptr) return errors::FailErrno(errno, fmt::format("open {}", c->opts_.extraCAFile));
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) c->impl_->extraCAs.push_back(cert);
    std::fclose(f);
    if (c->impl_->extraCAs.empty()) return errors::Fail("{}: no PEM certificate found", c->opts_.extraCAFile);
  }
  {
    task::MutexLock lock(c->impl_->mu);
    c->impl_->pool = std::make_shared<Pool>();
  }
  return c;
}

void Client::CloseIdleConnections() {
  std::shared_ptr<Pool> old;
  {
    task::MutexLock lock(impl_->mu);
    old = std::exchange(impl_->pool, std::make_shared<Pool>());
    std::erase_if(impl_->retired, [](const auto& p) { return p->finished.load(); });
    impl_->retired.push_back(old);
  }
  old->retire();
}

errors::Expected<Response> Client::Do(const task::Context& ctx, const Request& req) {
  auto fail = [&](const errors::Error& cause) {
    return errors::Fail(errors::Wrapf(cause, "{} \"{}\": {}", methodWord(req.method), req.url, cause));
  };
  if (auto e = ctx.Err()) return fail(*e);

  auto t = std::make_unique<Transfer>();
  t->id = impl_->nextID++;
  t->req = &req;
  t->easy = curl_easy_init();
  if (t->easy == nullptr) return fail(errors::Errorf("curl_easy_init failed"));
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (opts_.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
  if (opts_.connectTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count()));
  }
  if (!opts_.proxyFromEnvironment) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (!opts_.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opts_.userAgent.c_str());
  if (opts_.forbidReuse) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  if (!impl_->extraCAs.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::addCAs);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, impl_.get());
  }
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (req.bodyReader) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodySize));
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  for (const auto& h : req.headers) {
    if (h.name.find_first_of("\r\n:") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos) {
      return fail(errors::Errorf("invalid header field \"{}\"", h.name));
    }
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  // A body held in memory goes out at once. A streamed one (a file, often
  // large) waits for "100 Continue", so that a server refusing it from its
  // head answers before the body is sent: otherwise its close, with our
  // unread bytes in its buffer, may reset the connection and destroy the
  // answer in flight. A server that never says "100 Continue" gets the body
  // after libcurl's one-second wait.
  t->headers = curl_slist_append(t->headers, req.bodyReader ? "Expect: 100-continue" : "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  std::shared_ptr<Pool> pool;
  do {
    task::MutexLock lock(impl_->mu);
    pool = impl_->pool;
  } while (!pool->submit(t.get()));  // lost a race with CloseIdleConnections
  bool cancelled = false;
  CURLcode result = CURLE_OK;
  {
    task::Registration reg = ctx.OnDone([&pool, id = t->id] { pool->cancel(id); });
    task::UniqueLock lock(t->mu);
    t->cv.Wait(lock, [&]() QM_REQUIRES(t->mu) { return t->done; });
    cancelled = t->cancelled;
    result = t->result;
  }
  if (cancelled) return fail(ctx.Err().value_or(task::Canceled));
  if (t->readErr && result != CURLE_OK) return fail(*t->readErr);
  if (result == CURLE_OK || (t->stopped && result == CURLE_WRITE_ERROR)) {
    t->decideLimit();
    t->resp.status = t->statusNow();
    t->resp.truncated = t->stopped;
    return std::move(t->resp);
  }
  if (result == CURLE_OPERATION_TIMEDOUT) return fail(Timeout);
  std::string why = t->errbuf[0] != '\0' ? std::string(trim(t->errbuf)) : curl_easy_strerror(result);
  return fail(errors::Errorf("{}", why));
}

}  // namespace qm::httpc
