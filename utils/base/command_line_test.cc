#include "utils/base/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace utils {
namespace {

// A tool with one of each kind of option; what it was given, written out
// so that a case states all of it in one string.
struct Given {
  bool json = false;
  bool help = false;
  std::optional<std::string> db;
  std::optional<std::string> state;  // once
  std::vector<std::string> keys;
  std::vector<std::string> levels;  // through a function: "low" or "high"
  std::vector<std::string> operands;

  std::string Written() const {
    std::string out;
    if (json) out += "json ";
    if (help) out += "help ";
    if (db) out += "db=" + *db + " ";
    if (state) out += "state=" + *state + " ";
    for (const std::string& key : keys) out += "key=" + key + " ";
    for (const std::string& level : levels) out += "level=" + level + " ";
    for (const std::string& operand : operands) out += "[" + operand + "] ";
    return out;
  }
};

struct Syntax {
  bool dashed_operands = false;
  bool double_dash = true;
};

// What was read, or "error: " and the message.
std::string Read(std::vector<std::string_view> args, Syntax syntax = {}) {
  Given g;
  const Option options[] = {
      {.name = "--json", .target = &g.json},
      {.name = "--help", .target = &g.help, .alias = "-h"},
      {.name = "--db", .target = &g.db},
      {.name = "--state", .target = &g.state, .needs = "a file", .once = true},
      {.name = "--key", .target = &g.keys, .needs = "a path"},
      {.name = "--level",
       .target = [&](std::string_view value) -> Result<void> {
         if (value != "low" && value != "high") {
           return std::unexpected(ErrorValue{"--level takes low or high"});
         }
         g.levels.emplace_back(value);
         return {};
       }},
  };
  auto operand = [&](const Operand& o) -> Result<void> {
    if (o.text == "stop") return std::unexpected(ErrorValue{"stopped"});
    g.operands.push_back(std::string(o.text) + "@" + std::to_string(o.place) +
                         (o.after_double_dash ? "+" : ""));
    return {};
  };
  auto dashed = [](std::string_view arg) { return arg.starts_with("-AB"); };
  auto read = ReadCommandLine(
      args,
      {.options = options,
       .operand = operand,
       .dashed_operand = syntax.dashed_operands
                             ? std::function<bool(std::string_view)>(dashed)
                             : nullptr,
       .double_dash = syntax.double_dash});
  return read ? g.Written() : "error: " + read.error().message;
}

TEST(ReadCommandLineTest, Spellings) {
  struct Case {
    std::vector<std::string_view> args;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"--json", "-h"}, "json help "},
      {{"--db", "a"}, "db=a "},
      {{"--db=a"}, "db=a "},
      {{"--db=a=b"}, "db=a=b "},
      // The next argument is the value, whatever it looks like.
      {{"--db", "--json"}, "db=--json "},
      {{"--db", "--"}, "db=-- "},
      {{"--db", "a", "--db=b"}, "db=b "},
      {{"--key", "a", "--key=b", "--key", "c"}, "key=a key=b key=c "},
      {{"--level", "low", "--level=high"}, "level=low level=high "},
      // Options stand anywhere among the operands, each with its place.
      {{"x", "--db", "a", "y", "--json", "z"}, "json db=a [x@1] [y@4] [z@6] "},
      {{"-", ""}, "[-@1] [@2] "},
      {{"x", "--", "--json", "-h", "--", "-"},
       "[x@1] [--json@3+] [-h@4+] [--@5+] [-@6+] "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(c.args), c.want) << c.want;
  }
}

TEST(ReadCommandLineTest, Refusals) {
  struct Case {
    std::vector<std::string_view> args;
    std::string want;
  } cases[] = {
      {{"--db"}, "error: --db needs a value"},
      {{"--db="}, "error: --db needs a value"},
      {{"--db", ""}, "error: --db needs a value"},
      {{"--key"}, "error: --key needs a path"},
      {{"--state", "a", "--state=b"}, "error: --state is given twice"},
      {{"--level", "mid"}, "error: --level takes low or high"},
      {{"a", "stop", "--bogus"}, "error: stopped"},
      // Names are whole: no abbreviation, no suffix, no value on a flag.
      {{"--js"}, "error: unknown option \"--js\""},
      {{"--dbx=a"}, "error: unknown option \"--dbx=a\""},
      {{"--json=1"}, "error: unknown option \"--json=1\""},
      {{"-hh"}, "error: unknown option \"-hh\""},
      {{"--json\x1b"}, "error: unknown option \"--json\\x1b\""},
      // The first fault met is the one told.
      {{"--bogus", "--db"}, "error: unknown option \"--bogus\""},
      {{"-ABC"}, "error: unknown option \"-ABC\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(c.args), c.want) << c.want;
  }
}

TEST(ReadCommandLineTest, DashedOperandsAndDoubleDash) {
  struct Case {
    std::vector<std::string_view> args;
    Syntax syntax;
    std::string want;
  } cases[] = {
      {{"-ABC", "--json"}, {.dashed_operands = true}, "json [-ABC@1] "},
      {{"-x"}, {.dashed_operands = true}, "error: unknown option \"-x\""},
      // An option is an option even where an operand could begin so.
      {{"--db", "-ABC"}, {.dashed_operands = true}, "db=-ABC "},
      {{"--", "x"}, {.double_dash = false}, "error: unknown option \"--\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(c.args, c.syntax), c.want) << c.want;
  }
}

}  // namespace
}  // namespace utils
