// Micro-benchmarks of the hot paths: decoding a search answer, MTProto
// encryption, writing replies and compressing them. OpenSSL's AES-256-CBC
// and SHA-256 run beside them as the reference rates of the crypto floor.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async.h"
#include "base/metrics.h"
#include "crypto/aes_ige.h"
#include "crypto/crypto.h"
#include "mtproto/gzip.h"
#include "search/answer.h"
#include "search/search.h"
#include "support/search_skip.h"
#include "tl/tl.h"
#include "web/endpoints.h"
#include "web/gzip.h"

// Every allocation of the process is counted, so that benchmarks can report
// allocations per iteration.
namespace {
// Holds zero before main() starts, because its constructor is constexpr, so allocations made by
// static initialisers are counted too. It is atomic because operator new can run on several
// threads at once, as in the Threads(2) benchmark.
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// GCC pairs the inlined malloc with the free below and warns; they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  // Relaxed order is enough: the counter guards no other data, and only its total is read.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, while operator new
  // must give a valid pointer even for size 0. Asking for one byte keeps the two cases apart.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form must release through free() as well, since the memory came from malloc.
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace zof;

// Reports the allocations made per iteration since `start`.
void count_allocations(benchmark::State& state, uint64_t start) {
  // The counter covers the whole process, so whatever was allocated between reading `start` and
  // this call is included. Callers therefore read `start` after building their input and call this
  // right after the loop. With 5000 new allocations over 1000 iterations it reports 5.
  state.counters["allocs"] = benchmark::Counter(double(g_allocations.load() - start) / double(state.iterations()));
}

// `n` bytes of filler text: one letter repeated, or (varied) words drawn
// from a small vocabulary by a fixed generator, which compress about as
// real posts do.
std::string filler(size_t n, char c, bool varied, std::mt19937& rng) {
  if (!varied) return std::string(n, c);
  static const char* const words[] = {"the ", "release ", "version ", "fixes ", "and ", "new ", "download ",
                                      "update ", "channel ", "build ", "notes ", "for ", "linux ", "arm ",
                                      "works ", "faster "};
  std::string out;
  while (out.size() < n) {
    out += words[rng() % 16];
    if (rng() % 4 == 0) out += std::to_string(rng() % 10000) + ' ';
  }
  out.resize(n);
  return out;
}

// A messages.channelMessages answer of 100 realistic channel posts: text,
// URL entities, a web-page preview and reactions, plus the channel object.
// The posts' long texts are one letter repeated unless `varied`.
std::vector<uint8_t> channel_messages_answer(bool varied = false) {
  std::mt19937 rng(2026);
  tl::Vector messages;
  for (int i = 0; i < 100; ++i) {
    auto page = tl::Object::make("webPage");
    page->set("id", int64_t{1000 + i})
        .set("url", "https://example.org/articles/" + std::to_string(i))
        .set("display_url", "example.org/articles/" + std::to_string(i))
        .set("hash", int32_t{0})
        .set("type", "article")
        .set("site_name", "Example")
        .set("title", "An article about something interesting, number " + std::to_string(i))
        .set("description", filler(240, 'd', varied, rng));
    auto media = tl::Object::make("messageMediaWebPage");
    media->set("webpage", tl::ObjPtr(page));
    auto url = tl::Object::make("messageEntityUrl");
    url->set("offset", int32_t{40}).set("length", int32_t{35});
    auto bold = tl::Object::make("messageEntityBold");
    bold->set("offset", int32_t{0}).set("length", int32_t{10});
    tl::Vector results;
    for (const char* e : {"\xf0\x9f\x91\x8d", "\xf0\x9f\x94\xa5"}) {
      auto emoji = tl::Object::make("reactionEmoji");
      emoji->set("emoticon", e);
      auto count = tl::Object::make("reactionCount");
      count->set("reaction", tl::ObjPtr(emoji)).set("count", int32_t{17 + i});
      results.emplace_back(tl::ObjPtr(count));
    }
    auto reactions = tl::Object::make("messageReactions");
    reactions->set("results", std::move(results));
    auto peer = tl::Object::make("peerChannel");
    peer->set("channel_id", int64_t{1001});
    auto msg = tl::Object::make("message");
    msg->set("post", true)
        .set("id", int32_t{5000 - i})
        .set("peer_id", tl::ObjPtr(peer))
        .set("date", int32_t{1765000000 + i * 60})
        .set("message", "Release notes for version " + std::to_string(i) +
                            " are out, read them at https://example.org/articles/" + std::to_string(i) +
                            " and tell us what you think. " + filler(200, 'x', varied, rng))
        .set("media", tl::ObjPtr(media))
        .set("entities", tl::Vector{tl::ObjPtr(url), tl::ObjPtr(bold)})
        .set("views", int32_t{1234})
        .set("forwards", int32_t{12})
        .set("reactions", tl::ObjPtr(reactions));
    messages.emplace_back(tl::ObjPtr(msg));
  }
  auto photo = tl::Object::make("chatPhotoEmpty");
  auto channel = tl::Object::make("channel");
  channel->set("broadcast", true)
      .set("id", int64_t{1001})
      .set("access_hash", int64_t{777})
      .set("title", "Example channel")
      .set("username", "example")
      .set("photo", tl::ObjPtr(photo))
      .set("date", int32_t{1700000000});
  auto answer = tl::Object::make("messages.channelMessages");
  answer->set("pts", int32_t{1})
      .set("count", int32_t{100})
      .set("messages", std::move(messages))
      .set("topics", tl::Vector{})
      .set("chats", tl::Vector{tl::ObjPtr(channel)})
      .set("users", tl::Vector{});
  auto bytes = tl::encode(*answer);
  if (!bytes.ok()) {
    fprintf(stderr, "bench fixture: %s\n", bytes.error().text().c_str());
    std::abort();
  }
  return *bytes;
}

// Decodes the answer with no decode options. This is the baseline for the two benchmarks below,
// which read the same bytes.
void BM_DecodeChannelMessages_Full(benchmark::State& state) {
  auto bytes = channel_messages_answer();
  // Read after the fixture is built; otherwise the thousands of allocations that made it would be
  // spread over the iterations.
  const uint64_t allocs0 = g_allocations.load();
  for (auto _ : state) {
    auto v = tl::decode(bytes, "messages.Messages");
    // Makes the compiler treat the result as used, so that the decoding cannot be dropped as dead
    // code.
    benchmark::DoNotOptimize(v);
  }
  count_allocations(state, allocs0);
  // The rate is taken on the encoded size, which is the same in all three decode benchmarks, so
  // their figures compare directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_DecodeChannelMessages_Full);

void BM_DecodeChannelMessages_AsSearchReadsIt(benchmark::State& state) {
  auto bytes = channel_messages_answer();
  const auto& opts = testsupport::search_decode_options();
  const uint64_t allocs0 = g_allocations.load();
  for (auto _ : state) {
    auto v = tl::decode(bytes, "messages.Messages", &opts);
    benchmark::DoNotOptimize(v);
  }
  count_allocations(state, allocs0);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_DecodeChannelMessages_AsSearchReadsIt);

void BM_DecodeChannelMessages_Direct(benchmark::State& state) {
  auto bytes = channel_messages_answer();
  const std::string reference = "examplechannel";
  // Kept outside the loop so that the number of messages from the last pass can be reported next
  // to the rate. A change that makes decoding faster by dropping messages then shows up in that
  // counter.
  size_t found = 0;
  const uint64_t allocs0 = g_allocations.load();
  for (auto _ : state) {
    auto v = search::decode_search_answer(bytes, reference);
    if (!v) state.SkipWithError(v.error().text().c_str());
    found = v->messages.size();
    benchmark::DoNotOptimize(v);
  }
  count_allocations(state, allocs0);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  state.counters["messages"] = double(found);
}
BENCHMARK(BM_DecodeChannelMessages_Direct);

// AES-256-IGE through the engine the process uses (aes_ige_into), and
// through each engine directly. Arg 0: encrypt, 1: decrypt.
void BM_AesIge(benchmark::State& state) {
  // 64 KiB is 4096 AES blocks. The IV takes 32 bytes, not 16, because IGE chains on both the
  // previous ciphertext block and the previous plaintext block.
  std::vector<uint8_t> data(64 * 1024, 0x5a), key(32, 1), iv(32, 2);
  const bool encrypt = state.range(0) == 0;
  for (auto _ : state) {
    // Input and output are the same buffer, so each pass works on what the last one left. The
    // contents change, but the amount of work does not.
    crypto::aes_ige_into(data, data, key.data(), iv.data(), encrypt);
    // Tells the compiler that memory may be read from outside, so the writes into `data` have to
    // take place.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  // The label names the engine that was used, so results from different machines can be told
  // apart.
  state.SetLabel(crypto::ige::engine_name());
}
BENCHMARK(BM_AesIge)->ArgName("decrypt")->Arg(0)->Arg(1);

void BM_AesIgeOpenSslEngine(benchmark::State& state) {
  std::vector<uint8_t> data(64 * 1024, 0x5a), key(32, 1), iv(32, 2);
  const auto dir = state.range(0) == 0 ? crypto::ige::Dir::Encrypt : crypto::ige::Dir::Decrypt;
  for (auto _ : state) {
    // Same buffer size, key and IV bytes as BM_AesIge, so the two rates can be set side by side.
    crypto::ige::openssl_blocks(data.data(), data.data(), data.size(), key.data(), iv.data(), dir);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_AesIgeOpenSslEngine)->ArgName("decrypt")->Arg(0)->Arg(1);

// What `openssl speed -evp aes-256-cbc` measures (encryption), and CBC
// decryption, on 64 KiB buffers.
void BM_EvpAes256Cbc(benchmark::State& state) {
  // The output has one spare block of 16 bytes, as EVP asks of callers in general. CBC chains on
  // one block, hence the 16-byte IV.
  std::vector<uint8_t> data(64 * 1024, 0x5a), out(data.size() + 16), key(32, 1), iv(16, 2);
  // Fetched once, outside the loop, because looking an algorithm up in a provider is slow and is
  // not what is measured.
  EVP_CIPHER* cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // EVP takes 1 for encryption, while the benchmark's argument uses 0 for it, so the value is
  // turned round.
  const int enc = state.range(0) == 0 ? 1 : 0;
  for (auto _ : state) {
    int n = 0;
    // Each pass starts again from the same key and IV, so the key setup is part of the time. The
    // cipher must be set before padding is switched off. With padding off, the update handles all
    // 65536 bytes, a whole number of blocks, and no final call is needed.
    if (!EVP_CipherInit_ex(ctx, cbc, nullptr, key.data(), iv.data(), enc) || !EVP_CIPHER_CTX_set_padding(ctx, 0) ||
        !EVP_CipherUpdate(ctx, out.data(), &n, data.data(), int(data.size()))) {
      state.SkipWithError("EVP AES-256-CBC failed");
      // SkipWithError only marks the run as failed; the loop has to be left explicitly. The
      // context and cipher are still freed below.
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cbc);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_EvpAes256Cbc)->ArgName("decrypt")->Arg(0)->Arg(1);

// OpenSSL's SHA-256 on 64 KiB (what `openssl speed sha256` measures): with
// the CBC rate above, the crypto floor of the search cells.
void BM_Sha256(benchmark::State& state) {
  std::vector<uint8_t> data(64 * 1024, 0x5a);
  const std::span<const uint8_t> part(data);
  for (auto _ : state) {
    crypto::Sha256 h;
    crypto::ige::openssl_sha256(&part, 1, h.data());
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Sha256);

// The short hashes of a message: msg_key16 + 36 key bytes (its key and iv
// are two of these), through crypto::sha256 (0) and OpenSSL (1).
void BM_Sha256Short(benchmark::State& state) {
  std::vector<uint8_t> a(16, 0x11), b(36, 0x22);
  const std::span<const uint8_t> parts[2] = {a, b};
  for (auto _ : state) {
    crypto::Sha256 h;
    if (state.range(0) == 0) {
      h = crypto::sha256({parts[0], parts[1]});
    } else {
      crypto::ige::openssl_sha256(parts, 2, h.data());
    }
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_Sha256Short)->ArgName("openssl")->Arg(0)->Arg(1);

crypto::AuthKey bench_key() {
  crypto::AuthKey k{};
  // A fixed pattern makes runs repeatable. The cast keeps the low eight bits: byte 0 is 3, byte 1
  // is 10, and byte 37 would be 262 and is stored as 6.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 3);
  return k;
}

void BM_EncryptMessage(benchmark::State& state) {
  auto key = bench_key();
  std::vector<uint8_t> plain(static_cast<size_t>(state.range(0)), 0x11);
  for (auto _ : state) {
    auto out = crypto::encrypt_message(key, plain, crypto::Direction::ClientToServer);
    benchmark::DoNotOptimize(out);
  }
  // The rate counts plaintext bytes. The header and padding that encryption adds cost time but are
  // not in the figure, which matters more at 256 bytes than at 96 KiB.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncryptMessage)->Arg(256)->Arg(96 * 1024);

void BM_DecryptMessage(benchmark::State& state) {
  auto key = bench_key();
  std::vector<uint8_t> plain(static_cast<size_t>(state.range(0)), 0x11);
  // The packet is made for the same direction the loop decrypts with. MTProto derives its AES key
  // and IV from different parts of the key for each direction, so a mismatch would not decrypt.
  auto packet = crypto::encrypt_message(key, plain, crypto::Direction::ServerToClient);
  for (auto _ : state) {
    auto out = crypto::decrypt_message(key, packet, crypto::Direction::ServerToClient);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecryptMessage)->Arg(256)->Arg(96 * 1024);

// As the client reads an answer: the packet is copied into a kept buffer (as
// the socket fills it) and decrypted where it lies; no allocation.
void BM_DecryptMessageInPlace(benchmark::State& state) {
  auto key = bench_key();
  // Worked out once before the loop, as it depends on the key alone.
  const auto key_id = crypto::auth_key_id_bytes(key);
  std::vector<uint8_t> plain(static_cast<size_t>(state.range(0)), 0x11);
  auto packet = crypto::encrypt_message(key, plain, crypto::Direction::ServerToClient);
  // Exactly the packet's size, and allocated before the count is read, so the allocation figure
  // shows the loop alone.
  std::vector<uint8_t> buf(packet.size());
  const uint64_t allocs0 = g_allocations.load();
  for (auto _ : state) {
    // Decrypting in place overwrites the ciphertext, so the second pass would fail without a fresh
    // copy. The copy is part of the measured time.
    std::copy(packet.begin(), packet.end(), buf.begin());
    auto out = crypto::decrypt_message_in_place(key, key_id, buf, crypto::Direction::ServerToClient);
    benchmark::DoNotOptimize(out);
  }
  count_allocations(state, allocs0);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecryptMessageInPlace)->Arg(256)->Arg(96 * 1024);

std::vector<search::Message> hundred_messages() {
  std::vector<search::Message> out;
  for (int i = 0; i < 100; ++i) {
    // The texts hold angle brackets, an ampersand, a line break and a multi-byte separator. JSON
    // must escape at least the line break, so the encoders do more here than copy plain letters.
    out.push_back({5000 - i,
                   "Release notes <" + std::to_string(i) + "> & more at https://example.org/a/" + std::to_string(i) +
                       "\nsecond line \xe2\x80\xa8 with a separator " + std::string(150, 'x'),
                   "examplechannel", 1765000000 + i * 60});
  }
  return out;
}

void BM_JsonDocument100(benchmark::State& state) {
  web::LinkResponse r;
  r.Messages = hundred_messages();
  r.Total = 100;
  size_t bytes = 0;
  for (auto _ : state) {
    auto doc = web::encode_link_response(r);
    bytes = doc.size();
    benchmark::DoNotOptimize(doc);
  }
  // The rate is on the bytes produced. Every pass encodes the same response, so the size from the
  // last pass stands for all of them.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_JsonDocument100);

void BM_LineFormat100(benchmark::State& state) {
  auto msgs = hundred_messages();
  for (auto _ : state) {
    std::string body;
    for (const auto& m : msgs) {
      // The line break goes between messages, not after them: 100 non-empty lines get 99
      // separators. The body starts empty on each pass, so the cost of growing it is measured too.
      if (!body.empty()) body.push_back('\n');
      body += web::ToPgString(m);
    }
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_LineFormat100);

class DiscardWriter : public web::ResponseWriter {
 public:
  web::http::fields& header() override { return h_; }
  void write_header(int) override {}
  std::pair<size_t, Error> write(std::string_view d) override {
    n += d.size();
    if (keep) keep->append(d);
    return {d.size(), Error()};
  }
  size_t n = 0;
  std::string* keep = nullptr;  // where the bytes go, if anywhere

 private:
  web::http::fields h_;
};

void BM_GzipTypicalReply(benchmark::State& state) {
  web::LinkResponse r;
  r.Messages = hundred_messages();
  r.Total = 100;
  auto doc = web::encode_link_response(r);
  size_t out = 0;
  for (auto _ : state) {
    // A new sink and writer for each pass, as each gzip stream ends with close(). Setting the
    // compressor up is therefore part of the time.
    DiscardWriter sink;
    web::GzipWriter gz(sink);
    gz.write(doc);
    // Must come before the count is read: a gzip stream is complete only once its last block and
    // trailer are written.
    if (gz.close().is_error()) state.SkipWithError("gzip close failed");
    out = sink.n;
  }
  // The rate is on the bytes before compression; the two counters below give the ratio.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
  state.counters["in_bytes"] = double(doc.size());
  state.counters["out_bytes"] = double(out);
}
BENCHMARK(BM_GzipTypicalReply);

// A 100-message answer as Telegram sends a large result, in a gzip_packed
// member (zlib's default level, written by the HTTP gzip writer), inflated by
// gunzip; the rate counts the inflated bytes. The posts' texts are varied
// words: repeated letters would compress 25 to 1, real posts some 3 to 1.
void BM_GunzipAnswer(benchmark::State& state) {
  const auto plain = channel_messages_answer(true);
  DiscardWriter sink;
  std::string packed;
  sink.keep = &packed;
  web::GzipWriter gz(sink);
  gz.write(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (gz.close().is_error()) state.SkipWithError("gzip close failed");
  const std::span<const uint8_t> member(reinterpret_cast<const uint8_t*>(packed.data()), packed.size());
  for (auto _ : state) {
    auto out = mtproto::gunzip(member);
    if (!out || out->size() != plain.size()) state.SkipWithError("gunzip failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
  state.counters["packed_bytes"] = double(packed.size());
}
BENCHMARK(BM_GunzipAnswer);

// What counting adds to one request: the HTTP count point (in-flight up and
// down, route and status, duration histogram), one channel search and its
// two Telegram calls. Threads(2) shows two cores counting into the same
// counters at once, as a loaded service would.
void BM_CountOneRequest(benchmark::State& state) {
  auto& reg = metrics::registry();
  // A fixed duration of 2.4 ms keeps clock reads out of the loop and feeds the histogram the same
  // value each time.
  const auto took = std::chrono::microseconds(2400);
  for (auto _ : state) {
    reg.http.in_flight.fetch_add(1, std::memory_order_relaxed);
    reg.call("contacts.resolveUsername", metrics::CallResult::Ok);
    reg.call("messages.search", metrics::CallResult::Ok);
    reg.search(metrics::SearchOutcome::Ok);
    // Matches the increment above, so each pass leaves the in-flight gauge as it found it.
    reg.http.in_flight.fetch_sub(1, std::memory_order_relaxed);
    reg.http.record("/search", 200, took);
  }
}
BENCHMARK(BM_CountOneRequest);
BENCHMARK(BM_CountOneRequest)->Threads(2);

// One scrape of /metrics: the text written from the registry.
void BM_RenderMetrics(benchmark::State& state) {
  metrics::Snapshot snap;
  snap.version = "0.0.0";
  snap.flood_waits = {{"contacts.resolveUsername", 30}};
  size_t bytes = 0;
  for (auto _ : state) {
    // Renders the process-wide registry that BM_CountOneRequest counts into, so the text may
    // differ when this benchmark is run on its own.
    std::string text = metrics::render(metrics::registry(), snap);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_RenderMetrics);

// A call's answer handed from the connection to its one waiter through a
// Slot: Arg 0 copies it out (wait), Arg 1 moves it out (take, what calls
// use). 96 KiB: a large search answer.
// A connection's context made and dropped while `range(0)` others are open:
// every connection is a child of the background context, and closing one
// must not cost in proportion to the others.
void BM_ConnectionContext(benchmark::State& state) {
  std::vector<Context::Ptr> open;
  for (int64_t i = 0; i < state.range(0); ++i) open.push_back(Context::with_cancel(Context::background()));
  size_t next = 0;
  for (auto _ : state) {
    // The oldest goes and a new one comes, as connections do.
    open[next]->cancel();
    open[next] = Context::with_cancel(Context::background());
    next = (next + 1) % open.size();
  }
}
BENCHMARK(BM_ConnectionContext)->Arg(10)->Arg(10000);

// A call's answer handed from the connection to its one waiter through a
// Slot: Arg 0 copies it out (wait), Arg 1 moves it out (take, what calls
// use). 96 KiB: a large search answer.
void BM_SlotHandOver(benchmark::State& state) {
  const bool move_out = state.range(0) == 1;
  const std::vector<uint8_t> answer(96 * 1024, 0x5a);
  boost::asio::io_context io;
  size_t got = 0;
  for (auto _ : state) {
    // A new slot for each pass, since the value is handed over once.
    Slot<Result<std::vector<uint8_t>>> slot(io.get_executor());
    // Capturing by reference works because io.run() below finishes the coroutine before the slot
    // goes out of scope.
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      // (Two statements: g++ 12 mishandles co_await inside ?:.)
      if (move_out) {
        got = (co_await slot.take())->size();
      } else {
        got = (co_await slot.wait())->size();
      }
    }, boost::asio::detached);
    // co_spawn has only queued the coroutine, as nothing runs the context yet, so the value is in
    // the slot before the waiter looks. Copying `answer` into the result costs the same for both
    // arguments; the difference between them comes from the way out.
    slot.set(Result<std::vector<uint8_t>>(answer));
    // run() leaves the context stopped once it is out of work. Without the restart, the next pass
    // would return at once and its coroutine would never run.
    io.restart();
    io.run();
  }
  benchmark::DoNotOptimize(got);
}
BENCHMARK(BM_SlotHandOver)->ArgName("move")->Arg(0)->Arg(1);

}  // namespace
