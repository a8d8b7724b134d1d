/*
 * bench_crypto.cpp - timings of the library's RSA recovery and SHA-1
 * against OpenSSL on the same data, and the ratio of each pair (ours /
 * OpenSSL time) printed after the runs.
 *
 * RSA: a 1984-bit and a 1024-bit odd modulus with exponents 3 and 65537.
 * OpenSSL is timed on its public-key path, BN_mod_exp_mont with the
 * BN_CTX and the Montgomery context prepared outside the loop (what its
 * RSA public operation does with a cached key), and also through plain
 * BN_mod_exp, which prepares the Montgomery context on every call as our
 * function must. Both include turning the input bytes into a number and
 * the result back into bytes, as ours does.
 *
 * SHA-1: init, one update and final on 64 bytes, 1 KiB and 64 KiB. Unless
 * OPENSSL_ia32cap is already set, the SHA-1 pairs are run a second time in
 * a child process with OpenSSL's SHA-instruction path masked.
 */
#include <benchmark/benchmark.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto.h"

namespace
{

const char kShaMask[] = ":~0x20000000";

struct RsaKey {
    int bits;
    uint32_t exponentValue;
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
    std::vector<uint8_t> input;
    BIGNUM *m = nullptr;
    BIGNUM *e = nullptr;
    BN_MONT_CTX *mont = nullptr;
};

std::vector<RsaKey *> g_keys;

RsaKey *MakeKey(int bits, uint32_t exponentValue, unsigned seed)
{
    std::mt19937 rng(seed);
    RsaKey *key = new RsaKey;
    key->bits = bits;
    key->exponentValue = exponentValue;
    const size_t length = (size_t)bits / 8;
    key->modulus.resize(length);
    key->input.resize(length);
    for (size_t i = 0; i < length; i++) {
        key->modulus[i] = (uint8_t)rng();
        key->input[i] = (uint8_t)rng();
    }
    key->modulus[0] |= 0x80;
    key->modulus[length - 1] |= 1;
    key->input[0] = (uint8_t)(key->modulus[0] - 1);
    for (uint32_t v = exponentValue; v != 0; v >>= 8) {
        key->exponent.insert(key->exponent.begin(), (uint8_t)v);
    }
    BN_CTX *ctx = BN_CTX_new();
    key->m = BN_bin2bn(key->modulus.data(), (int)length, nullptr);
    key->e = BN_bin2bn(key->exponent.data(), (int)key->exponent.size(), nullptr);
    key->mont = BN_MONT_CTX_new();
    BN_MONT_CTX_set(key->mont, key->m, ctx);
    BN_CTX_free(ctx);
    return key;
}

void BenchRsaOurs(benchmark::State &state, const RsaKey *key)
{
    std::vector<uint8_t> output(key->modulus.size());
    for (auto _ : state) {
        int result = iRsaRecover(key->input.data(), key->modulus.data(), (int)key->modulus.size(),
                                 key->exponent.data(), (int)key->exponent.size(), output.data());
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
}

void BenchRsaOpenssl(benchmark::State &state, const RsaKey *key, bool cachedMont)
{
    std::vector<uint8_t> output(key->modulus.size());
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *x = BN_new();
    BIGNUM *r = BN_new();
    const int length = (int)key->modulus.size();
    for (auto _ : state) {
        BN_bin2bn(key->input.data(), length, x);
        int ok = cachedMont ? BN_mod_exp_mont(r, x, key->e, key->m, ctx, key->mont)
                            : BN_mod_exp(r, x, key->e, key->m, ctx);
        BN_bn2binpad(r, output.data(), length);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    BN_free(r);
    BN_free(x);
    BN_CTX_free(ctx);
}

void BenchSha1Ours(benchmark::State &state, size_t size)
{
    std::vector<uint8_t> data(size, 0x5C);
    uint8_t digest[20];
    for (auto _ : state) {
        Sha1Context context;
        vSha1Init(&context);
        vSha1Update(&context, data.data(), (uint32_t)data.size());
        vSha1Final(digest, &context);
        benchmark::DoNotOptimize(digest);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
}

void BenchSha1Openssl(benchmark::State &state, size_t size)
{
    std::vector<uint8_t> data(size, 0x5C);
    uint8_t digest[20];
    for (auto _ : state) {
        SHA_CTX context;
        SHA1_Init(&context);
        SHA1_Update(&context, data.data(), data.size());
        SHA1_Final(digest, &context);
        benchmark::DoNotOptimize(digest);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
}

/* Console output as usual; of each benchmark the fastest of the
 * repetitions is kept (a busy machine only ever adds time), or the mean of
 * the runs when there is no such statistic. */
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &reports) override
    {
        for (const Run &run : reports) {
            if (run.error_occurred) {
                continue;
            }
            double ns = run.GetAdjustedRealTime() * Scale(run.time_unit);
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "min") {
                    times_[run.run_name.function_name].best = ns;
                }
            } else {
                Sum &sum = times_[run.run_name.function_name];
                sum.total += ns;
                sum.count++;
            }
        }
        ConsoleReporter::ReportRuns(reports);
    }

    /* Time in nanoseconds, or a negative value when not run. */
    double Time(const std::string &name) const
    {
        auto it = times_.find(name);
        if (it == times_.end()) {
            return -1.0;
        }
        if (it->second.best > 0) {
            return it->second.best;
        }
        return it->second.count == 0 ? -1.0 : it->second.total / it->second.count;
    }

  private:
    struct Sum {
        double total = 0;
        int count = 0;
        double best = -1.0;
    };
    static double Scale(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kSecond:
            return 1e9;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kMicrosecond:
            return 1e3;
        default:
            return 1.0;
        }
    }
    std::map<std::string, Sum> times_;
};

std::vector<std::string> g_rsaNames;
std::vector<std::string> g_shaNames;

double MinimumOf(const std::vector<double> &values)
{
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

void RegisterAll()
{
    const struct {
        int bits;
        uint32_t exponent;
    } rsaCases[] = {{1984, 3}, {1984, 65537}, {1024, 65537}, {1024, 3}};
    unsigned seed = 1;
    for (const auto &c : rsaCases) {
        RsaKey *key = MakeKey(c.bits, c.exponent, seed++);
        g_keys.push_back(key);
        std::string base = "Rsa/" + std::to_string(c.bits) + "/e" + std::to_string(c.exponent);
        g_rsaNames.push_back(base);
        benchmark::RegisterBenchmark((base + "/padlink").c_str(), BenchRsaOurs, key)
            ->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", MinimumOf);
        benchmark::RegisterBenchmark((base + "/openssl_mont").c_str(), BenchRsaOpenssl, key, true)
            ->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", MinimumOf);
        benchmark::RegisterBenchmark((base + "/openssl").c_str(), BenchRsaOpenssl, key, false)
            ->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", MinimumOf);
    }
    const size_t shaSizes[] = {64, 1024, 65536};
    for (size_t size : shaSizes) {
        std::string base = "Sha1/" + std::to_string(size);
        g_shaNames.push_back(base);
        benchmark::RegisterBenchmark((base + "/padlink").c_str(), BenchSha1Ours, size)
            ->ComputeStatistics("min", MinimumOf);
        benchmark::RegisterBenchmark((base + "/openssl").c_str(), BenchSha1Openssl, size)
            ->ComputeStatistics("min", MinimumOf);
    }
}

void PrintRatios(const RatioReporter &reporter, bool *shaRan)
{
    const char *mask = getenv("OPENSSL_ia32cap");
    printf("\nRatios, ours / OpenSSL time (below 1: ours faster)%s%s\n",
           mask ? ", OPENSSL_ia32cap=" : "", mask ? mask : "");
    for (const std::string &base : g_rsaNames) {
        double ours = reporter.Time(base + "/padlink");
        double mont = reporter.Time(base + "/openssl_mont");
        double plain = reporter.Time(base + "/openssl");
        if (ours > 0 && mont > 0 && plain > 0) {
            printf("  %-16s %5.2f vs BN_mod_exp_mont (cached context), %5.2f vs BN_mod_exp\n",
                   base.c_str(), ours / mont, ours / plain);
        }
    }
    *shaRan = false;
    for (const std::string &base : g_shaNames) {
        double ours = reporter.Time(base + "/padlink");
        double theirs = reporter.Time(base + "/openssl");
        if (ours > 0 && theirs > 0) {
            printf("  %-16s %5.2f (our throughput %3.0f%% of OpenSSL's)\n", base.c_str(),
                   ours / theirs, 100.0 * theirs / ours);
            *shaRan = true;
        }
    }
    fflush(stdout);
}

/* The SHA-1 pairs again in a child with OpenSSL's SHA instructions masked:
 * OpenSSL reads the mask once, when it is loaded. */
int RunMaskedSha1(const char *self)
{
    printf("\nSHA-1 again with OPENSSL_ia32cap=%s (OpenSSL without SHA instructions):\n", kShaMask);
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child == 0) {
        setenv("OPENSSL_ia32cap", kShaMask, 1);
        char filter[] = "--benchmark_filter=^Sha1/";
        char *args[] = {const_cast<char *>(self), filter, nullptr};
        execv("/proc/self/exe", args);
        perror("execv");
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) < 0) {
        perror("waitpid");
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

/* Unless the command line sets the repetitions itself: ten short
 * repetitions in random order, statistics only, so that a busy machine
 * disturbs the ratios less. */
std::vector<char *> WithDefaults(int argc, char **argv)
{
    static char repetitions[] = "--benchmark_repetitions=10";
    static char minTime[] = "--benchmark_min_time=0.05";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    std::vector<char *> args(argv, argv + argc);
    bool own = false;
    for (int i = 1; i < argc; i++) {
        own = own || strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    }
    if (!own) {
        args.insert(args.begin() + 1, {repetitions, minTime, interleave, aggregates});
    }
    args.push_back(nullptr);
    return args;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<char *> args = WithDefaults(argc, argv);
    argc = (int)args.size() - 1;
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RegisterAll();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bool shaRan = false;
    PrintRatios(reporter, &shaRan);
    int result = 0;
    if (shaRan && getenv("OPENSSL_ia32cap") == nullptr) {
        result = RunMaskedSha1(argv[0]);
    }
    benchmark::Shutdown();
    for (RsaKey *key : g_keys) {
        BN_MONT_CTX_free(key->mont);
        BN_free(key->m);
        BN_free(key->e);
        delete key;
    }
    return result;
}
