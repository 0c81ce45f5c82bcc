#include "internal/errors/errors.h"

#include <gtest/gtest.h>

namespace qm::errors {
namespace {

const Error kSentinel("removed");

struct HTTPStatus {
  int status;
};

TEST(Error, WrapKeepsIdentityAndMessage) {
  Error inner = Wrapf(kSentinel, "poll: {}", kSentinel);
  Error outer = Wrap(inner, "tunnel");
  EXPECT_EQ(outer.message(), "tunnel: poll: removed");
  EXPECT_TRUE(outer.Is(kSentinel));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(outer.Is(Error("removed"))) << "same text, different error";
  EXPECT_FALSE(kSentinel.Is(outer));
}

TEST(Error, PayloadFoundThroughChain) {
  Error base = Error::WithPayload("coordinator: nope (HTTP 410)", HTTPStatus{410});
  Error wrapped = Wrap(Wrap(base, "wait"), "login");
  ASSERT_NE(wrapped.As<HTTPStatus>(), nullptr);
  EXPECT_EQ(wrapped.As<HTTPStatus>()->status, 410);
  EXPECT_EQ(wrapped.As<int>(), nullptr);
}

TEST(Error, ErrnoIsLowerCaseAndTestable) {
  Error e = Wrap(Error::FromErrno(ENOENT, "open state.json"), "read state");
  EXPECT_EQ(e.message(), "read state: open state.json: no such file or directory");
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_EQ(Error::FromErrno(EACCES).Errno(), EACCES);
  EXPECT_EQ(Error("x").Errno(), 0);
}

TEST(Error, ExpectedAndFormatting) {
  auto f = [](bool ok) -> Expected<int> {
    if (!ok) return Fail("not logged in");
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().message(), "not logged in");
  EXPECT_EQ(fmt::format("[{}]", Error("boom")), "[boom]");
}

}  // namespace
}  // namespace qm::errors
