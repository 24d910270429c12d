#include "tarn_common/product_uuid.h"

#include <cerrno>
#include <cstdio>
#include <expected>

#include "utils/base/error_value.h"
#include "utils/base/scoped.h"

namespace tarn {
namespace {

constexpr char kProductUuidPath[] = "/sys/class/dmi/id/product_uuid";

// The UTF-8 forms of the Unicode White_Space code points. UTF-8 is
// self-synchronising, so an edge that matches one of these decodes to it.
constexpr std::string_view kWhiteSpace[] = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085",
    "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
    "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
    "\u2029", "\u202f", "\u205f", "\u3000",
};

// Length of the white space that `text` starts with, 0 when none.
size_t LeadingSpace(std::string_view text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

size_t TrailingSpace(std::string_view text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

std::expected<std::string, utils::ErrorValue> ReadWholeFile(const char* path) {
  utils::CHandle<std::FILE, std::fclose> file(std::fopen(path, "rb"));
  if (!file) return std::unexpected(utils::PosixError(path, errno));
  std::string content;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    content.append(buffer, n);
  }
  if (std::ferror(file.get())) {
    return std::unexpected(utils::PosixError(path, errno));
  }
  return content;
}

}  // namespace

std::string TrimUnicodeSpace(std::string_view text) {
  while (size_t n = LeadingSpace(text)) text.remove_prefix(n);
  while (size_t n = TrailingSpace(text)) text.remove_suffix(n);
  return std::string(text);
}

std::string RemoveBreaksAndSpaces(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (c != '\n' && c != ' ' && c != '\r') kept += c;
  }
  return kept;
}

std::string GetProductUuid() { return GetSystemProduct_uuid(); }

std::string GetSystemProduct_uuid() {
  auto content = ReadWholeFile(kProductUuidPath);
  if (!content) return "error";
  return TrimUnicodeSpace(*content);
}

}  // namespace tarn
