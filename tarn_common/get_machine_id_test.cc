#include "tarn_common/get_machine_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <string>
#include <vector>

#include "tarn_common/interfaces.h"
#include "tarn_common/tarn_ip.h"
#include "utils/base/error_value.h"

namespace tarn {
namespace {

// What the product UUID file holds, what trimming leaves of it, and what is
// left as product identifier once the machine code drops line feeds, spaces
// and carriage returns inside.
struct Case {
  std::string file;
  std::string trimmed;
  std::string identifier;
};

TEST(ProductIdentifierTest, Table) {
  const std::vector<Case> cases = {
      {"4c4c4544-0042-3510-8053-b7c04f4e3232\n",
       "4c4c4544-0042-3510-8053-b7c04f4e3232",
       "4c4c4544-0042-3510-8053-b7c04f4e3232"},
      {"  ab cd \r\n", "ab cd", "abcd"},
      {"ab\ncd\r\nef", "ab\ncd\r\nef", "abcdef"},
      {"ab\tcd", "ab\tcd", "ab\tcd"},
      {"\tab\v\f", "ab", "ab"},
      {"\u00a0ab\u3000", "ab", "ab"},
      {"\u0085\u1680\u2000\u2005\u200a ab \u2028\u2029\u202f\u205f", "ab",
       "ab"},
      {"a\u00a0b", "a\u00a0b", "a\u00a0b"},
      // Not White_Space: zero width space, byte order mark, U+180E.
      {"\u200bab\ufeff", "\u200bab\ufeff", "\u200bab\ufeff"},
      {"\u180eab", "\u180eab", "\u180eab"},
      {" \r\n\t\u00a0 ", "", ""},
      {"", "", ""},
      // Bytes that do not decode (written in octal) stop the trimming at
      // either end: the last bytes of U+0085 and U+00A0 on their own, a lead
      // byte without its tail, a cut U+3000, 0xff.
      {"\205ab\240", "\205ab\240", "\205ab\240"},
      {"\302 ab \343\200", "\302 ab \343\200", "\302ab\343\200"},
      {" \377ab\377 ", "\377ab\377", "\377ab\377"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.file));
    std::string trimmed = TrimUnicodeSpace(c.file);
    EXPECT_EQ(trimmed, c.trimmed);
    EXPECT_EQ(RemoveBreaksAndSpaces(trimmed), c.identifier);
  }
}

// A listing that could not be taken keeps each lookup's contract: the
// hardware address stops the process, the internal address writes its
// record and gives the empty text.
TEST(InterfaceListingTest, FailureReachesEachLookupsContract) {
  const InterfaceListing failed =
      std::unexpected(utils::ErrorValue{"getifaddrs: Permission denied"});
  EXPECT_EQ(HardwareAddressOf(failed).error().message,
            "getifaddrs: Permission denied");
  EXPECT_EQ(InternalAddressOf(failed).error().message,
            "getifaddrs: Permission denied");
  EXPECT_EXIT(GetMacAddr(failed), ::testing::ExitedWithCode(2),
              "^panic: Poor soul, here is what you got: getifaddrs: "
              "Permission denied\n$");

  ::testing::internal::CaptureStderr();
  std::string internal = Get_internal(failed);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(internal, "");
  EXPECT_TRUE(log.ends_with(
      " [error [get Internal ip: getifaddrs: Permission denied]]\n"))
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace
}  // namespace tarn
