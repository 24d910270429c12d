// Opening and checking machine codes in bulk with the library, one core.
//
//   open_bench [benchmark flags] [CODES_FILE KEY_FILE]
//
// CODES_FILE holds one printed code a line (make_codes writes such a file);
// without it, the codes are made here under a fixed key. Items per second is
// codes per second.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tarn_common/base64.h"
#include "tarn_common/key.h"
#include "tarn_machine_id_open/open_tool.h"
#include "tarn_open/key_ring.h"
#include "tarn_open/open_code.h"

namespace {

using tarn::KeyRing;
using tarn::OpenResult;
using tarn::OpenVerdict;

struct Corpus {
  std::vector<std::string> codes;
  KeyRing ring;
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

bool LoadCorpus(int argc, char** argv) {
  Corpus& corpus = TheCorpus();
  if (argc == 3) {
    auto key = tarn::LoadKeyFile(argv[2]);
    if (!key) {
      std::fprintf(stderr, "open_bench: %s\n", key.error().message.c_str());
      return false;
    }
    if (!corpus.ring.Add(argv[2], *key)) return false;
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
