/*
 * Checks GroupSharing over a table of cases, each of which turns a few machines into rows, groups
 * them, and compares the groups written out as text with those expected.
 */
#include "tarn_registry/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::registry {
namespace {

using O = std::optional<std::string>;

// An empty O stands for an element the machine lacks.
struct Machine {
  int64_t id;
  O product;
  O hardware;
};

// A group as text: its labels' ids, then its shared values.
std::string Text(const SharedGroup& group) {
  std::string text;
  for (const MachineRow& m : group.machines) {
    // Each part ends in a space, the last one too, so expected texts read like "1 2 p:a ".
    text += std::to_string(m.id) + " ";
  }
  for (const std::string& p : group.product_ids) text += "p:" + p + " ";
  for (const std::string& h : group.hardware_addresses) text += "h:" + h + " ";
  return text;
}

TEST(GroupSharingTest, ChainsOfSharedElementsInAnyCaseMakeOneGroup) {
  struct Case {
    const char* what;
    std::vector<Machine> machines;  // in the order the walk gives them
    std::vector<std::string> groups;
  };
  // In "joined late", machine 5 shares d with 4 and y with 2, which pulls {3, 4} and {1, 2} into
  // one group after both have formed.
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"nothing shared", {{1, "a", "x"}, {2, "b", "y"}, {3, {}, {}}}, {}},
      {"one pair", {{1, "a", "x"}, {2, "a", "y"}}, {"1 2 p:a "}},
      {"NULLs share nothing", {{1, {}, {}}, {2, {}, {}}}, {}},
      {"a chain across both elements",
       {{1, "a", "x"}, {2, "b", "x"}, {3, "b", "z"}, {4, "c", "z"}},
       {"1 2 3 4 p:b h:x h:z "}},
      {"joined late: two groups become one",
       {{1, "a", "x"},
        {2, "a", "y"},
        {3, "c", "z"},
        {4, "d", "z"},
        {5, "d", "y"}},
       {"1 2 3 4 5 p:a p:d h:y h:z "}},
      {"groups by their first id, members by id",
       {{9, "a", "x"}, {2, "b", "y"}, {7, "b", "w"}, {1, "c", "x"}},
       {"1 9 h:x ", "2 7 p:b "}},
      {"letter case: shown as the first machine has it",
       {{5, "abc", "X"}, {3, "ABC", "q"}, {4, "aBc", "x"}},
       {"3 4 5 p:ABC h:x "}},
      {"ASCII case only", {{1, "\xc9", "x"}, {2, "\xe9", "y"}}, {}},
      {"shared values in byte order, as shown",
       {{1, "B", "x"}, {2, "b", "y"}, {3, "a", "y"}, {4, "a", "z"}},
       {"1 2 3 4 p:B p:a h:y "}},
      {"a machine the walk brought that shares nothing is left out",
       {{1, "a", "x"}, {2, "b", "y"}, {3, "a", "z"}},
       {"1 3 p:a "}},
  };
  for (const Case& c : cases) {
    std::vector<MachineRow> rows;
    for (const Machine& m : c.machines) {
      // The label is made from the id so that the check below can tell whether a row's fields
      // stayed together through the sort and the moves.
      rows.push_back(MachineRow{
          m.id, "m" + std::to_string(m.id), {m.product, m.hardware}, "t"});
    }
    std::vector<std::string> groups;
    for (const SharedGroup& group : GroupSharing(rows)) {
      groups.push_back(Text(group));
      for (const MachineRow& m : group.machines) {
        EXPECT_EQ(m.label, "m" + std::to_string(m.id)) << c.what;
      }
    }
    // Compares the whole list, so a group too many or out of order fails as well.
    EXPECT_EQ(groups, c.groups) << c.what;
  }
}

}  // namespace
}  // namespace tarn::registry
