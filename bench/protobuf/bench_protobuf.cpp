// Encoding and decoding of the group protocol's bodies: our codec against the C++ code
// that protoc generates for the same schema, measured in one run. Prints, for each
// case, our time divided by protobuf's (the goal is 2 or less).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "team_test.pb.h"
#include "wyxteam/uTeamProto.h"

namespace {

// Number of team entries in each team-list message, built the same way for both codecs.
constexpr int kTeams = 40;
// Target size of the packed ids body: 1 << 20 = 1048576 bytes.
constexpr size_t kIdsBody = 1 << 20;

// For i from 0 to 39 the last part runs from 100 to 139, so every address has the same length.
std::string TeamIp(int i) { return "192.168.10." + std::to_string(100 + i); }

// Group numbers of one to three varint bytes, so that packed they fill 1 MiB.
const std::vector<int32_t>& Ids() {
  // Built once, on first use, and shared by every benchmark; the fixed seed 7 gives the same ids
  // on each run.
  static const std::vector<int32_t> ids = [] {
    std::mt19937 rng(7);
    std::vector<int32_t> v;
    size_t bytes = 0;
    // Ranges match varint lengths: 0 to 127 takes 1 byte, 128 to 16127 takes 2 (below 16384), and
    // 16384 to 2016383 takes 3 (below 2097152). The loop stops with the total between kIdsBody - 8
    // and kIdsBody - 6.
    while (bytes < kIdsBody - 8) {
      int32_t id;
      switch (rng() % 3) {
        case 0: id = int32_t(rng() % 128); bytes += 1; break;
        case 1: id = int32_t(128 + rng() % 16000); bytes += 2; break;
        default: id = int32_t(16384 + rng() % 2000000); bytes += 3; break;
      }
      v.push_back(id);
    }
    return v;
  }();
  return ids;
}

TPushTeamScreen OurTeams() {
  TPushTeamScreen m;
  for (int i = 0; i < kTeams; ++i) {
    auto t = std::make_unique<TTeamPb>();
    t->Num = i + 1;
    t->Ip = TeamIp(i);
    m.Teams().push_back(std::move(t));
  }
  return m;
}

lumora::test::PushTeamScreen TheirTeams() {
  lumora::test::PushTeamScreen m;
  for (int i = 0; i < kTeams; ++i) {
    auto* t = m.add_teams();
    t->set_num(i + 1);
    t->set_ip(TeamIp(i));
  }
  return m;
}

// The mode field is included, so the body is slightly larger than the ids alone.
std::string PackedIdsBody() {
  lumora::test::TeamScreenStatusPbPacked m;
  m.set_mode(3);
  for (int32_t id : Ids()) m.add_ids(id);
  return m.SerializeAsString();
}

void BM_Ours_EncodeTeams(benchmark::State& state) {
  TPushTeamScreen m = OurTeams();
  // The result goes through DoNotOptimize, so the encode cannot be dropped as unused.
  for (auto _ : state) benchmark::DoNotOptimize(m.Encode());
}

void BM_Protobuf_EncodeTeams(benchmark::State& state) {
  auto m = TheirTeams();
  for (auto _ : state) benchmark::DoNotOptimize(m.SerializeAsString());
}

void BM_Ours_DecodeTeams(benchmark::State& state) {
  TBytes body = OurTeams().Encode();
  for (auto _ : state) {
    // The message is constructed inside the loop, so each decode starts empty and both sides pay
    // for construction and destruction.
    TPushTeamScreen m;
    m.Decode(body);
    benchmark::DoNotOptimize(m.Teams().data());
  }
}

void BM_Protobuf_DecodeTeams(benchmark::State& state) {
  std::string body = TheirTeams().SerializeAsString();
  for (auto _ : state) {
    lumora::test::PushTeamScreen m;
    benchmark::DoNotOptimize(m.ParseFromString(body));
  }
}

// Ours writes Ids unpacked, as the protocol does; protobuf's unpacked schema writes the
// same bytes.
void BM_Ours_EncodeIds(benchmark::State& state) {
  TTeamScreenStatusPb m;
  m.Mode = 3;
  m.Ids = Ids();
  for (auto _ : state) benchmark::DoNotOptimize(m.Encode());
  // After the loop, one more Encode learns the body size; it is not timed.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.Encode().size()));
}

void BM_Protobuf_EncodeIds(benchmark::State& state) {
  lumora::test::TeamScreenStatusPb m;
  m.set_mode(3);
  for (int32_t id : Ids()) m.add_ids(id);
  for (auto _ : state) benchmark::DoNotOptimize(m.SerializeAsString());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.ByteSizeLong()));
}

// Both decode benchmarks parse the packed body, so this decoder must accept Ids in the packed form
// even though ours writes them unpacked.
void BM_Ours_DecodePackedIds(benchmark::State& state) {
  std::string s = PackedIdsBody();
  TBytes body(s.begin(), s.end());
  for (auto _ : state) {
    TTeamScreenStatusPb m;
    m.Decode(body);
    benchmark::DoNotOptimize(m.Ids.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

void BM_Protobuf_DecodePackedIds(benchmark::State& state) {
  std::string body = PackedIdsBody();
  for (auto _ : state) {
    lumora::test::TeamScreenStatusPbPacked m;
    benchmark::DoNotOptimize(m.ParseFromString(body));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

// Within each case, protobuf's benchmark is registered first, and that is the order in which they
// run.
BENCHMARK(BM_Protobuf_EncodeTeams);
BENCHMARK(BM_Ours_EncodeTeams);
BENCHMARK(BM_Protobuf_DecodeTeams);
BENCHMARK(BM_Ours_DecodeTeams);
BENCHMARK(BM_Protobuf_EncodeIds);
BENCHMARK(BM_Ours_EncodeIds);
BENCHMARK(BM_Protobuf_DecodePackedIds);
BENCHMARK(BM_Ours_DecodePackedIds);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps only plain iteration runs, not aggregates such as mean or median; with repetitions, a
  // later run under the same name overwrites an earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  // Checks that the generated headers match the linked protobuf library.
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* cases[] = {"EncodeTeams", "DecodeTeams", "EncodeIds", "DecodePackedIds"};
  for (const char* c : cases) {
    // These benchmarks take no arguments, so their names have no "/arg" suffix.
    auto ours = reporter.times.find(std::string("BM_Ours_") + c);
    auto theirs = reporter.times.find(std::string("BM_Protobuf_") + c);
    // Skips cases that were filtered out or did not run, and avoids dividing by zero.
    if (ours == reporter.times.end() || theirs == reporter.times.end() || theirs->second <= 0) continue;
    // For example, 3.0 µs for ours against 2.0 µs for protobuf prints 1.50.
    std::printf("ratio %-16s ours/protobuf = %.2f (goal <= 2)\n", c, ours->second / theirs->second);
  }
  benchmark::Shutdown();
  return 0;
}
