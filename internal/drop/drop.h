// File drops between one person's machines: the sender posts a file's bytes
// to the receiver's peer port at "/drop/v0" with its name in "X-Drop-Name",
// and the receiver stores them in its drop folder under a cleaned name that
// never replaces an existing file.
//
// The receiver's file operations all happen relative to the drop folder's
// open directory handle: no path a sender chooses can leave the folder, and
// no symbolic link is followed (the folder itself included). Files get the
// mode 0600 (the folder, when the receiver makes it, 0700) and the owner the
// receiver's owner gives, never anything the sender says. A body streams
// from the connection into a temporary file in the folder (created
// exclusively, its blocks claimed first), reaches the disk, and only then
// gets its final name; a failure removes it. The free space is checked from
// the request's head, keeping kFreeMargin free, before any body is read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/netio/http_server.h"
#include "internal/task/context.h"

namespace qm::drop {

inline constexpr std::string_view kDropPath = "/drop/v0";
// The largest file the protocol carries: 64 GiB.
inline constexpr std::uint64_t kMaxDropBytes = 68719476736ULL;
// What a receiver leaves free on the disk.
inline constexpr std::uint64_t kFreeMargin = 256ULL << 20;

// Who received files belong to.
struct Owner {
  uid_t UID = 0;
  gid_t GID = 0;
};

// Whether a sender may drop files here; name is the sender's display name.
struct Allowed {
  bool ok = false;
  std::string name;
  std::string refusal;  // the sentence when not ok
};

// A refusal of a request: its status and one sentence.
struct Refusal {
  int status = 0;
  std::string text;
};

// A drop request's head as the receiver reads it.
struct DropRequest {
  std::string name;  // cleaned
  std::uint64_t size = 0;
};
// The name and size of a request, or its refusal (400, 411, 413).
std::expected<DropRequest, Refusal> ParseDropRequest(const netio::Request& head, std::uint64_t maxBytes);

// The name a receiver stores for a sender's name; empty when nothing usable
// is left.
std::string CleanName(std::string_view name);

// A size as people read it: "1023 bytes", "2 KB", "1.5 MB", "4.0 GB".
std::string SizeText(std::uint64_t bytes);

struct Receiver {
  // Required: who may send (by IP address text), and where files go.
  std::function<Allowed(const std::string& ip)> Allow;
  std::function<errors::Expected<std::string>()> Dir;
  // Optional: after each saved file (full path, sender's name, bytes).
  std::function<void(const std::string& path, const std::string& from, std::int64_t size)> Saved;
  // Optional: the owner of received files; none: the receiving process.
  std::function<std::optional<Owner>()> OwnerOf;
  // The largest file taken (at most kMaxDropBytes).
  std::uint64_t maxBytes = kMaxDropBytes;
  // The folder is the receiver's own: an existing one is also made the
  // owner's with mode 0700 (not for a folder the user keeps, Downloads).
  bool PrivateFolder = false;
  // Optional: the free bytes where the folder is; none: its file system's.
  std::function<std::optional<std::uint64_t>(const std::string& dir)> FreeSpace;

  // Refuses a request from its head alone (sender, name, size, free space),
  // so that no refused body is read; else admits the body as a stream.
  netio::Admission Admit(const netio::Request& head) const;
  // One transfer: the body from the request's stream (or, without one, the
  // body the request holds).
  netio::Response Handle(const netio::Request& req) const;

 private:
  std::optional<Refusal> check(const netio::Request& head, DropRequest& out, std::string& from) const;
  std::optional<std::uint64_t> free(const std::string& dir, int dirFd) const;
};

// Progress of a send: bytes so far and the total. It runs on the HTTP
// client's worker thread while the send waits.
using Progress = std::function<void(std::int64_t sent, std::int64_t total)>;
// The body of a send, read in pieces as it goes out: puts up to n bytes into
// buf and gives how many (0 at the end).
using Reader = std::function<errors::Expected<std::size_t>(char* buf, std::size_t n)>;

// Sends one file to host's peer port under name (empty: the file's base
// name), streaming it from the file. A folder is refused.
errors::Expected<void> SendVia(const task::Context& ctx, std::string_view host, const std::string& path,
                               std::string name, const Progress& progress);
// Sends size bytes from reader under name.
errors::Expected<void> SendReaderVia(const task::Context& ctx, std::string_view host, const std::string& name,
                                     const Reader& reader, std::int64_t size, const Progress& progress);
// The same two to a drop URL ("http://host:41115/drop/v0" for a peer).
std::string DropURL(std::string_view host);
errors::Expected<void> SendFileTo(const task::Context& ctx, const std::string& url, const std::string& path,
                                  std::string name, const Progress& progress);
errors::Expected<void> SendReaderTo(const task::Context& ctx, const std::string& url, const std::string& name,
                                    const Reader& reader, std::int64_t size, const Progress& progress);

// The text a sender shows for a receiver's answer that is not success.
std::string answerText(int status, std::string_view statusText, std::string_view body);

}  // namespace qm::drop
