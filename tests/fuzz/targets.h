// The fuzz targets: one function per door through which outside bytes enter
// zof. Each runs one input and checks what must hold beyond "no crash"; a
// broken rule prints what went wrong and aborts, which libFuzzer reports as
// a crash and the regression test as a failure.
//
// The same functions run under libFuzzer (fuzz_entry.cpp, clang build) and
// in the normal test suite (regression_test.cpp), over the seed corpus and
// the table of inputs that once failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zof::fuzz {

using Target = void (*)(const uint8_t* data, size_t size);

// Telegram's answers (any boxed object) through the TL decoder, plain and
// with the search's skip options, and through the reader's fast skip, which
// must accept the same bytes and end at the same place; a decoded value
// re-encodes to bytes that decode to the same value and encode again to the
// same bytes.
void tl_answer(const uint8_t* data, size_t size);
// A decrypted server message body through the MTProto session (containers,
// service messages, gzip_packed, acks); several packets are separated by
// kPacketSeparator. Outcomes only ever finish queries that were sent, each
// once.
void session_inbound(const uint8_t* data, size_t size);
// The intermediate transport's framing, fed in pieces whose sizes the input
// chooses; the packets re-frame to exactly the bytes consumed.
void transport_frames(const uint8_t* data, size_t size);
// The session.json document decoder; a decoded document re-encodes to one
// that decodes to the same data.
void session_document(const uint8_t* data, size_t size);
// A raw HTTP request through the server's parser settings, target splitting
// and the real routes (query string, base64 body, the line endpoint's JSON,
// timeout and size), answered by a canned search.
void http_request(const uint8_t* data, size_t size);
// The channel reference parser: a username that passes the username check,
// phone digits, or one of the known errors.
void channel_reference(const uint8_t* data, size_t size);
// What a proxy answers before the tunnel opens (SOCKS5, HTTP CONNECT, the
// fake-TLS answer and records), fed in pieces the first byte sizes, and the
// same bytes as a ZOF_PROXY value.
void proxy_answer(const uint8_t* data, size_t size);

// The targets by name (what make_seeds needs, without linking them all).
inline constexpr const char* kTargetNames[] = {"tl_answer",        "session_inbound", "transport_frames",
                                               "session_document", "http_request",    "channel_reference",
                                               "proxy_answer"};

struct TargetInfo {
  const char* name;  // also the fuzz executable's name without "fuzz_"
  Target run;
};
inline constexpr TargetInfo kTargets[] = {
    {"tl_answer", tl_answer},
    {"session_inbound", session_inbound},
    {"transport_frames", transport_frames},
    {"session_document", session_document},
    {"http_request", http_request},
    {"channel_reference", channel_reference},
    {"proxy_answer", proxy_answer},
};

// Separates packets in a session_inbound input.
inline constexpr std::string_view kPacketSeparator = "--zof-next-packet--";

// The msg_ids of the queries session_inbound has sent before its input
// arrives (its clock stands still, so they are the same for every run).
std::vector<uint64_t> inbound_query_msg_ids();
// The server msg_id and seq_no the first packet of an input is given.
uint64_t inbound_first_server_msg_id();

// Seed inputs for a target, built from the project's fixtures and encoders.
std::vector<std::string> seeds(std::string_view target);

// Prints "fuzz target broke a rule: <what>" and aborts.
[[noreturn]] void broken(const std::string& what);
#define ZOF_FUZZ_CHECK(cond, what)                         \
  do {                                                     \
    if (!(cond)) ::zof::fuzz::broken(std::string(what));   \
  } while (0)

}  // namespace zof::fuzz
