#include "tarn_registry/open_store.h"

#include "tarn_registry/pg_store.h"
#include "tarn_registry/sqlite_store.h"
#include "utils/base/strings.h"

namespace tarn::registry {
namespace {

constexpr std::string_view kSchemes[] = {"postgresql:", "postgres:"};

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of "scheme:" at the start of `text` (a letter, then letters,
// digits, "+", "-" and "."), or 0.
size_t SchemeLength(std::string_view text) {
  if (text.empty() || !IsLetter(text[0])) return 0;
  size_t i = 1;
  while (i < text.size() &&
         (IsLetter(text[i]) || IsDigit(text[i]) || text[i] == '+' ||
          text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  return i < text.size() && text[i] == ':' ? i + 1 : 0;
}

// libpq's other form, "host=db.example dbname=registry ...", starts with a
// keyword and "=".
bool StartsWithKeyword(std::string_view text) {
  if (text.empty() || !IsLetter(text[0])) return false;
  size_t i = 1;
  while (i < text.size() &&
         (IsLetter(text[i]) || IsDigit(text[i]) || text[i] == '_')) {
    ++i;
  }
  text.remove_prefix(i);
  text = utils::Trim(text);
  return text.starts_with('=');
}

// libpq ends the user information at the first "@" before the first "/",
// and the host at the next "/" or "?": a second "@" in between is one that
// belonged to the password.
bool UserInfoHoldsAt(std::string_view after_slashes) {
  std::string_view authority = after_slashes.substr(0, after_slashes.find('/'));
  size_t at = authority.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view host = authority.substr(at + 1);
  host = host.substr(0, host.find('?'));
  return host.find('@') != std::string_view::npos;
}

utils::ErrorValue Refused(std::string_view why) {
  return utils::ErrorValue{std::string(why) +
                           " (the value is not shown: it may hold a "
                           "password)"};
}

}  // namespace

Result<StoreName> NameStore(std::string_view db) {
  std::string_view trimmed = utils::Trim(db);
  const size_t scheme_length = SchemeLength(trimmed);
  const std::string scheme =
      utils::AsciiLower(trimmed.substr(0, scheme_length));
  const bool postgres = scheme == kSchemes[0] || scheme == kSchemes[1];
  std::string_view rest = trimmed.substr(scheme_length);
  if (scheme_length > 0 && (postgres || rest.starts_with("//"))) {
    if (!postgres) {
      return std::unexpected(
          Refused("a URI names a store only with the scheme postgresql:// or "
                  "postgres://"));
    }
    if (!rest.starts_with("//")) {
      return std::unexpected(
          Refused("a PostgreSQL URI lacks the \"//\" after its scheme"));
    }
    if (trimmed.size() != db.size()) {
      return std::unexpected(
          Refused("a PostgreSQL URI has white space before or after it"));
    }
    if (UserInfoHoldsAt(rest.substr(2))) {
      return std::unexpected(Refused(
          "the user name or password of a PostgreSQL URI holds an \"@\", "
          "which ends them there: write it as %40"));
    }
    return StoreName{true, scheme + std::string(rest)};
  }
  if (StartsWithKeyword(trimmed)) {
    return std::unexpected(Refused(
        "libpq's key=value form names no store: give a postgresql:// URI, "
        "or ./NAME for a file of such a name"));
  }
  return StoreName{false, std::string(db)};
}

bool NamesPostgres(std::string_view db) {
  auto name = NameStore(db);
  return name && name->postgres;
}

Result<std::unique_ptr<Store>> OpenAnyStore(const std::string& db,
                                            OpenMode mode, StoreBound bound) {
  TARN_ASSIGN_OR_RETURN(const StoreName name, NameStore(db));
  if (name.postgres) return OpenPgStore(name.db, mode, bound);
  return OpenSqliteStore(name.db, mode, bound);
}

}  // namespace tarn::registry
