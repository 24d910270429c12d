/*
 * Writes and reads the text form of a signed payload: two labelled base64 blocks, the payload
 * first, then the signature. WriteArmour encodes both parts and cuts them into 64-character lines.
 * ParseArmour goes the other way under strict rules: it bounds the size, splits the text, takes
 * off CR LF ends and lets ReadBlock consume the blocks through one shared line index, which must
 * end up past the last line. Decode reports offsets, which ReadBlock turns into line and character
 * numbers. The signature's length is checked here, not whether it matches the payload.
 */
#include "tarn_licence/armour.h"

#include <array>
#include <cstdint>
#include <vector>

namespace tarn::licence {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineLength = 64;
constexpr std::string_view kSignatureLabel = "TARN LICENCE SIGNATURE";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  // -1 marks a byte outside the alphabet; = is one of them, so padding is handled apart.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

// Where base64 goes wrong: the character's offset and the problem.
struct Base64Failure {
  size_t at;
  std::string_view problem;
};

std::expected<std::string, Base64Failure> Decode(std::string_view text) {
  auto fail = [](size_t at, std::string_view problem) {
    return std::unexpected(Base64Failure{at, problem});
  };
  // Empty text passes this test and decodes to nothing, so size - 1 below does not wrap.
  if (text.size() % 4 != 0) {
    return fail(text.size() - 1,
                "base64 that does not end on a whole group of four");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    size_t padding = 0;
    // Padding counts in the last group alone: QQ== has 2, QUI= has 1. An = anywhere else is looked
    // up below and refused.
    if (last && text[g + 3] == '=') padding = text[g + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t k = 0; k < 4 - padding; ++k) {
      // The cast matters where char is signed: a byte above 127 would index before the table.
      int8_t v = kDecode[static_cast<unsigned char>(text[g + k])];
      if (v < 0) {
        return fail(g + k, text[g + k] == '='
                               ? "padding before the end"
                               : "a character outside the base64 alphabet");
      }
      group |= static_cast<uint32_t>(v) << (18 - 6 * k);
    }
    // QQ== makes 0x410000, whose low 16 bits are zero, and gives the byte 0x41. QR== makes
    // 0x411000 and is refused, so a byte string has a single accepted spelling.
    if ((padding == 1 && (group & 0xff) != 0) ||
        (padding == 2 && (group & 0xffff) != 0)) {
      return fail(g + 3 - padding, "unused bits before the padding not zero");
    }
    out += static_cast<char>(group >> 16 & 0xff);
    if (padding < 2) out += static_cast<char>(group >> 8 & 0xff);
    if (padding < 1) out += static_cast<char>(group & 0xff);
  }
  return out;
}

std::string_view Label(ArmourKind kind) {
  return kind == ArmourKind::kLicence ? "TARN LICENCE"
                                      : "TARN LICENCE REVOCATIONS";
}

std::string Begin(std::string_view label) {
  return "-----BEGIN " + std::string(label) + "-----";
}
std::string End(std::string_view label) {
  return "-----END " + std::string(label) + "-----";
}

void AppendBlock(std::string& out, std::string_view label,
                 std::string_view bytes) {
  out += Begin(label);
  out += '\n';
  const std::string encoded = EncodeBase64(bytes);
  // append stops at the end of encoded, so the last line may be short: a 64-byte signature gives
  // 88 characters, a line of 64 and one of 24.
  for (size_t at = 0; at < encoded.size(); at += kLineLength) {
    out.append(encoded, at, kLineLength);
    out += '\n';
  }
  out += End(label);
  out += '\n';
}

utils::ErrorValue LineError(size_t line, std::string_view problem) {
  utils::ErrorValue error =
      utils::ContextError("line " + std::to_string(line), problem);
  // Set here so that a fault in the layout is reported as corruption, whatever kind ContextError
  // gives.
  error.kind = utils::ErrorKind::kCorrupt;
  return error;
}

// The file cut at line feeds; a last line with no line feed counts as a
// line, an empty remainder after the last line feed does not.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(0, end));
    // Drops the line feed too, if there was one.
    text.remove_prefix(end == text.size() ? end : end + 1);
  }
  return lines;
}

// Reads one block starting at lines[at] (counted from 0) and moves
// `at` past its END line.
std::expected<std::string, utils::ErrorValue> ReadBlock(
    const std::vector<std::string_view>& lines, size_t& at,
    std::string_view label, std::string_view what) {
  const std::string begin = Begin(label);
  const std::string end = End(label);
  if (at >= lines.size()) {
    return std::unexpected(LineError(at + 1, "missing, expected the " +
                                                 std::string(what) +
                                                 " block (" + begin + ")"));
  }
  if (lines[at] != begin) {
    return std::unexpected(LineError(at + 1, "expected " + begin));
  }
  // at counts from 0 and messages from 1, hence at + 1 in the errors. first stays on the first
  // body line for the mapping at the end.
  const size_t first = ++at;
  std::string joined;
  // A list of 100000 ids is some 73000 lines: grown once, not doubling.
  joined.reserve((lines.size() - first) * kLineLength);
  auto armour_line = [](std::string_view line) {
    return line.starts_with("-----");
  };
  while (at < lines.size() && lines[at] != end) {
    std::string_view line = lines[at];
    if (armour_line(line)) {
      return std::unexpected(LineError(at + 1, "expected " + end));
    }
    if (line.empty()) {
      return std::unexpected(LineError(at + 1, "empty line inside the block"));
    }
    if (line.size() > kLineLength) {
      return std::unexpected(LineError(at + 1, "longer than 64 characters"));
    }
    // Only the last line may be short; the END line follows it.
    if (line.size() < kLineLength && at + 1 < lines.size() &&
        lines[at + 1] != end) {
      // A short line before a wrong armour line is taken as the block's last, and the blame goes
      // to the line after it. A short line that ends the file is let through, and the missing END
      // is reported below.
      return std::unexpected(
          armour_line(lines[at + 1])
              ? LineError(at + 2, "expected " + end)
              : LineError(at + 1,
                          "shorter than 64 characters but not the block's "
                          "last"));
    }
    joined += line;
    ++at;
  }
  if (at >= lines.size()) {
    return std::unexpected(LineError(at + 1, "missing, expected " + end));
  }
  // END came right after BEGIN. AppendBlock writes just that for empty bytes, so an empty payload
  // does not read back.
  if (at == first) {
    return std::unexpected(LineError(at + 1, "the block is empty"));
  }
  ++at;
  auto decoded = Decode(joined);
  if (!decoded) {
    // Every line but the last is 64 characters, so the position tells the
    // line.
    const size_t bad = decoded.error().at;
    return std::unexpected(
        LineError(first + 1 + bad / kLineLength,
                  "character " + std::to_string(bad % kLineLength + 1) + ": " +
                      std::string(decoded.error().problem)));
  }
  return std::move(*decoded);
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need 2 groups, 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t group =
        static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
        static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
        static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += kAlphabet[group & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Bytes that are not there stay zero, which gives the zero bits Decode asks for before the
    // padding.
    uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i]))
                     << 16;
    if (rest == 2) {
      group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    }
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += rest == 2 ? kAlphabet[group >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::string, utils::ErrorValue> DecodeBase64(
    std::string_view text) {
  auto decoded = Decode(text);
  if (!decoded) {
    return std::unexpected(utils::ErrorValue{
        "character " + std::to_string(decoded.error().at + 1) + ": " +
            std::string(decoded.error().problem),
        utils::ErrorKind::kCorrupt});
  }
  return std::move(*decoded);
}

size_t MaxFileSize(ArmourKind kind) {
  return kind == ArmourKind::kLicence ? kMaxFileSize : kMaxRevocationsFileSize;
}

std::string WriteArmour(ArmourKind kind, const Armoured& blocks) {
  std::string out;
  AppendBlock(out, Label(kind), blocks.payload);
  AppendBlock(out, kSignatureLabel, blocks.signature);
  return out;
}

std::expected<Armoured, utils::ErrorValue> ParseArmour(ArmourKind kind,
                                                       std::string_view text) {
  // Checked before the text is split, so that the work below is bounded.
  if (text.size() > MaxFileSize(kind)) {
    return std::unexpected(utils::ErrorValue{
        "larger than " + std::to_string(MaxFileSize(kind)) + " bytes",
        utils::ErrorKind::kCorrupt});
  }
  std::vector<std::string_view> lines = SplitLines(text);
  // A licence sent by mail may come back with CR LF line ends: the
  // signature is over the payload's bytes, not the lines', so they may go.
  // A carriage return anywhere else is a fault.
  for (size_t i = 0; i < lines.size(); ++i) {
    // A line was ended by a line feed if another follows or the text ends in one; a final CR with
    // no line feed stays and fails below. One CR is taken off, so CR CR LF fails too.
    if (lines[i].ends_with('\r') &&
        (i + 1 < lines.size() || text.ends_with('\n'))) {
      lines[i].remove_suffix(1);
    }
    if (lines[i].find('\r') != std::string_view::npos) {
      return std::unexpected(LineError(i + 1, "holds a carriage return"));
    }
  }
  size_t at = 0;
  Armoured blocks;
  TARN_ASSIGN_OR_RETURN(blocks.payload,
                        ReadBlock(lines, at, Label(kind), "payload"));
  TARN_ASSIGN_OR_RETURN(blocks.signature,
                        ReadBlock(lines, at, kSignatureLabel, "signature"));
  // Even one empty line after the last END is refused.
  if (at < lines.size()) {
    return std::unexpected(LineError(at + 1, "more after the signature block"));
  }
  if (blocks.signature.size() != kSignatureSize) {
    // at has moved past the END line, so as a number counted from 1 it names that line.
    return std::unexpected(LineError(
        at, "the signature is " + std::to_string(blocks.signature.size()) +
                " bytes, not 64"));
  }
  return blocks;
}

}  // namespace tarn::licence
