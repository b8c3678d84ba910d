// The fuzz targets in the normal test suite: every target over its seed
// corpus, and a table of inputs that once broke a target or sit on an edge
// worth keeping. A target aborts on a broken rule, which fails the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mtproto/wire.h"
#include "targets.h"
#include "tl/ids.h"

namespace zof::fuzz {

// Test listings print the parameter; its name is enough (and stable).
void PrintTo(const TargetInfo& t, std::ostream* os) { *os << t.name; }

namespace {

Target by_name(std::string_view name) {
  for (const auto& t : kTargets)
    if (name == t.name) return t.run;
  return nullptr;
}

void run(std::string_view target, const std::string& input) {
  Target t = by_name(target);
  ASSERT_NE(t, nullptr) << target;
  t(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

class FuzzSeeds : public ::testing::TestWithParam<TargetInfo> {};

TEST_P(FuzzSeeds, EverySeedPasses) {
  const auto s = seeds(GetParam().name);
  ASSERT_FALSE(s.empty());
  for (const auto& input : s) run(GetParam().name, input);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzSeeds, ::testing::ValuesIn(kTargets),
                         [](const auto& test) { return std::string(test.param.name); });

std::string u32(uint32_t v) {
  std::vector<uint8_t> b;
  mtproto::wire::put_u32(b, v);
  return std::string(b.begin(), b.end());
}
std::string u64(uint64_t v) { return u32(static_cast<uint32_t>(v)) + u32(static_cast<uint32_t>(v >> 32)); }

// A container holding a container holding ... `depth` levels deep.
std::string nested_containers(int depth) {
  std::string inner = u32(tl::id::msgs_ack) + u32(tl::id::vector) + u32(0);
  uint64_t mid = inbound_first_server_msg_id() + 4;
  for (int i = 0; i < depth; ++i) {
    inner = u32(tl::id::msg_container) + u32(1) + u64(mid) + u32(1) + u32(static_cast<uint32_t>(inner.size())) + inner;
    mid += 4;
  }
  return inner;
}

// A Vector<Object>-like nesting inside TL: rpc_error results wrapped in
// rpc_result `depth` times.
std::string nested_results(int depth) {
  std::string inner = u32(tl::id::boolTrue);
  for (int i = 0; i < depth; ++i) inner = u32(tl::id::rpc_result) + u64(1) + inner;
  return inner;
}

struct Case {
  const char* target;
  const char* name;
  std::string input;
  // Set while the fault the input shows is not mended: the case is skipped
  // with this text unless ZOF_FUZZ_STRICT is set.
  const char* known_fault = nullptr;
};

std::string pong_for(uint64_t msg_id) { return u32(tl::id::pong) + u64(msg_id) + u64(99); }

const Case kCases[] = {
    // Framing: lengths at and around the limits, a quick-ack bit, a split
    // transport error.
    {"transport_frames", "length_over_limit", std::string(1, '\0') + u32((16u << 20) + 4)},
    {"transport_frames", "quick_ack_bit", std::string(1, '\0') + u32(0x80000004u) + u32(0)},
    {"transport_frames", "error_split_in_bytes", std::string("\x03\x01\x01\x01", 4) + u32(4) + u32(uint32_t(-429))},
    {"transport_frames", "zero_length", std::string(1, '\0') + u32(0)},
    // TL: nesting through generic Object fields, a string with a long
    // length prefix, truncated vectors.
    {"tl_answer", "deep_rpc_result_nesting", nested_results(5000)},
    {"tl_answer", "long_form_short_string",
     u32(tl::id::rpc_error) + u32(7) + std::string("\xfe\x03\x00\x00" "abc", 7) + std::string(1, '\0')},
    {"tl_answer", "vector_count_past_end", u32(tl::id::msgs_ack) + u32(tl::id::vector) + u32(0x7fffffff)},
    // Inbound: deep container nesting, gzip_packed that is not gzip, an
    // rpc_result for nothing sent.
    {"session_inbound", "deep_container_nesting", nested_containers(2000)},
    {"session_inbound", "gzip_not_gzip", u32(tl::id::gzip_packed) + std::string("\x04" "abcd\0\0\0", 8)},
    // A pong whose msg_id names a pending query (not a ping) once erased that
    // query with no outcome, so its caller waited until its deadline.
    {"session_inbound", "pong_naming_a_query", pong_for(inbound_query_msg_ids()[2])},
    {"session_inbound", "result_for_unknown_query", u32(tl::id::rpc_result) + u64(12345) + u32(tl::id::boolTrue)},
    // session.json: numbers out of range, wrong types, case-folded keys.
    {"session_document", "salt_as_float", R"({"Version":1,"Data":{"Salt":1e300}})"},
    {"session_document", "dc_out_of_int32", R"({"Version":1,"Data":{"DC":4294967296}})"},
    {"session_document", "case_folded_keys", R"({"VERSION":1,"data":{"authKey":"AAAA","dcoptions":null}})"},
    {"session_document", "deep_array", std::string(100000, '[') + std::string(100000, ']')},
    // HTTP: an unclean path with a query, a percent-escaped NUL, pipelined
    // requests, a body that is not base64.
    {"http_request", "redirect_keeps_query", "GET /./search/..//zofp/?q=1 HTTP/1.1\r\nHost: x\r\n\r\n"},
    {"http_request", "escaped_nul_in_path", "GET /%00/../search HTTP/1.1\r\nHost: x\r\n\r\n"},
    {"http_request", "escaped_slash_and_dots", "GET /%2e%2e/%2fsearch HTTP/1.1\r\nHost: x\r\n\r\n"},
    {"http_request", "pipelined",
     "GET /search?channels=news HTTP/1.1\r\nHost: x\r\n\r\nGET /zofz?channels=@news HTTP/1.1\r\nHost: x\r\n\r\n"},
    {"http_request", "line_reference_cut_to_empty", "GET /zofz?channels=ne&size=| HTTP/1.1\r\nHost: x\r\n\r\n"},
    {"http_request", "body_not_base64", "POST /zofp HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n%%%"},
    // References: every form next to its neighbours.
    {"channel_reference", "tg_without_slashes_and_port", "tg:resolve:80?domain=news"},
    {"channel_reference", "https_with_user_info", "https://user@t.me/news"},
    {"channel_reference", "unicode_space_around", "\xe2\x80\x83news\xc2\xa0"},
    {"channel_reference", "plus_only", "+"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.target << "/" << c.name; }

class FuzzRegressions : public ::testing::TestWithParam<Case> {};

TEST_P(FuzzRegressions, Passes) {
  if (GetParam().known_fault && !std::getenv("ZOF_FUZZ_STRICT")) GTEST_SKIP() << "known fault: " << GetParam().known_fault;
  run(GetParam().target, GetParam().input);
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzRegressions, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.target) + "_" + test.param.name; });

}  // namespace
}  // namespace zof::fuzz
