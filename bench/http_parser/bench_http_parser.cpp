// Parsing the recorded requests (real clients and receiver requests) with the raw parser
// and with the request object, against the least any reader must do: find the end of
// the headers with memchr.
#include "../ratio.h"

#include "zenfa/airplay/http_parser.h"
#include "zenfa/airplay/http_request.h"
#include "zenfa/airplay/request_corpus.h"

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

void BM_MemchrScan(benchmark::State& state) {
  const auto& corpus = Corpus();
  for (auto _ : state) {
    for (const auto& r : corpus) benchmark::DoNotOptimize(HeaderEnd(r.data(), r.size()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * CorpusBytes());
}

void BM_ParserCorpus(benchmark::State& state) {
  const auto& corpus = Corpus();
  http_parser_settings settings{};
  http_parser parser{};
  for (auto _ : state) {
    for (const auto& r : corpus) {
      http_parser_init(&parser, HTTP_REQUEST);
      benchmark::DoNotOptimize(http_parser_execute(&parser, &settings, r.data(), r.size()));
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * CorpusBytes());
}

void BM_RequestCorpus(benchmark::State& state) {
  const auto& corpus = Corpus();
  for (auto _ : state) {
    for (const auto& r : corpus) {
      http_request* request = http_request_create();
      http_request_feed(request, r.data(), int(r.size()));
      benchmark::DoNotOptimize(http_request_header(request, "CSeq"));
      http_request_free(request);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * CorpusBytes());
}

BENCHMARK(BM_MemchrScan)->Arg(0);
BENCHMARK(BM_ParserCorpus)->Arg(0);
BENCHMARK(BM_RequestCorpus)->Arg(0);

}  // namespace

int main(int argc, char** argv) {
  return lumora_bench::RunWithRatios(argc, argv,
                                     {{"BM_ParserCorpus", "BM_MemchrScan"}, {"BM_RequestCorpus", "BM_MemchrScan"}});
}
