// The secret detector: the leak-rule table, quick vendor patterns, secret
// assignments, credentials in addresses, card numbers and random tokens.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "internal/clipfilter/clipfilter.h"
#include "internal/text/text.h"

namespace qm::clipfilter {

namespace {

// One row of the published rule set, as the generator writes it.
struct leakAllowDef {
  std::string_view target;  // "secret", "match" or "line"
  std::vector<std::string_view> regexes;
  std::vector<std::string_view> stopwords;
};
struct leakDef {
  std::string_view id;
  std::string_view regex;
  std::vector<std::string_view> keywords;
  double entropy;
  int group;
  std::vector<leakAllowDef> allow;
};

#include "clipfilter_rules.inc"

enum class Target { kSecret, kMatch, kLine };

struct compiledAllow {
  Target target = Target::kSecret;
  std::vector<std::unique_ptr<RE2>> regexes;
  std::vector<std::string_view> stopwords;

  // Whether the allowlist clears a match.
  bool allows(std::string_view secret, std::string_view match, std::string_view line,
              const std::string& lowerSecret) const {
    std::string_view subject = target == Target::kMatch ? match : target == Target::kLine ? line : secret;
    re2::StringPiece in(subject.data(), subject.size());
    for (const auto& re : regexes) {
      if (RE2::PartialMatch(in, *re)) return true;
    }
    for (auto w : stopwords) {
      if (lowerSecret.find(w) != std::string::npos) return true;
    }
    return false;
  }
};

struct leakRule {
  const leakDef* def;
  std::unique_ptr<RE2> re;
  std::vector<compiledAllow> allow;
};

RE2::Options ruleOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  // Some rules are large alternations; the default budget drops them.
  o.set_max_mem(64 << 20);
  return o;
}

compiledAllow compileAllow(const leakAllowDef& def) {
  compiledAllow a;
  if (def.target == "match") a.target = Target::kMatch;
  else if (def.target == "line") a.target = Target::kLine;
  for (auto r : def.regexes) {
    auto re = std::make_unique<RE2>(re2::StringPiece(r.data(), r.size()), ruleOptions());
    if (re->ok()) a.regexes.push_back(std::move(re));
  }
  a.stopwords = def.stopwords;
  return a;
}

struct leakTable {
  std::vector<leakRule> rules;
  compiledAllow global;
};

// Compiled on first use, once: rows whose pattern does not compile are left
// out, and so are allowlist patterns that do not compile.
const leakTable& table() {
  static const leakTable t = [] {
    leakTable t;
    t.global = compileAllow(globalAllowDef());
    for (const auto& def : leakDefs()) {
      auto re = std::make_unique<RE2>(re2::StringPiece(def.regex.data(), def.regex.size()), ruleOptions());
      if (!re->ok()) continue;
      leakRule r{&def, std::move(re), {}};
      for (const auto& a : def.allow) r.allow.push_back(compileAllow(a));
      t.rules.push_back(std::move(r));
    }
    return t;
  }();
  return t;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether one match of the rule is a finding.
bool finding(const leakRule& rule, const leakTable& t, std::string_view text, const re2::StringPiece* groups,
             int ngroups) {
  std::string_view match(groups[0].data(), groups[0].size());
  std::string_view secret = match;
  const int group = rule.def->group;
  if (group > 0) {
    if (group < ngroups && groups[group].data() != nullptr) secret = {groups[group].data(), groups[group].size()};
  } else {
    for (int i = 1; i < ngroups; ++i) {
      if (groups[i].data() != nullptr && !groups[i].empty()) {
        secret = {groups[i].data(), groups[i].size()};
        break;
      }
    }
  }
  if (rule.def->entropy > 0 && shannon(secret) < rule.def->entropy) return false;
  std::size_t start = static_cast<std::size_t>(match.data() - text.data());
  std::size_t end = start + match.size();
  std::size_t lineStart = start == 0 ? 0 : text.rfind('\n', start - 1);
  lineStart = lineStart == std::string_view::npos || start == 0 ? 0 : lineStart + 1;
  std::size_t lineEnd = text.find('\n', end);
  if (lineEnd == std::string_view::npos) lineEnd = text.size();
  std::string_view line = text.substr(lineStart, lineEnd - lineStart);
  std::string lowerSecret = lower(secret);
  if (t.global.allows(secret, match, line, lowerSecret)) return false;
  for (const auto& a : rule.allow) {
    if (a.allows(secret, match, line, lowerSecret)) return false;
  }
  return true;
}

bool ruleFinds(const leakRule& rule, const leakTable& t, std::string_view text) {
  const int ngroups = 1 + rule.re->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(ngroups));
  re2::StringPiece in(text.data(), text.size());
  std::size_t pos = 0;
  while (pos <= text.size()) {
    if (!rule.re->Match(in, pos, text.size(), RE2::UNANCHORED, groups.data(), ngroups)) return false;
    if (finding(rule, t, text, groups.data(), ngroups)) return true;
    std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    std::size_t end = start + groups[0].size();
    pos = end > start ? end : end + 1;  // past an empty match
  }
  return false;
}

// The quick patterns (vendors' published token formats) and the token
// tests, compiled at their first use rather than when the program starts.
struct SecretPatterns {
  RE2 privateKey{R"(-----BEGIN[ A-Z0-9_-]*PRIVATE KEY( BLOCK)?-----)"};
  RE2 quick[9] = {
      RE2(R"(\bAKIA[0-9A-Z]{16}\b)"),                          // AWS access key id
      RE2(R"(\bgh[pousr]_[A-Za-z0-9]{36,}\b)"),                // GitHub
      RE2(R"(\bgithub_pat_[A-Za-z0-9_]{40,}\b)"),              // GitHub fine-grained
      RE2(R"(\bglpat-[A-Za-z0-9_-]{20,}\b)"),                  // GitLab
      RE2(R"(\bxox[abprs]-[A-Za-z0-9-]{10,}\b)"),              // Slack
      RE2(R"(\b[rs]k_(?:live|test)_[A-Za-z0-9]{16,}\b)"),      // Stripe
      RE2(R"(\bsk-(?:ant-|proj-)?[A-Za-z0-9_-]{20,}\b)"),      // OpenAI, Anthropic
      RE2(R"(\bAIza[0-9A-Za-z_-]{35}\b)"),                     // Google API key
      RE2(R"(\bSG\.[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,}\b)"), // SendGrid
  };
  RE2 jwt{R"(\beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.)"};
  RE2 assign{
      R"((?i)\b(?:password|passwd|pwd|secret|api[_-]?key|access[_-]?key|token)\w*["'`]?\s*[:=]\s*["'`]?([^\s"'`;,]{8,}))"};
  RE2 urlCred{R"(\b[a-zA-Z][a-zA-Z0-9+.-]*://[^/\s:@]+:([^/\s@]{4,})@)"};
  RE2 card{R"(\b((?:\d[ -]?){13,19})\b)"};
  RE2 upper{R"(\p{Lu})"};
  RE2 lower{R"(\p{Ll})"};
  RE2 digit{R"(\p{Nd})"};
  RE2 lowerRun{R"(\p{Ll}{6})"};
};

const SecretPatterns& secretPatterns() {
  static const SecretPatterns p;
  return p;
}

bool anyCapture(const RE2& re, std::string_view s, bool (*test)(std::string_view)) {
  re2::StringPiece in(s.data(), s.size());
  re2::StringPiece v;
  while (RE2::FindAndConsume(&in, re, &v)) {
    if (test(std::string_view(v.data(), v.size()))) return true;
    if (in.empty()) break;
  }
  return false;
}

}  // namespace

std::vector<std::string_view> leakRuleIDs() {
  std::vector<std::string_view> out;
  for (const auto& r : table().rules) out.push_back(r.def->id);
  return out;
}

std::optional<std::string_view> gitleaks(std::string_view text, bool skipByKeywords) {
  const auto& t = table();
  if (text.empty()) return std::nullopt;
  std::string low = lower(text);
  for (const auto& rule : t.rules) {
    const auto& kw = rule.def->keywords;
    if (skipByKeywords && !kw.empty() &&
        std::none_of(kw.begin(), kw.end(), [&](std::string_view k) { return low.find(k) != std::string::npos; })) {
      continue;
    }
    if (ruleFinds(rule, t, text)) return rule.def->id;
  }
  return std::nullopt;
}

bool LooksSecret(std::string_view text) {
  if (gitleaks(text)) return true;
  re2::StringPiece in(text.data(), text.size());
  if (RE2::PartialMatch(in, secretPatterns().privateKey) || RE2::PartialMatch(in, secretPatterns().jwt)) return true;
  for (const auto& re : secretPatterns().quick) {
    if (RE2::PartialMatch(in, re)) return true;
  }
  if (anyCapture(secretPatterns().assign, text, secretValue)) return true;
  if (anyCapture(secretPatterns().urlCred, text, secretValue)) return true;
  if (anyCapture(secretPatterns().card, text, luhn)) return true;
  return randomToken(text::TrimSpace(text));
}

bool secretValue(std::string_view v) {
  if (v.empty()) return false;
  if (std::string_view("$%{<*[(").find(v.front()) != std::string_view::npos) return false;
  if (v.find_first_of("()") != std::string_view::npos) return false;
  std::string_view m = v;
  constexpr std::string_view bullet = "\xe2\x80\xa2";
  for (bool cut = true; cut && !m.empty();) {
    cut = false;
    if (m.front() == '*' || m.front() == 'x' || m.front() == '.') m.remove_prefix(1), cut = true;
    else if (m.starts_with(bullet)) m.remove_prefix(bullet.size()), cut = true;
  }
  for (bool cut = true; cut && !m.empty();) {
    cut = false;
    if (m.back() == '*' || m.back() == 'x' || m.back() == '.') m.remove_suffix(1), cut = true;
    else if (m.ends_with(bullet)) m.remove_suffix(bullet.size()), cut = true;
  }
  if (m.empty()) return false;
  auto low = lower(v);
  for (auto w : {"changeme", "password", "required", "undefined", "yourpassword"}) {
    if (low == w) return false;
  }
  return shannon(v) >= 2.5;
}

bool luhn(std::string_view s) {
  std::string digits;
  for (char c : s) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() < 13 || digits.size() > 19) return false;
  int sum = 0;
  bool dbl = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (dbl) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    dbl = !dbl;
  }
  return sum % 10 == 0;
}

bool randomToken(std::string_view t) {
  if (t.size() < 16 || t.size() > 256) return false;
  for (std::size_t i = 0; i < t.size();) {
    char32_t r = 0;
    std::size_t n = text::DecodeRune(t, i, r);
    if (n == 0) n = 1;
    else if (text::TrimSpace(t.substr(i, n)).empty()) return false;
    i += n;
  }
  if (t.find("://") != std::string_view::npos || t.find(":\\") != std::string_view::npos) return false;
  if (t.front() == '/' || std::count(t.begin(), t.end(), '/') > 1) return false;
  re2::StringPiece in(t.data(), t.size());
  if (!RE2::PartialMatch(in, secretPatterns().upper) || !RE2::PartialMatch(in, secretPatterns().lower) || !RE2::PartialMatch(in, secretPatterns().digit)) {
    return false;
  }
  if (RE2::PartialMatch(in, secretPatterns().lowerRun)) return false;
  // Entropy over characters, not bytes.
  std::map<std::string_view, int> counts;
  int total = 0;
  for (std::size_t i = 0; i < t.size();) {
    char32_t r = 0;
    std::size_t n = text::DecodeRune(t, i, r);
    if (n == 0) n = 1;
    ++counts[t.substr(i, n)];
    ++total;
    i += n;
  }
  double h = 0;
  for (const auto& [c, k] : counts) {
    double p = static_cast<double>(k) / total;
    h -= p * std::log2(p);
  }
  return h >= 3.5;
}

}  // namespace qm::clipfilter
