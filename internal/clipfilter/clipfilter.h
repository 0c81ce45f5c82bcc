// Whether one clipboard copy may leave the machine it was made on: the
// workspace's share rules (from the network map's feature strings), the kind
// of a text (link, code or text), the secret detector, and the sentences a
// refusal shows the user. The service's clipboard inbox, the command line
// and the desktop app all decide with this one package.
//
// Every operation is pure and may run on any number of threads at once. The
// package's own patterns compile when the program starts; the leak-rule
// table (a published secret-scanner rule set, third_party/secret-rules)
// compiles once, on the first call of LooksSecret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::clipfilter {

// Kinds of a copy; images are "image" in the callers.
inline constexpr std::string_view kLink = "link";
inline constexpr std::string_view kCode = "code";
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kImage = "image";

// Refusal reasons.
inline constexpr std::string_view kEmpty = "empty";
inline constexpr std::string_view kTooBig = "too big";
inline constexpr std::string_view kKindNotShared = "kind not shared";
inline constexpr std::string_view kLooksSecret = "looks like a secret";

// The most text a copy may hold, and the largest image.
inline constexpr std::size_t kMaxTextBytes = 65536;
inline constexpr std::size_t kMaxImageBytes = 10485760;

// A decision: ok, or the refusal's reason.
struct Verdict {
  bool ok = true;
  std::string_view reason;
};

// The workspace's share rules.
struct Rules {
  bool SecretsOK = false;  // copies that look like secrets may be shared
  int MaxKB = 0;           // text limit in KiB: 0 (unset), 1, 10 or 64
  bool NoLinks = false;
  bool NoCode = false;
  bool NoText = false;
  bool NoImages = false;
  bool HistoryOff = false;  // copies are not reported to the clipboard history

  // Whether a text copy may be shared, with the reason when not.
  Verdict Allows(std::string_view text) const;
  // Whether an image of that many bytes may be shared.
  Verdict AllowsImage(std::size_t bytes) const;
  // The text limit in bytes.
  std::size_t LimitBytes() const;
};

// The rules in the network map's feature strings.
Rules FromFeatures(const std::vector<std::string>& features);

// "link", "code" or "text".
std::string_view KindOf(std::string_view text);

// Whether the text looks like a key, a token, a password, a card number or
// a random-looking token.
bool LooksSecret(std::string_view text);

// The user's sentence for a refusal; where is the caller's word for this
// machine ("computer"). An unknown reason gives "".
std::string SkipMessage(std::string_view reason, std::string_view kind, std::string_view where, const Rules& rules);

// The dashboard copy announced by a feature "shared-clipboard-from-web:<id>:<n>".
struct WebClipRef {
  std::string id;
  std::int64_t n = 0;
};
std::optional<WebClipRef> WebClip(const std::vector<std::string>& features);

// The scores and tests the decisions above are made of.
int codeScore(std::string_view trimmed);
bool secretValue(std::string_view v);
bool luhn(std::string_view s);
bool randomToken(std::string_view t);
double shannon(std::string_view s);

// The leak-rule table as it was compiled (rows whose pattern compiles).
std::vector<std::string_view> leakRuleIDs();
// The table's finding, or none: the rule's id. skipByKeywords false runs
// every rule's pattern (for measurements).
std::optional<std::string_view> gitleaks(std::string_view text, bool skipByKeywords = true);

}  // namespace qm::clipfilter
