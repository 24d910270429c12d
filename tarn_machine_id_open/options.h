#ifndef TARN_TARN_MACHINE_ID_OPEN_OPTIONS_H_
#define TARN_TARN_MACHINE_ID_OPEN_OPTIONS_H_

// The command line of tarn_machine_id_open.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/base/error_value.h"

namespace tarn::open_tool {

struct CodeArgument {
  std::string text;
  size_t place = 0;  // on the command line, 1-based, options counted

  friend bool operator==(const CodeArgument&, const CodeArgument&) = default;
};

struct Options {
  std::vector<std::string> key_files;  // empty: the deployment's key setting
  bool json = false;
  bool help = false;
  bool version = false;
  std::vector<CodeArgument> codes;  // empty: read standard input
};

// Reads the command line (without the program name). Options may stand
// anywhere; "--" ends them. An argument that begins with "-" but is no
// option is taken as a code when it is at least 22 characters of the two
// base64 alphabets and "=" (a URL-safe code may begin with "-"). Errors:
// an unknown option, --key-file without a path.
std::expected<Options, utils::ErrorValue> ParseArguments(
    std::span<const std::string_view> args);

}  // namespace tarn::open_tool

#endif  // TARN_TARN_MACHINE_ID_OPEN_OPTIONS_H_
