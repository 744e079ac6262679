// The filters' needles, orders and limits over plain states.
#include <gtest/gtest.h>

#include "lanvik/filter.h"

namespace zor::lanvik {
namespace filter_test {

TEST(LanvikFilter, NeedlesIgnoreCase) {
  struct Case {
    const char* needle;
    const char* title;
    bool found;
  } cases[] = {
      {"REPORT", "Weekly report", true}, {"REPORT", "REPORTS", true},  {"", "anything", true},
      {"Straße", "Straße", true},        {"Straße", "STRAẞE", true},   {"Straße", "STRASSE", false},
      {"report", "repor", false},        {"é", "CAFÉ", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextNeedle(c.needle).found_in(c.title), c.found) << c.needle << " in " << c.title;
  }
  EXPECT_EQ(TextNeedle("REPORT").lowered(), "report");
  EXPECT_TRUE(TextNeedle("REPORT").is_ascii());
}

TEST(LanvikFilter, StableOrdersAndLimits) {
  TasksState s;
  s.emplace(1, Task{1, "a", TaskStatus::Pending, 5, 9});
  s.emplace(2, Task{2, "b", TaskStatus::Completed, 5, 8});
  s.emplace(3, Task{3, "c", TaskStatus::Pending, 4, 7});
  // Ties keep the visiting order, whatever it is.
  std::vector<uint64_t> visit;
  for (auto& [id, t] : s) visit.push_back(id);
  auto ids = [&](TasksFilter f) {
    std::vector<uint64_t> out;
    for (auto& t : evaluate(f, s)) out.push_back(t.id);
    return out;
  };
  EXPECT_EQ(ids({}), visit);
  std::vector<uint64_t> ties;
  for (uint64_t id : visit) {
    if (id != 3) ties.push_back(id);
  }
  TasksFilter f;
  f.order_by = OrderBy::CreatedAsc;
  std::vector<uint64_t> asc{3};
  asc.insert(asc.end(), ties.begin(), ties.end());
  EXPECT_EQ(ids(f), asc);
  f.order_by = OrderBy::CreatedDesc;
  std::vector<uint64_t> desc = ties;
  desc.push_back(3);
  EXPECT_EQ(ids(f), desc);
  f.limit = 1;
  EXPECT_EQ(ids(f), (std::vector<uint64_t>{ties[0]}));
  f = {};
  f.order_by = OrderBy::UpdatedDesc;
  f.status = TaskStatus::Pending;
  EXPECT_EQ(ids(f), (std::vector<uint64_t>{1, 3}));
  f = {};
  f.ids.emplace();
  EXPECT_TRUE(ids(f).empty());
  f.limit = 10;
  f.ids = std::nullopt;
  f.order_by = OrderBy::IdDesc;
  EXPECT_EQ(ids(f), (std::vector<uint64_t>{3, 2, 1}));
  EXPECT_EQ(parse_order_by("created_desc"), OrderBy::CreatedDesc);
  EXPECT_EQ(std::string(order_by_text(OrderBy::UpdatedAsc)), "updated_asc");
  EXPECT_FALSE(parse_order_by("Created_desc"));
}

}  // namespace filter_test
}  // namespace zor::lanvik
