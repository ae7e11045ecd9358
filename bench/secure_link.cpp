// Encrypt and decrypt throughput of the secure link's record layer on 16 KiB frames and on the
// largest frame a record holds (65511 bytes, a 64 KiB record), beside raw OpenSSL
// ChaCha20-Poly1305 on the same buffers in the same run. The carried link does
// no I/O: it drops what is sent and hands back one sealed record, so the figures are the record
// layer's own cost (nonce, allocation, framing, the coroutine hop) over the bare cipher.

#include <korvan/transport/noise/noise_record.hpp>
#include <korvan/transport/noise/secure_link.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>

namespace {

namespace asio = boost::asio;
using namespace korvan::transport;

constexpr std::array<std::uint8_t, 32> key_bytes = {7};

SecretKey32 key() {
    return SecretKey32(std::span(key_bytes));
}

class LoopbackSink final : public Link {
public:
    std::string_view name() const override { return "sink"; }
    std::size_t frame_limit() const override { return 65535; }
    bool is_draining() const override { return false; }
    asio::awaitable<LinkResult> send(Bytes frame) override {
        benchmark::DoNotOptimize(frame.data());
        co_return LinkResult{};
    }
    asio::awaitable<LinkReceive> recv() override { co_return std::optional<Bytes>(record); }
    asio::awaitable<LinkResult> close() override { co_return LinkResult{}; }
    Bytes record;
};

// Both directions use one key, so a record the link seals is one it can open.
std::pair<std::shared_ptr<SecureLink>, std::shared_ptr<LoopbackSink>> make_link() {
    auto sink = std::make_shared<LoopbackSink>();
    auto link = SecureLink::create(sink, noise::StatelessTransport(key(), key()), PublicKey32{});
    return {*link, sink};
}

Bytes frame_of(std::size_t size) {
    return Bytes(std::vector<std::uint8_t>(size, 0x5A));
}

void run_loop(asio::awaitable<void> loop) {
    asio::io_context io;
    asio::co_spawn(io, std::move(loop), asio::detached);
    io.run();
}

void secure_link_encrypt(benchmark::State& state) {
    const auto [link, sink] = make_link();
    const Bytes frame = frame_of(static_cast<std::size_t>(state.range(0)));
    run_loop([](benchmark::State& state, SecureLink& link, Bytes frame) -> asio::awaitable<void> {
        for (auto _ : state) {
            const LinkResult sent = co_await link.send(frame);
            if (!sent) {
                state.SkipWithError("send failed");
            }
        }
    }(state, *link, frame));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void secure_link_decrypt(benchmark::State& state) {
    const auto [link, sink] = make_link();
    sink->record = *seal_noise_record(noise::StatelessTransport(key(), key()), 1,
                                      frame_of(static_cast<std::size_t>(state.range(0))));
    run_loop([](benchmark::State& state, SecureLink& link) -> asio::awaitable<void> {
        for (auto _ : state) {
            const LinkReceive frame = co_await link.recv();
            if (!frame || !frame->has_value()) {
                state.SkipWithError("recv failed");
            }
            benchmark::DoNotOptimize(frame);
        }
    }(state, *link));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The reference: one keyed context, the nonce set per message, into a buffer allocated once.
void raw_chacha20_poly1305(benchmark::State& state, bool encrypting) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> input(size + 16, 0x5A), output(size + 16);
    std::array<std::uint8_t, 12> iv{};
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(context, cipher, nullptr, key_bytes.data(), nullptr, 1);
    int length = 0;
    if (!encrypting) {
        // A valid tag, so that decryption does all of its work.
        EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, iv.data(), 1);
        EVP_CipherUpdate(context, output.data(), &length, input.data(), static_cast<int>(size));
        EVP_CipherFinal_ex(context, output.data() + size, &length);
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16, output.data() + size);
        std::swap(input, output);
        EVP_CipherInit_ex(context, cipher, nullptr, key_bytes.data(), nullptr, 0);
    }
    for (auto _ : state) {
        EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, iv.data(), encrypting ? 1 : 0);
        EVP_CipherUpdate(context, output.data(), &length, input.data(), static_cast<int>(size));
        if (!encrypting) {
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, 16, input.data() + size);
        }
        if (EVP_CipherFinal_ex(context, output.data() + size, &length) != 1) {
            state.SkipWithError("cipher failed");
        }
        if (encrypting) {
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16, output.data() + size);
        }
        benchmark::DoNotOptimize(output.data());
    }
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void raw_encrypt(benchmark::State& state) {
    raw_chacha20_poly1305(state, true);
}
void raw_decrypt(benchmark::State& state) {
    raw_chacha20_poly1305(state, false);
}

// Each figure is the fastest of seven runs: on a shared machine other work only ever slows a run
// down, so the minimum is the figure least moved by it.
void sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(16384)->Arg(65511)->Repetitions(7)->ReportAggregatesOnly(true);
    benchmark->ComputeStatistics("min", [](const std::vector<double>& times) {
        return *std::min_element(times.begin(), times.end());
    });
}
BENCHMARK(raw_encrypt)->Apply(sizes);
BENCHMARK(secure_link_encrypt)->Apply(sizes);
BENCHMARK(raw_decrypt)->Apply(sizes);
BENCHMARK(secure_link_decrypt)->Apply(sizes);

// Prints, after the usual table, each record-layer figure as a cost over the raw cipher.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min" &&
                !run.error_occurred) {
                times_[run.run_name.function_name + "/" + run.run_name.args] =
                    run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* direction : {"encrypt", "decrypt"}) {
            for (const char* size : {"16384", "65511"}) {
                const auto raw = times_.find(fmt::format("raw_{}/{}", direction, size));
                const auto link = times_.find(fmt::format("secure_link_{}/{}", direction, size));
                if (raw == times_.end() || link == times_.end()) {
                    continue;
                }
                const double bytes = std::stod(size);
                fmt::print("secure_link {} {:>5} B: {:7.0f} MB/s, raw {:7.0f} MB/s, record layer "
                           "costs {:+.1f}%\n",
                           direction, size, bytes / link->second * 1e3, bytes / raw->second * 1e3,
                           (link->second / raw->second - 1.0) * 100.0);
            }
        }
    }

private:
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
