/*
 * Builds one machine and one observation in memory and compares the text that FormatMachine and
 * FormatObservation return for them, with no store involved. The same two objects are used twice:
 * first with ordinary values against the full output, then with control bytes added to their
 * fields, so the second half depends on what the first left set.
 */
#include "tarn_registry/report_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tarn::registry {
namespace {

// What show, list and history print of a store's fields: ordinary values
// as they are, anything else quoted with its odd bytes escaped.
TEST(FormatTest, StoreFieldsReachTheTerminalEscaped) {
  MachineRow machine;
  machine.id = 7;
  machine.label = "web-01";
  machine.identity.product_id = "4c4c4544-0042-3510-8053-b7c04f4e3231";
  machine.enrolled_at = "2026-12-16T00:00:00Z";
  // Filled by position: warnings come before changed, and both are strings, so swapping them would
  // still compile.
  ObservationRow observation{
      9,
      7,
      "2026-12-17T01:02:03Z",
      "seen",
      "code",
      {"p", "00:1a:2b:3c:4d:01", "10.0.0.2", "203.0.113.7"},
      "/k",
      "product-not-uuid,no-external-address",
      "internal_address"};
  // The machine's own hardware address is unset, so (none) is expected although the observation
  // carries one.
  EXPECT_EQ(FormatMachine(machine, observation, 2, false),
            "\"web-01\"\n"
            "  product id:       \"4c4c4544-0042-3510-8053-b7c04f4e3231\"\n"
            "  hardware address: (none)\n"
            "  enrolled:         2026-12-16T00:00:00Z\n"
            "  last seen:        2026-12-17T01:02:03Z under key file \"/k\"\n"
            "  internal address: \"10.0.0.2\"\n"
            "  external address: \"203.0.113.7\"\n"
            "  observations:     2\n");
  // The machine code line joins the four elements with ^; the code field, here "code", does not
  // appear.
  EXPECT_EQ(FormatObservation("web-01", observation, false),
            "2026-12-17T01:02:03Z seen under key file \"/k\"\n"
            "  machine code: \"p^00:1a:2b:3c:4d:01^10.0.0.2^203.0.113.7\"\n"
            "  changed: internal_address\n"
            "  warnings: product-not-uuid,no-external-address\n");

  // The last two bytes are U+009B in UTF-8, so valid UTF-8 must be escaped too.
  const std::string hostile = "\x1b]0;owned\x07\x9b\xc2\x9b";
  const std::string escaped = "\"\\x1b]0;owned\\x07\\x9b\\xc2\\x9b\"";
  machine.label = "web\xe2\x80\xae" + hostile;
  machine.enrolled_at = "2026-12-16T00:00:00Z" + hostile;
  observation.observed_at = hostile;
  observation.event = "seen" + hostile;
  observation.changed = "internal_address," + hostile;
  observation.warnings = "product-not-uuid," + hostile;
  const std::string shown = FormatMachine(machine, observation, 2, false);
  EXPECT_EQ(shown.substr(0, shown.find('\n')),
            "\"web\\xe2\\x80\\xae\\x1b]0;owned\\x07\\x9b\\xc2\\x9b\"");
  // One odd byte puts the whole time in quotes, where the plain time above had none.
  EXPECT_NE(shown.find("  enrolled:         \"2026-12-16T00:00:00Z\\x1b]0;"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("  last seen:        " + escaped + " under key"),
            std::string::npos)
      << shown;
  const std::string history = FormatObservation("web-01", observation, false);
  EXPECT_EQ(history.substr(0, history.find('\n')),
            escaped +
                " \"seen\\x1b]0;owned\\x07\\x9b\\xc2\\x9b\" under key "
                "file \"/k\"");
  EXPECT_NE(history.find("  changed: \"internal_address,\\x1b]0;"),
            std::string::npos)
      << history;
  EXPECT_NE(history.find("  warnings: \"product-not-uuid,\\x1b]0;"),
            std::string::npos)
      << history;
  for (const std::string& text : {shown, history}) {
    // Holds whether char is signed or not: 0x9b is -101 or 155, and either fails one of the
    // bounds.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) {
      return c == '\n' || (c >= 0x20 && c < 0x7f);
    })) << text;
  }
}

}  // namespace
}  // namespace tarn::registry
