#include "tarn_open/line_join.h"

#include <algorithm>
#include <utility>

#include "utils/base/strings.h"

namespace tarn {
namespace {

bool IsLabel(std::string_view trimmed) { return trimmed == "machine code:"; }

// Whether an opened code ends in an external address: a code cut short in
// its external element rarely does.
bool HasAddress(const OpenResult& result) {
  return std::none_of(
      result.warnings.begin(), result.warnings.end(), [](const Warning& w) {
        return w.id == "external-not-address" || w.id == "no-external-address";
      });
}

// Whether every byte is printable ASCII, a tab or a line break: what the
// pages and answers that a service sends instead of an address are made of.
bool IsText(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) {
    return (c >= ' ' && c <= '~') || c == '\t' || c == '\n' || c == '\r';
  });
}

// Text that a join which still lacks its padding must add: the bytes CFB
// makes of whatever follows a code are all text only by chance, about 0.38
// per byte, so 16 of them pass one time in five million.
constexpr size_t kMinTextBytes = 16;

// Whether `joined`, opened from a line that opened as `alone` and the lines
// after it, goes on in text. Under the same key, what `alone` opened to is
// the start of what `joined` opened to. A join that ends a code as the tool
// prints it (no padding missing) may add only a few bytes: a short last
// line of a fold does. A separate code adds at least 20 bytes.
bool ContinuesInText(const OpenResult& joined, const OpenResult& alone) {
  if (joined.key_index != alone.key_index) return false;
  std::string_view external = joined.code->external_address();
  const size_t before = alone.code->external_address().size();
  if (external.size() <= before || !IsText(external)) return false;
  return !joined.repairs.padding || external.size() - before >= kMinTextBytes;
}

}  // namespace

LineSession::LineSession(KeyRing& ring, Emit emit)
    : ring_(ring), emit_(std::move(emit)) {}

bool LineSession::Settled(const OpenResult& result) {
  return result.verdict == OpenVerdict::kOpened && HasAddress(result);
}

bool LineSession::JoinWins(const OpenResult& joined, const Held& first) {
  // Any code followed by more bytes still opens (CFB), so a join must show
  // that it is one code.
  if (joined.verdict != OpenVerdict::kOpened) return false;
  const OpenResult& alone = first.result;
  if (alone.verdict != OpenVerdict::kOpened) return true;
  // The tool always pads what it prints: a start that lacked its padding,
  // joined to a tail that brings the right length, is one code.
  if (alone.repairs.padding && !joined.repairs.padding) return true;
  if (HasAddress(joined)) return true;
  // Only a start that may have been cut in its external element (empty or
  // no address) goes on.
  if (Settled(alone)) return false;
  if (first.lines > 1) return true;
  return ContinuesInText(joined, alone);
}

std::string LineSession::Join(size_t from, std::string_view last) const {
  std::string joined;
  for (size_t i = from; i < held_.size(); ++i) {
    joined += held_[i].text;
    joined += '\n';
  }
  joined += last;
  return joined;
}

void LineSession::Release(size_t count) {
  for (; count > 0 && !held_.empty(); --count) {
    const Held& held = held_.front();
    emit_(Source{true, held.line, held.lines}, held.text, held.result);
    held_lines_ -= held.lines;
    held_.pop_front();
  }
}

void LineSession::HoldOrEmit(Held entry, bool could_continue) {
  // Only lines of at most kMaxFoldedLineBytes are held or joined, so what is
  // held stays far below one whole line.
  static_assert(kMaxJoinedLines * (kMaxFoldedLineBytes + 1) < kMaxLineBytes);
  if (!could_continue || entry.lines >= kMaxJoinedLines) {
    Release(held_.size());
    emit_(Source{true, entry.line, entry.lines}, entry.text, entry.result);
    return;
  }
  while (!held_.empty() && held_lines_ + entry.lines > kMaxJoinedLines - 1) {
    Release(1);
  }
  held_lines_ += entry.lines;
  held_.push_back(std::move(entry));
}

void LineSession::Feed(std::string_view line, bool cut) {
  ++line_number_;
  if (cut) {
    Release(held_.size());
    OpenResult result;
    result.reason =
        "the line is longer than " + std::to_string(kMaxLineBytes) + " bytes";
    emit_(Source{true, line_number_, 1}, line, result);
    return;
  }
  std::string_view trimmed = utils::Trim(line);
  if (trimmed.empty() || IsLabel(trimmed)) {
    Release(held_.size());
    return;
  }

  OpenResult alone = ring_.Open(line);
  if (alone.verdict == OpenVerdict::kOpened) {
    // A line that opens on its own starts a code of its own. Even one that
    // ends in an address is held when it could go on: a cut may leave a
    // shorter address.
    Release(held_.size());
    // A code still short of its padding may go on, if only with "=".
    const bool more = (CouldContinue(line) || alone.repairs.padding) &&
                      line.size() <= kMaxFoldedLineBytes;
    if (!more) {
      // The common case: said at once, the line never copied.
      emit_(Source{true, line_number_, 1}, line, alone);
      return;
    }
    HoldOrEmit(Held{line_number_, 1, std::string(line), std::move(alone)},
               true);
    return;
  }
  const bool foldable = line.size() <= kMaxFoldedLineBytes;
  const bool could_continue = foldable && CouldContinue(line);
  // Longest join first.
  for (size_t from = 0; foldable && from < held_.size(); ++from) {
    // A key that the start of the join already rules out is not tried
    // again, and a start that rules out every key is not joined again: the
    // work per line stays bounded whatever the number of keys.
    std::vector<bool>& ruled_out = held_[from].result.ruled_out;
    if (!ruled_out.empty() && std::all_of(ruled_out.begin(), ruled_out.end(),
                                          [](bool out) { return out; })) {
      continue;
    }
    std::string joined = Join(from, line);
    OpenResult result = ring_.Open(joined, ruled_out);
    if (!JoinWins(result, held_[from])) {
      // Kept against the start even when the fault lies in this line: every
      // later join from `from` holds this line too (a line that cannot go on
      // ends the held run), so it extends `joined`, and a fault in the
      // decrypted start stays in every extension. Cleaning strips only the
      // ends, and an end character that an extension moves inside leaves
      // text that does not decode at all.
      for (size_t k = 0; k < result.ruled_out.size() && k < ruled_out.size();
           ++k) {
        if (result.ruled_out[k]) ruled_out[k] = true;
      }
      continue;
    }
    Release(from);
    const bool more = could_continue || result.repairs.padding;
    Held merged{held_.front().line, held_lines_ + 1, std::move(joined),
                std::move(result)};
    held_.clear();
    held_lines_ = 0;
    HoldOrEmit(std::move(merged), more);
    return;
  }
  if (!could_continue) Release(held_.size());
  HoldOrEmit(Held{line_number_, 1, std::string(line), std::move(alone)},
             could_continue);
}

void LineSession::Finish() { Release(held_.size()); }

}  // namespace tarn
