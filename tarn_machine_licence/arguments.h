#ifndef TARN_TARN_MACHINE_LICENCE_ARGUMENTS_H_
#define TARN_TARN_MACHINE_LICENCE_ARGUMENTS_H_

// The command line of tarn_machine_licence and where its key ring lives.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/base/error_value.h"

namespace tarn::licence_tool {

struct Options {
  std::vector<std::string> public_keys;  // empty: the deployment's setting
  std::optional<std::string> revocations;
  std::optional<std::string> product;  // nullopt: any product
  std::vector<std::string> features;
  std::optional<std::string> state;
  bool json = false;
  bool help = false;
  bool version = false;
  std::string licence_file;  // "-": standard input
};

// Reads the command line (without the program name). Options may stand
// anywhere before "--"; exactly one other word, the licence file, is
// wanted. Errors: an unknown option, an option without its value, no
// licence file or more than one.
std::expected<Options, utils::ErrorValue> ParseArguments(
    std::span<const std::string_view> args);

// The public key files of the ring: --public-key as given; else
// $TARN_LICENCE_PUBLIC_KEY when set and not empty; else the deployment's
// default. `getenv` gives a variable's value, or nullptr when it is unset.
std::vector<std::string> PublicKeyFiles(
    const Options& options,
    const std::function<const char*(const char*)>& getenv);

std::string HelpText();
std::string VersionText();

}  // namespace tarn::licence_tool

#endif  // TARN_TARN_MACHINE_LICENCE_ARGUMENTS_H_
