// Parsing the recorded requests (real clients and receiver requests) with the raw parser
// and with the request object, against the least any reader must do: find the end of
// the headers with memchr. The three take turns within each run, and the ratios printed
// are the medians over five runs, each run's own beside them.
#include "../ratio.h"

#include "zenfa/airplay/http_parser.h"
#include "zenfa/airplay/http_request.h"
#include "zenfa/airplay/request_corpus.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> corpus = [] {
    std::vector<std::string> bytes;
    for (auto& file : LoadRequestCorpus()) bytes.push_back(std::move(file.bytes));
    return bytes;
  }();
  return corpus;
}

int64_t CorpusBytes() {
  int64_t total = 0;
  for (const auto& r : Corpus()) total += int64_t(r.size());
  return total;
}

// Offset just past "\r\n\r\n", or the size when there is none.
size_t HeaderEnd(const char* data, size_t size) {
  const char* p = data;
  const char* end = data + size;
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    if (!lf) break;
    if (lf - data >= 3 && lf[-1] == '\r' && lf[-2] == '\n' && lf[-3] == '\r') return size_t(lf - data) + 1;
    p = lf + 1;
  }
  return size;
}

// One pass of each reader over the whole corpus; each returns a figure of what it found,
// checked against the first pass so that no reader can skip its work.
size_t MemchrPass() {
  size_t found = 0;
  for (const auto& r : Corpus()) found += HeaderEnd(r.data(), r.size());
  return found;
}

size_t ParserPass() {
  http_parser_settings settings{};
  http_parser parser{};
  size_t found = 0;
  for (const auto& r : Corpus()) {
    http_parser_init(&parser, HTTP_REQUEST);
    found += http_parser_execute(&parser, &settings, r.data(), r.size());
  }
  return found;
}

size_t RequestPass() {
  size_t found = 0;
  for (const auto& r : Corpus()) {
    http_request* request = http_request_create();
    http_request_feed(request, r.data(), int(r.size()));
    if (const char* cseq = http_request_header(request, "CSeq")) found += 1 + std::strlen(cseq);
    found += http_request_done(request);
    http_request_free(request);
  }
  return found;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Reader {
  const char* name;
  size_t (*pass)();
  size_t expected = 0;
};

// Nanoseconds each reader took in one run: memchr, parser, request object.
using RunTimes = std::array<double, 3>;
std::vector<RunTimes> runs;

// Passes timed together, so that reading the clock costs nothing next to them.
constexpr int kPassesPerTurn = 16;

// Interleaved: in each iteration every reader takes its turn of 16 passes, the order
// rotating, so that whatever else the machine does falls on all three alike.
void BM_Corpus(benchmark::State& state) {
  Reader readers[3] = {{"memchr", MemchrPass}, {"parser", ParserPass}, {"request", RequestPass}};
  for (auto& r : readers) r.expected = r.pass();
  RunTimes t{};
  int64_t turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const int which = int((turn + k) % 3);
      Reader& r = readers[which];
      const int64_t start = NowNs();
      for (int i = 0; i < kPassesPerTurn; ++i) {
        if (r.pass() != r.expected) state.SkipWithError(r.name);
      }
      t[size_t(which)] += double(NowNs() - start);
    }
    ++turn;
  }
  runs.push_back(t);
  const double passes = double(state.iterations()) * kPassesPerTurn;
  state.counters["memchr_ns"] = t[0] / passes;
  state.counters["parser_ns"] = t[1] / passes;
  state.counters["request_ns"] = t[2] / passes;
}


void PrintRatio(const char* measured, size_t index) {
  std::vector<double> ratios;
  for (const RunTimes& t : runs) ratios.push_back(t[index] / t[0]);
  if (ratios.empty()) return;
  std::printf("ratio %s : memchr scan, median of %zu interleaved runs = %s\n", measured, ratios.size(),
              lumora_bench::MedianOfRuns(ratios).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Rounds per run: about a second at their usual cost, or the run time asked for. A fixed
  // count, so that every call of the benchmark is one of the five runs.
  const double scale = lumora_bench::RunSeconds(argc, argv, 1.0);
  benchmark::RegisterBenchmark("BM_Corpus", BM_Corpus)
      ->Iterations(std::max<int64_t>(2, int64_t(4000 * scale)))
      ->Repetitions(5)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("corpus: %zu requests, %lld bytes\n", Corpus().size(), static_cast<long long>(CorpusBytes()));
  benchmark::RunSpecifiedBenchmarks();
  PrintRatio("parser", 1);
  PrintRatio("request object", 2);
  benchmark::Shutdown();
  return 0;
}
