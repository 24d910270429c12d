/*
 * Checks SplitLine against a table of lines with and without a label, blank lines and a comment.
 */
#include "tarn_registry/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::registry {
namespace {

TEST(SplitLineTest, TheLastWordIsTheCode) {
  struct Case {
    std::string line;
    bool skip;
    std::string head;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"web-01 CODE", false, "web-01", "CODE"},
      {"  Kasse 3 Süd \t CODE  \r", false, "Kasse 3 Süd", "CODE"},
      {"CODE", false, "", "CODE"},
      {"", true, "", ""},
      {" \t", true, "", ""},
      {"# web-01 CODE", true, "", ""},
  };
  for (const Case& c : cases) {
    InputLine line = SplitLine(c.line);
    EXPECT_EQ(line.skip, c.skip) << c.line;
    EXPECT_EQ(line.head, c.head) << c.line;
    EXPECT_EQ(line.code, c.code) << c.line;
  }
}

}  // namespace
}  // namespace tarn::registry
