// Which fault rules fire for which request: after, count, match and applicability.
#include <gtest/gtest.h>

#include "Fault.h"

namespace {

using sim::FaultRule;
using sim::FaultSet;

bool Any(const std::string &) { return true; }

// Offers `n` requests of the given kinds and returns, per request, whether the rule fired.
std::string Pattern(FaultSet &set, const std::vector<std::string> &kinds, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += set.Offer(kinds, Any).empty() ? '.' : 'X';
    return out;
}

struct CountCase {
    int after;
    int count;
    const char *pattern;   // over 6 matching requests
};

class FaultCounting : public ::testing::TestWithParam<CountCase> {};

TEST_P(FaultCounting, AfterAndCountPickTheAffectedRequests) {
    const CountCase c = GetParam();
    FaultSet set;
    set.Add(FaultRule{"stall", "GETSTATUS", c.after, c.count, 0});
    EXPECT_EQ(Pattern(set, {"GETSTATUS"}, 6), c.pattern);
}

INSTANTIATE_TEST_SUITE_P(Table, FaultCounting,
                         ::testing::Values(CountCase{0, 1, "X....."}, CountCase{2, 1, "..X..."},
                                           CountCase{1, 3, ".XXX.."}, CountCase{3, -1, "...XXX"},
                                           CountCase{0, 0, "......"}, CountCase{6, -1, "......"}));

TEST(FaultSet, OnlyMatchingRequestsAreCountedAndAffected) {
    FaultSet set;
    set.Add(FaultRule{"stall", "DATA", 1, 1, 0});
    // Requests of other kinds neither fire nor use up the rule's `after`.
    EXPECT_TRUE(set.Offer({"GETSTATUS"}, Any).empty());
    EXPECT_TRUE(set.Offer({"DNLOAD", "SETADDR"}, Any).empty());
    EXPECT_TRUE(set.Offer({"DNLOAD", "DATA"}, Any).empty());    // the one let through
    EXPECT_EQ(set.Offer({"DNLOAD", "DATA"}, Any).size(), 1u);    // the second data block
    EXPECT_TRUE(set.Offer({"DNLOAD", "DATA"}, Any).empty());
}

TEST(FaultSet, EmptyMatchTakesEveryRequestAndAGeneralKindCoversItsSubkinds) {
    FaultSet set;
    set.Add(FaultRule{"no-answer", "", 0, -1, 0});
    set.Add(FaultRule{"stall", "DNLOAD", 0, -1, 0});
    EXPECT_EQ(set.Offer({"ABORT"}, Any).size(), 1u);
    const auto fired = set.Offer({"DNLOAD", "ERASE"}, Any);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].what, "no-answer");   // in the order they were added
    EXPECT_EQ(fired[1].what, "stall");
}

TEST(FaultSet, RulesThatDoNotApplyAreNotCounted) {
    FaultSet set;
    set.Add(FaultRule{"reset-fails", "", 1, 1, 0});
    auto onlyReset = [](const std::string &w) { return w == "reset-fails"; };
    auto noReset = [](const std::string &w) { return w != "reset-fails"; };
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(set.Offer({"GETSTATUS"}, noReset).empty());
    EXPECT_TRUE(set.Offer({"RESET"}, onlyReset).empty());   // the first reset passes
    EXPECT_EQ(set.Offer({"RESET"}, onlyReset).size(), 1u);
}

TEST(FaultSet, ClearRemovesEveryRule) {
    FaultSet set;
    set.Add(FaultRule{"stall", "", 0, -1, 0});
    set.Clear();
    EXPECT_TRUE(set.Empty());
    EXPECT_TRUE(set.Offer({"GETSTATUS"}, Any).empty());
}

}  // namespace
