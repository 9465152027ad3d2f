// The one way a test leaves when this machine lacks what it needs (root, a
// tool, a namespace): a skip on a developer's machine, a failure where the
// environment says CI=true, so that a CI machine missing a package or a
// privilege cannot pass without running the test.
//
//   if (!havePeers()) KST_SKIP() << "needs root and gmediarender";
//
// Like GTEST_SKIP it returns from the current function (a test body, SetUp or
// a void helper).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace kst::test {

inline bool skipsFail() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

}  // namespace kst::test

#define KST_SKIP()                                                                                \
  return ::testing::internal::AssertHelper(                                                       \
             ::kst::test::skipsFail() ? ::testing::TestPartResult::kFatalFailure                  \
                                      : ::testing::TestPartResult::kSkip,                         \
             __FILE__, __LINE__,                                                                  \
             ::kst::test::skipsFail() ? "CI=true: this test cannot run here, so it fails" : "") = \
             ::testing::Message()
