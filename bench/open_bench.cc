// Opening and checking machine codes in bulk with the library, one core.
//
//   open_bench [benchmark flags] [CODES_FILE KEY_FILE]
//
// CODES_FILE holds one printed code a line (make_codes writes such a file);
// without it, the codes are made here under a fixed key. Items per second is
// codes per second.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/table_base64.h"
#include "tarn_common/base64.h"
#include "tarn_common/key.h"
#include "tarn_machine_id_open/open_tool.h"
#include "tarn_open/key_ring.h"
#include "tarn_open/open_code.h"
#include "utils/base/json_string.h"
#include "utils/base/scoped.h"

namespace {

using tarn::KeyRing;
using tarn::OpenResult;
using tarn::OpenVerdict;

struct Corpus {
  std::vector<std::string> codes;
  KeyRing ring;
  std::optional<tarn::Key> key;  // for the least work, which has no ring
};

Corpus& TheCorpus() {
  static Corpus corpus;
  return corpus;
}

void CountOpened(benchmark::State& state, size_t opened) {
  state.SetItemsProcessed(state.iterations());
  state.counters["opened"] = benchmark::Counter(
      static_cast<double>(opened) / static_cast<double>(state.iterations()));
}

// What a service linking the library does per code.
void BM_OpenAndCheck(benchmark::State& state) {
  Corpus& corpus = TheCorpus();
  size_t next = 0;
  size_t opened = 0;
  for (auto _ : state) {
    OpenResult result = corpus.ring.Open(corpus.codes[next]);
    opened += result.verdict == OpenVerdict::kOpened;
    benchmark::DoNotOptimize(result);
    if (++next == corpus.codes.size()) next = 0;
  }
  CountOpened(state, opened);
}
BENCHMARK(BM_OpenAndCheck);

// What tarn_machine_id_open --json does per code, input and output aside.
void BM_OpenCheckAndWriteJson(benchmark::State& state) {
  Corpus& corpus = TheCorpus();
  size_t next = 0;
  size_t opened = 0;
  for (auto _ : state) {
    const std::string& code = corpus.codes[next];
    OpenResult result = corpus.ring.Open(code);
    opened += result.verdict == OpenVerdict::kOpened;
    std::string json = tarn::open_tool::FormatJson(
        tarn::open_tool::Source{true, next + 1, 1}, code, result, corpus.ring);
    benchmark::DoNotOptimize(json);
    if (++next == corpus.codes.size()) next = 0;
  }
  CountOpened(state, opened);
}
BENCHMARK(BM_OpenCheckAndWriteJson);

// The least work of opening one code, nothing of the library: base64
// decoded through a table into a reused buffer, one AES-256-CFB decryption
// in a context keyed once and given each code's IV, the form rule (three
// "^", no line break or space in the product identifier, lowercase hex
// pairs, dotted decimal), and one JSON line of its elements written into a
// reused buffer. What the library and the tool do above it is theirs.
void BM_LeastWork(benchmark::State& state) {
  Corpus& corpus = TheCorpus();
  utils::CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
  EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr,
                     corpus.key->data(), nullptr);
  std::string sealed, plain, json;
  size_t next = 0;
  size_t opened = 0;
  for (auto _ : state) {
    const std::string& code = corpus.codes[next];
    if (++next == corpus.codes.size()) next = 0;
    if (!BenchDecode(code, sealed) || sealed.size() < 16) continue;
    const auto* bytes = reinterpret_cast<const uint8_t*>(sealed.data());
    plain.resize(sealed.size() - 16);
    int written = 0;
    EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, bytes);
    EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()),
                      &written, bytes + 16, static_cast<int>(plain.size()));
    std::string_view text = plain;
    std::array<std::string_view, 4> element;
    bool formed = true;
    for (size_t e = 0; e < 3 && formed; ++e) {
      const size_t caret = text.find('^');
      formed = caret != std::string_view::npos;
      element[e] = text.substr(0, caret);
      text.remove_prefix(formed ? caret + 1 : text.size());
    }
    element[3] = text;
    formed =
        formed && !element[0].empty() &&
        element[0].find_first_of("\n\r ") == std::string_view::npos &&
        element[1].find_first_not_of("0123456789abcdef:") ==
            std::string_view::npos &&
        element[2].find_first_not_of("0123456789.") == std::string_view::npos;
    if (!formed) continue;
    ++opened;
    json.clear();
    json += "{\"index\":";
    json += std::to_string(next);
    json += ",\"input\":";
    utils::AppendJsonString(json, code);
    json += ",\"verdict\":\"opened\",\"product_id\":";
    utils::AppendJsonString(json, element[0]);
    json += ",\"hardware_address\":";
    utils::AppendJsonString(json, element[1]);
    json += ",\"internal_address\":";
    utils::AppendJsonString(json, element[2]);
    json += ",\"external_address\":";
    utils::AppendJsonString(json, element[3]);
    json += "}\n";
    benchmark::DoNotOptimize(json.data());
  }
  CountOpened(state, opened);
}
BENCHMARK(BM_LeastWork);

bool LoadCorpus(int argc, char** argv) {
  Corpus& corpus = TheCorpus();
  if (argc == 3) {
    auto key = tarn::LoadKeyFile(argv[2]);
    if (!key) {
      std::fprintf(stderr, "open_bench: %s\n", key.error().message.c_str());
      return false;
    }
    if (!corpus.ring.Add(argv[2], *key)) return false;
    corpus.key = std::move(*key);
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);) {
      corpus.codes.push_back(line);
    }
  } else if (argc == 1) {
    std::array<uint8_t, tarn::Key::kSize> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<uint8_t>('a' + i % 26);
    }
    tarn::Key key(bytes);
    if (!corpus.ring.Add("built-in", key)) return false;
    for (int i = 0; i < 1000; ++i) {
      corpus.codes.push_back(tarn::Base64Encode(
          key, "4c4c4544-0042-3510-8053-b7c04f4e" + std::to_string(1000 + i) +
                   "^00:1a:2b:3c:4d:5e^10.0.0.2^203.0.113.7\n"));
    }
    corpus.key = std::move(key);
  }
  if (corpus.codes.empty()) {
    std::fprintf(stderr,
                 "usage: open_bench [benchmark flags] [CODES_FILE KEY_FILE]\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!LoadCorpus(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
