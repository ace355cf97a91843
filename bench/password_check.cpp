// The cost of a login's password check with a password file, in-process
// (Google Benchmark): a cold check runs crypt (yescrypt, the library's
// default cost), a warm one finds the password verified before; the shared
// password's compare is there for scale. Prints the times per check and how
// many cold checks one core does per second.
//
//   password_check [-q] [--benchmark_...]      (-q: shorter runs)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/PasswordHash.h"
#include "protocol/Passwords.h"

using namespace moxf;

namespace {

const char* const kOwn = "c0rrect-h0rse";
const char* const kShared = "shared-secret";

std::shared_ptr<TPasswordBook> MakeBook() {
  std::string hash, error;
  if (!HashPassword(kOwn, hash, error)) throw std::runtime_error(error);
  auto book = TPasswordBook::Parse("alice:" + hash + "\n", "bench", error);
  if (!book) throw std::runtime_error(error);
  return book;
}

const TPasswordBook& SharedBook() {
  static const std::shared_ptr<TPasswordBook> book = MakeBook();
  return *book;
}

// One login's check to its end.
bool Check(const TPasswordBook* ABook, const std::string& AAccount, const std::string& APassword) {
  const TPasswordBook::TEntry* entry = nullptr;
  switch (CheckPassword(ABook, kShared, AAccount, APassword, &entry)) {
    case TPasswordCheck::Right: return true;
    case TPasswordCheck::Wrong: return false;
    case TPasswordCheck::Verify: return ABook->Verify(*entry, APassword);
  }
  return false;
}

void ColdCache(benchmark::State& AState) {
  const TPasswordBook& book = SharedBook();
  const std::string password = kOwn;
  for (auto _ : AState) {
    // Forgotten, as after a start or a reload: every check runs crypt.
    book.Find("alice")->Verified.store(0);
    if (!Check(&book, "alice", password)) AState.SkipWithError("refused");
  }
  AState.SetItemsProcessed(AState.iterations());
}
BENCHMARK(ColdCache)->Unit(benchmark::kMicrosecond);

void WarmCache(benchmark::State& AState) {
  const TPasswordBook& book = SharedBook();
  const std::string password = kOwn;
  Check(&book, "alice", password);
  for (auto _ : AState)
    if (!Check(&book, "alice", password)) AState.SkipWithError("refused");
  AState.SetItemsProcessed(AState.iterations());
}
BENCHMARK(WarmCache)->Unit(benchmark::kMicrosecond);

void SharedPassword(benchmark::State& AState) {
  const std::string password = kShared;
  for (auto _ : AState)
    if (!Check(nullptr, "carol", password)) AState.SkipWithError("refused");
  AState.SetItemsProcessed(AState.iterations());
}
BENCHMARK(SharedPassword)->Unit(benchmark::kMicrosecond);

// The console table goes to standard error; bench/run.sh reads the
// "key=value" lines printed at the end.
class TKeeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& ARuns) override {
    ConsoleReporter::ReportRuns(ARuns);
    for (const auto& r : ARuns)
      if (!r.error_occurred) CpuUs[r.run_name.function_name] = r.GetAdjustedCPUTime();
  }
  std::map<std::string, double> CpuUs;  // per check, by benchmark
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  std::string minTime = "--benchmark_min_time=0.05";
  for (int i = 0; i < argc; ++i)
    if (std::strcmp(argv[i], "-q") == 0)
      args.push_back(minTime.data());
    else
      args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
  try {
    SharedBook();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "password_check: %s\n", e.what());
    return 1;
  }
  TKeeper keeper;
  keeper.SetOutputStream(&std::cerr);
  keeper.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&keeper);
  benchmark::Shutdown();
  const auto at = [&](const char* AName) {
    auto it = keeper.CpuUs.find(AName);
    return it == keeper.CpuUs.end() ? 0.0 : it->second;
  };
  if (at("ColdCache") > 0) {
    std::printf("password_cold_us=%.1f\n", at("ColdCache"));
    std::printf("password_cold_per_s=%.1f\n", 1e6 / at("ColdCache"));
  }
  if (at("WarmCache") > 0) {
    std::printf("password_warm_us=%.3f\n", at("WarmCache"));
    std::printf("password_warm_per_s=%.0f\n", 1e6 / at("WarmCache"));
  }
  if (at("SharedPassword") > 0) std::printf("password_shared_us=%.3f\n", at("SharedPassword"));
  return 0;
}
