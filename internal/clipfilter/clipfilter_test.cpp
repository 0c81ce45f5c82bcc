#include "internal/clipfilter/clipfilter.h"

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace qm::clipfilter {
namespace {

// The published rule set's ids that apply to text, in its order.
const std::vector<std::string_view> kRuleIDs = {
    "1password-secret-key", "1password-service-account-token", "adafruit-api-key", "adobe-client-id",
    "adobe-client-secret", "age-secret-key", "airtable-api-key", "airtable-personnal-access-token", "algolia-api-key",
    "alibaba-access-key-id", "alibaba-secret-key", "anthropic-admin-api-key", "anthropic-api-key",
    "artifactory-api-key", "artifactory-reference-token", "asana-client-id", "asana-client-secret",
    "atlassian-api-token", "authress-service-client-access-key", "aws-access-token",
    "aws-amazon-bedrock-api-key-long-lived", "aws-amazon-bedrock-api-key-short-lived", "azure-ad-client-secret",
    "beamer-api-token", "bitbucket-client-id", "bitbucket-client-secret", "bittrex-access-key", "bittrex-secret-key",
    "cisco-meraki-api-key", "clickhouse-cloud-api-secret-key", "clojars-api-token", "cloudflare-api-key",
    "cloudflare-global-api-key", "cloudflare-origin-ca-key", "codecov-access-token", "cohere-api-token",
    "coinbase-access-token", "confluent-access-token", "confluent-secret-key", "contentful-delivery-api-token",
    "curl-auth-header", "curl-auth-user", "databricks-api-token", "datadog-access-token",
    "defined-networking-api-token", "digitalocean-access-token", "digitalocean-pat", "digitalocean-refresh-token",
    "discord-api-token", "discord-client-id", "discord-client-secret", "doppler-api-token", "droneci-access-token",
    "dropbox-api-token", "dropbox-long-lived-api-token", "dropbox-short-lived-api-token", "duffel-api-token",
    "dynatrace-api-token", "easypost-api-token", "easypost-test-api-token", "etsy-access-token",
    "facebook-access-token", "facebook-page-access-token", "facebook-secret", "fastly-api-token",
    "finicity-api-token", "finicity-client-secret", "finnhub-access-token", "flickr-access-token",
    "flutterwave-encryption-key", "flutterwave-public-key", "flutterwave-secret-key", "flyio-access-token",
    "frameio-api-token", "freshbooks-access-token", "gcp-api-key", "generic-api-key", "github-app-token",
    "github-fine-grained-pat", "github-oauth", "github-pat", "github-refresh-token", "gitlab-cicd-job-token",
    "gitlab-deploy-token", "gitlab-feature-flag-client-token", "gitlab-feed-token", "gitlab-incoming-mail-token",
    "gitlab-kubernetes-agent-token", "gitlab-oauth-app-secret", "gitlab-pat", "gitlab-pat-routable", "gitlab-ptt",
    "gitlab-rrt", "gitlab-runner-authentication-token", "gitlab-runner-authentication-token-routable",
    "gitlab-scim-token", "gitlab-session-cookie", "gitter-access-token", "gocardless-api-token", "grafana-api-key",
    "grafana-cloud-api-token", "grafana-service-account-token", "harness-api-key", "hashicorp-tf-api-token",
    "heroku-api-key", "heroku-api-key-v2", "hubspot-api-key", "huggingface-access-token",
    "huggingface-organization-api-token", "infracost-api-token", "intercom-api-key", "intra42-client-secret",
    "jfrog-api-key", "jfrog-identity-token", "jwt", "jwt-base64", "kraken-access-token", "kucoin-access-token",
    "kucoin-secret-key", "launchdarkly-access-token", "linear-api-key", "linear-client-secret", "linkedin-client-id",
    "linkedin-client-secret", "lob-api-key", "lob-pub-api-key", "looker-client-id", "looker-client-secret",
    "mailchimp-api-key", "mailgun-private-api-token", "mailgun-pub-key", "mailgun-signing-key", "mapbox-api-token",
    "mattermost-access-token", "maxmind-license-key", "messagebird-api-token", "messagebird-client-id",
    "microsoft-teams-webhook", "netlify-access-token", "new-relic-browser-api-token", "new-relic-insert-key",
    "new-relic-user-api-id", "new-relic-user-api-key", "notion-api-token", "npm-access-token", "nytimes-access-token",
    "octopus-deploy-api-key", "okta-access-token", "openai-api-key", "openshift-user-token", "perplexity-api-key",
    "plaid-api-token", "plaid-client-id", "plaid-secret-key", "planetscale-api-token", "planetscale-oauth-token",
    "planetscale-password", "postman-api-token", "prefect-api-token", "private-key", "privateai-api-token",
    "pulumi-api-token", "pypi-upload-token", "rapidapi-access-token", "readme-api-token", "rubygems-api-token",
    "scalingo-api-token", "sendbird-access-id", "sendbird-access-token", "sendgrid-api-token", "sendinblue-api-token",
    "sentry-access-token", "sentry-org-token", "sentry-user-token", "settlemint-application-access-token",
    "settlemint-personal-access-token", "settlemint-service-access-token", "shippo-api-token", "shopify-access-token",
    "shopify-custom-access-token", "shopify-private-app-access-token", "shopify-shared-secret", "sidekiq-secret",
    "sidekiq-sensitive-url", "slack-app-token", "slack-bot-token", "slack-config-access-token",
    "slack-config-refresh-token", "slack-legacy-bot-token", "slack-legacy-token", "slack-legacy-workspace-token",
    "slack-user-token", "slack-webhook-url", "snyk-api-token", "sonar-api-token", "sourcegraph-access-token",
    "square-access-token", "squarespace-access-token", "stripe-access-token", "sumologic-access-id",
    "sumologic-access-token", "telegram-bot-api-token", "travisci-access-token", "twilio-api-key", "twitch-api-token",
    "twitter-access-secret", "twitter-access-token", "twitter-api-key", "twitter-api-secret", "twitter-bearer-token",
    "typeform-api-token", "vault-batch-token", "vault-service-token", "yandex-access-token", "yandex-api-key",
    "yandex-aws-access-token", "zendesk-secret-key",
};

TEST(Rules, FromFeatures) {
  auto r = FromFeatures({"shared-clipboard-no-code", "shared-clipboard-max-kb:10", "shared-clipboard-max-kb:32",
                         "Shared-clipboard-no-links", "shared-clipboard-history-off", "other"});
  EXPECT_TRUE(r.NoCode);
  EXPECT_FALSE(r.NoLinks);  // features compare case-sensitively
  EXPECT_TRUE(r.HistoryOff);
  EXPECT_EQ(r.MaxKB, 10);  // 32 is not a size the workspace offers
  EXPECT_EQ(FromFeatures({"shared-clipboard-max-kb:1", "shared-clipboard-max-kb:64"}).MaxKB, 64);
  EXPECT_EQ(FromFeatures({"shared-clipboard-max-kb:10x"}).MaxKB, 0);
}

TEST(Rules, Allows) {
  const std::string prose = "The meeting moved to Thursday, see you there. ";
  auto sized = [&](std::size_t n) {
    std::string s;
    while (s.size() < n) s += prose;
    return s.substr(0, n);
  };
  const auto none = FromFeatures({});
  const auto tenKB = FromFeatures({"shared-clipboard-max-kb:10"});
  const auto halfKB = FromFeatures({"shared-clipboard-max-kb:32"});
  const std::string secret = "password=Xk9#mQ2vL7pR4tZw";
  struct Case {
    const char* name;
    Rules rules;
    std::string text;
    bool ok;
    std::string_view reason;
  };
  const Case cases[] = {
      {"blank", none, "  \n\t\r\n ", false, kEmpty},
      {"exactly 64 KiB", none, sized(65536), true, ""},
      {"one byte over", none, sized(65537), false, kTooBig},
      {"10 KB limit", tenKB, sized(10241), false, kTooBig},
      {"within 10 KB", tenKB, sized(10240), true, ""},
      {"ignored size", halfKB, sized(65536), true, ""},
      {"code refused", FromFeatures({"shared-clipboard-no-code"}), "int main() { return 0; }", false, kKindNotShared},
      {"link refused", FromFeatures({"shared-clipboard-no-links"}), "https://example.com/a", false, kKindNotShared},
      {"text refused", FromFeatures({"shared-clipboard-no-text"}), "see you at noon", false, kKindNotShared},
      {"code under no-links", FromFeatures({"shared-clipboard-no-links"}), "a->b", true, ""},
      {"secret", none, secret, false, kLooksSecret},
      {"secret allowed", FromFeatures({"shared-clipboard-secrets-ok"}), secret, true, ""},
      {"secret too long still refused", FromFeatures({"shared-clipboard-secrets-ok", "shared-clipboard-max-kb:1"}),
       secret + sized(1024), false, kTooBig},
  };
  for (const auto& c : cases) {
    auto v = c.rules.Allows(c.text);
    EXPECT_EQ(v.ok, c.ok) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
  }
  EXPECT_EQ(SkipMessage(kTooBig, kText, "computer", tenKB),
            "It's too long: your workspace shares copies up to 10 KB.");
  EXPECT_EQ(SkipMessage(kTooBig, kText, "computer", halfKB),
            "It's too long: your workspace shares copies up to 64 KB.");
}

TEST(Rules, AllowsImage) {
  EXPECT_TRUE(FromFeatures({}).AllowsImage(kMaxImageBytes).ok);
  EXPECT_EQ(FromFeatures({}).AllowsImage(kMaxImageBytes + 1).reason, kTooBig);
  EXPECT_EQ(FromFeatures({}).AllowsImage(0).reason, kEmpty);
  EXPECT_EQ(FromFeatures({"shared-clipboard-no-images"}).AllowsImage(10).reason, kKindNotShared);
}

TEST(Kind, KindOf) {
  struct Case {
    std::string text;
    std::string_view kind;
  };
  const Case cases[] = {
      {"https://example.com/docs/page?x=1", kLink},
      {"  http://example.com/a  \n", kLink},
      {"see https://example.com/docs/page", kText},
      {"a->b", kCode},
      {"std::vector", kCode},
      {"f(x)", kCode},
      {"/usr/local/bin", kCode},
      {"~/notes", kCode},
      {"./run.sh", kCode},
      {"C:\\Users\\me", kCode},
      {"\\\\server\\share", kCode},
      {"hello", kText},
      {"Lunch at noon with the team.", kText},
      {"$ ls -la /tmp\nrm -rf build;", kCode},
      {"def main():\n    pass", kCode},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOf(c.text), c.kind) << c.text;
}

TEST(Kind, CodeScore) {
  struct Case {
    std::string text;
    int score;
  };
  const Case cases[] = {
      {"hello", 0},
      {"a::b", 3},
      // A prompt with a command and an option (3); "$" is 1 byte in 12 (2).
      {"$ ls -la\nfoo", 3 + 2},
      // A command and an option (3), a line ending in ";" (1).
      {"git commit -m x\nfoo;", 4},
      // Three sentences.
      {"This is one. This is two. And three!", -3},
      {"Four. Five is here. Six is here. Seven is here. Eight is here.", -3},
      // Two indented lines and three lines ending in code marks, capped at 3.
      {"x {\n  a,\n  b,\n}", 3 + 1 + 2},
  };
  for (const auto& c : cases) EXPECT_EQ(codeScore(c.text), c.score) << c.text;
}

TEST(Secrets, LooksSecret) {
  struct Case {
    std::string text;
    bool secret;
  };
  const Case cases[] = {
      // Placeholders of a password assignment.
      {"password=$DB_PASSWORD", false},
      {"password: ${DB_PASSWORD}", false},
      {"password = {{ .Values.db }}", false},
      {"password=<your-password>", false},
      {"password = ********", false},
      {"password=\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2", false},
      {"password=........", false},
      {"password=changeme", false},
      {"password=password", false},
      {"password=required", false},
      {"password=undefined", false},
      {"password=yourpassword", false},
      {"password=Xk9#mQ2vL7pR4tZw", true},
      {"db: postgres://app:Zq8#kd02Lm@db.internal/app", true},
      // Cards.
      {"card 4111 1111 1111 1111 exp 12/30", true},
      {"card 4111 1111 1111 1112", false},
      {"order 1234 5678 9012", false},
      {"ref 12345678901234567890", false},
      // Random tokens.
      {"aB3cD4eF5gH6iJ7k", true},
      {"abcdefG1H2I3J4K5", false},
      {"aBcDeFgHiJkLmNoP", false},
      {"aB3c/D4eF/5gH6iJ", false},
      {"/aB3cD4eF5gH6iJ7", false},
      // Ordinary copies.
      {"Lunch at noon with the team.", false},
      {"https://example.com/docs/page", false},
      {"int main() { return 0; }", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksSecret(c.text), c.secret) << c.text;
}

TEST(Secrets, Luhn) {
  EXPECT_TRUE(luhn("4111-1111-1111-1111"));
  EXPECT_FALSE(luhn("4111-1111-1111-1112"));
  EXPECT_FALSE(luhn("411111111111"));  // 12 digits
}

TEST(Secrets, RuleTableIsThePublishedSet) {
  EXPECT_EQ(leakRuleIDs(), kRuleIDs);
}

TEST(Secrets, VendoredRulesAreThePublishedFile) {
  // SHA-256 of gitleaks-v8.30.0.toml as published: the file is vendored
  // unchanged, so that its stopwords and allowlists are its authors'.
  constexpr std::string_view kPublished = "e163e53b9e7e8a8511e77271e2b323ed057759542a6d988258afe3a1fa329caf";
  std::ifstream in(QM_SECRET_RULES_FILE, std::ios::binary);
  ASSERT_TRUE(in) << QM_SECRET_RULES_FILE;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  EXPECT_EQ(hex, kPublished);
}

TEST(Secrets, PublishedAllowlistsAndStopwords) {
  struct Case {
    std::string_view text;
    bool found;  // by the generic rule
  };
  const Case cases[] = {
      // A credential-shaped value of high entropy.
      {"credential: zq9Kq2xZ7mWv4R", true},
      // The same value holding one of the generic rule's stopwords.
      {"credential: spec9Kq2xZ7mWv4R", false},
      // The generic rule's allowlist: an API version is not a key.
      {"api_version: zq9Kq2xZ7mWv4R", false},
      // The global allowlist: a placeholder, not a value.
      {"token = ${DEPLOY_TOKEN}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gitleaks(c.text).has_value(), c.found) << c.text;
    EXPECT_EQ(LooksSecret(c.text), c.found) << c.text;
  }
}

TEST(Secrets, VendorSamplesFound) {
  // Made-up tokens in each vendor's published format.
  const std::string alnum36 = "q7Wz2Rk9Tn4Bv8Lx3Hs6Jd1Fg5Cm0Yp7Ne2Ua";
  struct Case {
    std::string text;
    std::string_view rule;
  };
  const Case cases[] = {
      {"export GH=ghp_" + alnum36.substr(0, 36), "github-pat"},
      {"token glpat-" + alnum36.substr(0, 20), "gitlab-pat"},
      {"aws_access_key_id = AKIAZ7Q3XKM4N6PWR5TJ", "aws-access-token"},
      {"SLACK=xoxb-1234567890-1234567890123-" + alnum36.substr(0, 24), "slack-bot-token"},
      {"STRIPE=sk_live_" + alnum36.substr(0, 24), "stripe-access-token"},
      {"-----BEGIN RSA PRIVATE KEY-----\n" + alnum36 + alnum36 + "\n-----END RSA PRIVATE KEY-----", "private-key"},
      {"key: AGE-SECRET-KEY-1QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7LQPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L", "age-secret-key"},
  };
  for (const auto& c : cases) {
    auto found = gitleaks(c.text);
    ASSERT_TRUE(found.has_value()) << c.text;
    EXPECT_EQ(*found, c.rule) << c.text;
    EXPECT_TRUE(LooksSecret(c.text)) << c.text;
    // Skipping by keywords never loses a finding.
    EXPECT_EQ(gitleaks(c.text, false).has_value(), true) << c.text;
  }
}

TEST(Messages, SkipMessage) {
  const Rules r;
  struct Case {
    std::string_view reason, kind, want;
  };
  const Case cases[] = {
      {kTooBig, kImage, "It's too big: images up to 10 MB are shared."},
      {kTooBig, kCode, "It's too long: your workspace shares copies up to 64 KB."},
      {kKindNotShared, kCode, "Your workspace keeps code and commands on the computer they're copied on."},
      {kKindNotShared, kLink, "Your workspace keeps links on the computer they're copied on."},
      {kKindNotShared, kImage, "Your workspace keeps images on the computer they're copied on."},
      {kKindNotShared, kText, "Your workspace keeps text like this on the computer they're copied on."},
      {kLooksSecret, kText, "It looks like a secret (a key, a token or a password), so it stays on this computer."},
      {kEmpty, kText, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SkipMessage(c.reason, c.kind, "computer", r), c.want) << c.reason;
}

TEST(Messages, WebClip) {
  auto w = WebClip({"x", "shared-clipboard-from-web::12", "shared-clipboard-from-web:abc:x",
                    "shared-clipboard-from-web:abc:12", "shared-clipboard-from-web:def:13"});
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->id, "abc");
  EXPECT_EQ(w->n, 12);
  EXPECT_FALSE(WebClip({"shared-clipboard-from-web:abc"}).has_value());
}

}  // namespace
}  // namespace qm::clipfilter
