// libFuzzer target for the receiving side. Each input is used three ways:
//   1. as a pasted code: cleaned, decoded and opened under a ring of two
//      keys, the result written as text and as JSON;
//   2. as an opened text: split and checked, its warnings taken;
//   3. sealed under the ring's second key: it must open back to itself
//      exactly when it is a well-formed machine code;
// and its lines go through the line session that joins broken codes.
// A broken promise traps, so that libFuzzer reports it like a crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarn_common/base64.h"
#include "tarn_common/key.h"
#include "tarn_common/tarn_aes.h"
#include "tarn_machine_id_open/open_tool.h"
#include "tarn_open/key_ring.h"
#include "tarn_open/open_code.h"

namespace {

using tarn::KeyRing;
using tarn::MachineCode;
using tarn::OpenResult;
using tarn::OpenVerdict;
using tarn::open_tool::Source;

// The seeds in fuzz/corpus are sealed under these.
constexpr char kKeyOne[] = "fuzz-key-one: 32 printable chars";
constexpr char kKeyTwo[] = "fuzz-key-two: 32 printable chars";

void Require(bool promise) {
  if (!promise) __builtin_trap();
}

tarn::Key MakeKey(std::string_view chars) {
  std::array<uint8_t, tarn::Key::kSize> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(chars[i]);
  }
  return tarn::Key(bytes);
}

struct Fixture {
  Fixture() : second(MakeKey(kKeyTwo)) {
    Require(ring.Add("/keys/one", MakeKey(kKeyOne)).has_value());
    Require(ring.Add("/keys/two", second).has_value());
  }
  KeyRing ring;
  tarn::Key second;
};

std::string Joined(const MachineCode& code) {
  std::string text(code.product_id());
  for (std::string_view element :
       {code.hardware_address(), code.internal_address(),
        code.external_address()}) {
    text += '^';
    text += element;
  }
  return text;
}

void CheckResult(const Fixture& fixture, std::string_view input,
                 const OpenResult& result) {
  if (result.verdict == OpenVerdict::kOpened) {
    Require(result.code.has_value() && result.reason.empty());
    Require(result.key_index < fixture.ring.size());
    Require(tarn::ParseMachineCode(result.code->text()).has_value());
    Require(Joined(*result.code) == result.code->text());
  } else {
    Require(!result.code.has_value() && !result.reason.empty());
  }
  std::string json = tarn::open_tool::FormatJson(Source{true, 1, 1}, input,
                                                 result, fixture.ring);
  // One line of ASCII.
  Require(json.ends_with("}\n"));
  for (size_t i = 0; i + 1 < json.size(); ++i) {
    auto c = static_cast<unsigned char>(json[i]);
    Require(c >= 0x20 && c < 0x80);
  }
  std::string text = tarn::open_tool::FormatText(Source{false, 2, 1}, input,
                                                 result, fixture.ring);
  Require(text.ends_with("\n\n"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // 1. A pasted code.
  CheckResult(fixture, input, fixture.ring.Open(input));

  // 2. An opened text.
  auto split = MachineCode::Split(std::string(input));
  if (split) {
    Require(Joined(*split) == input);
    tarn::CheckWarnings(*split);
  }
  auto parsed = tarn::ParseMachineCode(std::string(input));
  Require(!parsed || split.has_value());

  // 3. Sealed and opened again. The first key may, rarely, make a machine
  // code of these bytes too; then it wins, as it is tried first.
  std::array<uint8_t, tarn::kIvSize> iv{};
  for (size_t i = 0; i < iv.size() && i < size; ++i) iv[i] = data[size - 1 - i];
  auto sealed = tarn::testing::EncryptWithIv(fixture.second, iv, input);
  Require(sealed.has_value());
  OpenResult back = fixture.ring.Open(tarn::EncodeBase64Url(*sealed));
  if (parsed) {
    Require(back.verdict == OpenVerdict::kOpened);
    if (back.key_index == 1) Require(back.code->text() == input);
  } else {
    Require(back.verdict != OpenVerdict::kUnreadable);
    Require(back.verdict != OpenVerdict::kOpened || back.key_index == 0);
  }

  // The line session: every line is accounted for, in order.
  size_t last_index = 0;
  tarn::open_tool::LineSession session(
      fixture.ring, [&](const Source& source, std::string_view line,
                        const OpenResult& result) {
        Require(source.from_stdin && source.index > last_index);
        Require(source.lines >= 1 &&
                source.lines <= tarn::open_tool::kMaxJoinedLines);
        last_index = source.index + source.lines - 1;
        CheckResult(fixture, line, result);
      });
  std::string_view rest = input;
  size_t lines = 0;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    session.Feed(rest.substr(0, end));
    ++lines;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  session.Finish();
  Require(last_index <= lines);
  return 0;
}
