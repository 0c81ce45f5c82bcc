#include "internal/clipfilter/clipfilter.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <re2/re2.h>

#include "internal/text/text.h"

namespace qm::clipfilter {

namespace {

// The package's own patterns, compiled at their first use rather than when
// the program starts: every run of the command line would pay for them.
struct Patterns {
  RE2 link{R"(^https?://\S+$)"};
  RE2 path{R"(^(~?/[^\s/]+(/[^\s/]*)*|\.{1,2}/\S+|[A-Za-z]:\\\S*|\\\\\S+)$)"};
  RE2 shell{R"(^(\$ |[a-z0-9_.-]+( [a-z0-9_.:-]+){0,3} (-{1,2}\w|/|~/|[A-Za-z]:\\)))"};
  RE2 keyword{
      R"((?m)^\s*((import|export|const|let|var|function|def|class|package|func|return|if|for|while|public|private|static|async|await|#include|#define|SELECT|INSERT|UPDATE|DELETE|CREATE)\b|</?[a-zA-Z][\w-]*[\s>/]))"};
  RE2 sentence{R"([a-zA-Z]{2,}[.!?](\s|$))"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool hasSpace(std::string_view s) {
  // Unicode white space counts too: the text is one token only when trimming
  // any part of it would change nothing.
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    std::size_t n = text::DecodeRune(s, i, r);
    if (n == 0) {
      ++i;
      continue;
    }
    if (text::TrimSpace(s.substr(i, n)).empty()) return true;
    i += n;
  }
  return false;
}

int countMatches(const RE2& re, std::string_view s, int most) {
  int n = 0;
  re2::StringPiece in(s.data(), s.size());
  while (n < most && RE2::FindAndConsume(&in, re)) {
    ++n;
    if (in.empty()) break;
  }
  return n;
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

std::size_t Rules::LimitBytes() const {
  if (MaxKB <= 0) return kMaxTextBytes;
  return std::min<std::size_t>(static_cast<std::size_t>(MaxKB) * 1024, kMaxTextBytes);
}

Verdict Rules::Allows(std::string_view t) const {
  if (text::TrimSpace(t).empty()) return {false, kEmpty};
  if (t.size() > LimitBytes()) return {false, kTooBig};
  auto kind = KindOf(t);
  if ((kind == kCode && NoCode) || (kind == kLink && NoLinks) || (kind == kText && NoText)) {
    return {false, kKindNotShared};
  }
  if (!SecretsOK && LooksSecret(t)) return {false, kLooksSecret};
  return {};
}

Verdict Rules::AllowsImage(std::size_t bytes) const {
  if (NoImages) return {false, kKindNotShared};
  if (bytes > kMaxImageBytes) return {false, kTooBig};
  if (bytes == 0) return {false, kEmpty};
  return {};
}

Rules FromFeatures(const std::vector<std::string>& features) {
  Rules r;
  constexpr std::string_view maxKB = "shared-clipboard-max-kb:";
  for (const auto& f : features) {
    if (f == "shared-clipboard-secrets-ok") r.SecretsOK = true;
    else if (f == "shared-clipboard-no-links") r.NoLinks = true;
    else if (f == "shared-clipboard-no-code") r.NoCode = true;
    else if (f == "shared-clipboard-no-text") r.NoText = true;
    else if (f == "shared-clipboard-no-images") r.NoImages = true;
    else if (f == "shared-clipboard-history-off") r.HistoryOff = true;
    else if (f.starts_with(maxKB)) {
      std::string_view v = std::string_view(f).substr(maxKB.size());
      int n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && p == v.data() + v.size() && (n == 1 || n == 10 || n == 64)) r.MaxKB = n;
    }
  }
  return r;
}

std::string_view KindOf(std::string_view t) {
  auto trimmed = text::TrimSpace(t);
  if (RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), patterns().link)) return kLink;
  if (codeScore(trimmed) >= 3) return kCode;
  return kText;
}

int codeScore(std::string_view t) {
  re2::StringPiece in(t.data(), t.size());
  if (!hasSpace(t)) {
    if (RE2::FullMatch(in, patterns().path)) return 3;
    if (t.find_first_of("(){};=<>|`$") != std::string_view::npos) return 3;
    if (t.find("->") != std::string_view::npos || t.find("::") != std::string_view::npos) return 3;
    return 0;
  }
  int score = 0;
  if (RE2::PartialMatch(in, patterns().shell)) score += 3;
  if (RE2::PartialMatch(in, patterns().keyword)) score += 3;
  auto lines = splitLines(t);
  int ending = 0, indented = 0;
  for (auto line : lines) {
    auto end = line.find_last_not_of(" \t\r");
    if (end != std::string_view::npos && std::string_view("{};)([,").find(line[end]) != std::string_view::npos) {
      ++ending;
    }
    if (line.starts_with("  ") || line.starts_with("\t")) ++indented;
  }
  score += std::min(ending, 3);
  if (lines.size() > 1 && indented >= 2) score += 1;
  std::size_t symbols = 0;
  for (char c : t) {
    if (std::string_view("{}[]()=;<>|&$`*\\_").find(c) != std::string_view::npos) ++symbols;
  }
  if (!t.empty() && static_cast<double>(symbols) / static_cast<double>(t.size()) >= 0.06) score += 2;
  score -= countMatches(patterns().sentence, t, 3);
  return score;
}

std::string SkipMessage(std::string_view reason, std::string_view kind, std::string_view where, const Rules& rules) {
  if (reason == kTooBig) {
    if (kind == kImage) return "It's too big: images up to 10 MB are shared.";
    return "It's too long: your workspace shares copies up to " + std::to_string(rules.LimitBytes() / 1024) + " KB.";
  }
  if (reason == kKindNotShared) {
    std::string_view what = "text like this";
    if (kind == kCode) what = "code and commands";
    else if (kind == kLink) what = "links";
    else if (kind == kImage) what = "images";
    return "Your workspace keeps " + std::string(what) + " on the computer they're copied on.";
  }
  if (reason == kLooksSecret) {
    return "It looks like a secret (a key, a token or a password), so it stays on this " + std::string(where) + ".";
  }
  return "";
}

std::optional<WebClipRef> WebClip(const std::vector<std::string>& features) {
  constexpr std::string_view prefix = "shared-clipboard-from-web:";
  for (const auto& f : features) {
    if (!f.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(f).substr(prefix.size());
    auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view num = rest.substr(colon + 1);
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    if (num.empty() || ec != std::errc() || p != num.data() + num.size()) continue;
    return WebClipRef{std::string(rest.substr(0, colon)), n};
  }
  return std::nullopt;
}

double shannon(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t counts[256] = {};
  for (unsigned char c : s) ++counts[c];
  double h = 0, n = static_cast<double>(s.size());
  for (auto c : counts) {
    if (c == 0) continue;
    double p = static_cast<double>(c) / n;
    h -= p * std::log2(p);
  }
  return h;
}

}  // namespace qm::clipfilter
