// Backup archive throughput against the machine's raw AES-256-GCM speed,
// and the reader's peak memory, which must not grow with the archive.
//
// The input is 512 MiB (KORVANE_BENCH_BACKUP_MIB overrides it); files go to
// the program's run folder under $TMPDIR or /tmp (run_dir.h). Every backup figure is reported with its ratio to raw
// AES-256-GCM measured through EVP in the same run (same 1 MiB chunks).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "backup/archive.h"
#include "backup/archive_file.h"
#include "backup/keys.h"
#include "run_dir.h"

namespace {

using namespace korvane;
using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr size_t kChunk = 0x100000;

size_t input_mib() {
  const char* v = std::getenv("KORVANE_BENCH_BACKUP_MIB");
  return v ? std::strtoul(v, nullptr, 10) : 512;
}

Bytes make_input(size_t bytes) {
  Bytes data(bytes);
  for (size_t i = 0; i < bytes; i += 8) {
    uint64_t v = i * 0x9E3779B97F4A7C15ull;
    std::memcpy(data.data() + i, &v, std::min<size_t>(8, bytes - i));
  }
  return data;
}

// Raw AES-256-GCM through EVP, sealing 1 MiB chunks of the input into a
// separate buffer: the speed a backup could at best reach. Best of three.
double raw_aes_mibps() {
  static const double speed = [] {
    const size_t total = input_mib() * kChunk;
    Bytes in = make_input(kChunk), out(kChunk);
    uint8_t key[32] = {1}, iv[12] = {2}, tag[16];
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nullptr);
    double best = 0;
    for (int round = 0; round < 3; ++round) {
      auto start = Clock::now();
      for (size_t done = 0; done < total; done += kChunk) {
        int n = 0;
        iv[11] = static_cast<uint8_t>(done >> 20);
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(kChunk));
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(out.data());
      }
      best = std::max(best, total / kMiB / std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
  }();
  return speed;
}

struct Fixture {
  FfiBackupKeyPair pair;
  Bytes input;
  std::string archive_path;
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    f.pair = *backup::generate_keypair();
    f.input = make_input(input_mib() * kChunk);
    f.archive_path = (korvane::test_support::run_dir() / "archive.kbk").string();
    return f;
  }();
  return f;
}

long proc_status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

void report(benchmark::State& state, double bytes, double seconds) {
  double mibps = bytes / kMiB / seconds;
  state.counters["MiB/s"] = mibps;
  state.counters["raw_aes_MiB/s"] = raw_aes_mibps();
  state.counters["ratio"] = mibps / raw_aes_mibps();
}

void BM_RawAesGcm(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(raw_aes_mibps());
  state.counters["MiB/s"] = raw_aes_mibps();
}

void BM_BackupWrite(benchmark::State& state) {
  auto& f = fixture();
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto archive = backup::write_archive("bench", f.pair.public_key, f.input.span());
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!archive) state.SkipWithError(archive.error().c_str());
  }
  report(state, static_cast<double>(f.input.size()) * state.iterations(), seconds);
}

// The reader's own work (framing, unwrapping, decrypting) from an archive in
// memory into a sink that drops the plaintext: the part of a restore that
// is this library's and not the file system's.
void BM_BackupReadInMemory(benchmark::State& state) {
  auto& f = fixture();
  auto archive = backup::write_archive("bench", f.pair.public_key, f.input.span());
  auto secret = backup::parse_private_key(f.pair.private_key);
  backup::ByteSink sink{[](std::span<const uint8_t> d) -> Result<void> {
                          benchmark::DoNotOptimize(d.data());
                          return {};
                        },
                        []() -> Result<void> { return {}; }};
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto total = backup::read_archive(files::memory_source(archive->span()), sink, *secret);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!total) state.SkipWithError(total.error().c_str());
  }
  report(state, static_cast<double>(f.input.size()) * state.iterations(), seconds);
}

// Reads the archive file into a plain file (buffered, fsync'd, renamed),
// as backup_decrypt_archive does. The peak counter is how far the resident
// set grew above where it stood when the read began.
void BM_BackupRead(benchmark::State& state) {
  auto& f = fixture();
  {
    auto archive = backup::write_archive("bench", f.pair.public_key, f.input.span());
    std::ofstream(f.archive_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(archive->data()), static_cast<std::streamsize>(archive->size()));
  }
  const std::string out = f.archive_path + ".out";
  double seconds = 0;
  long peak_growth = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the high-water mark
    long before = proc_status_kib("VmRSS:");
    auto start = Clock::now();
    auto written = backup::decrypt_archive_to_file(f.archive_path, f.pair.private_key, out);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    peak_growth = std::max(peak_growth, proc_status_kib("VmHWM:") - before);
    if (!written) state.SkipWithError(written.error().c_str());
  }
  report(state, static_cast<double>(f.input.size()) * state.iterations(), seconds);
  state.counters["read_peak_growth_MiB"] = peak_growth / 1024.0;
  state.counters["input_MiB"] = static_cast<double>(input_mib());
  std::remove(out.c_str());
  std::remove(f.archive_path.c_str());
}

BENCHMARK(BM_RawAesGcm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackupWrite)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackupReadInMemory)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackupRead)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
