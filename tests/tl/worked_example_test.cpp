// The TL objects of Telegram's worked key exchange, encoded by our codec and
// compared with the page's bytes: p_q_inner_data_dc and the req_DH_params
// query (its encrypted_data taken from the page, since the RSA step draws a
// random temp key the page does not print).
//
// Vectors: Telegram's "Auth key generation example" page as mirrored in
// github.com/MarshalX/telegram-crawler, file
// data/web/corefork.telegram.org/mtproto/samples-auth_key.html at commit
// 00171f4e5a55661a5697bfc660e0699a5a605b62 (the values change between crawls).
#include <gtest/gtest.h>

#include <cstring>

#include "tl/tl.h"
#include "tl_test_util.h"

namespace zof::tl {
namespace {

using testing::hex;
using testing::unhex;

template <class T>
T fixed(std::string_view text) {
  auto b = unhex(text);
  T out;
  EXPECT_EQ(b.size(), out.b.size());
  std::memcpy(out.b.data(), b.data(), out.b.size());
  return out;
}

std::string bytes_of(std::string_view text) {
  auto b = unhex(text);
  return std::string(b.begin(), b.end());
}

const char* kNonce = "15A084B3B9CA2A17F03925F44B78FE68";
const char* kServerNonce = "D6701FCD212CEB87C966E5318F5564A8";
// encrypted_data of req_DH_params (the RSA_PAD output the page shows).
const char* kEncryptedData =
      "8AEC7230B35085FA65678B7F89AB27414B5D3CBCE86D14A84557C24E36FD27B35FC5B4FF3C1C9013D4882024A44625EB"
      "CE779EBA82BDB479002343980775165EDD6D9ABF090C01240B16055BD66C66F0CA508F850D9690783339B61833845E9A"
      "B1E2170A8017620BCE98C5B43644F629E6DBA1CF612C77D5133DB227649592A419F6616EACE0E3F24D8C094800C3A06F"
      "98D2B9F2BB4151A23E3F21DBED9E89E5C2A7070692FAF4646876560723286276209A796A3429A0035FA82828B3A7BA4B"
      "4123FE10AE7CD92EC3C0CE8173046A28462491998012A0BD094B4162F9A9720E1995D08AF2FB19864BD27A9E6F4D0EF6"
      "8C4F6190857238C8C7DB9F058CCD17D0";

TEST(WorkedKeyExchange, PQInnerDataDcMatchesThePage) {
  auto inner = Object::make("p_q_inner_data_dc");
  inner->set("pq", bytes_of("1460E7D3FA727791"))
      .set("p", bytes_of("3C2357CF"))
      .set("q", bytes_of("56BFB29F"))
      .set("nonce", fixed<Int128>(kNonce))
      .set("server_nonce", fixed<Int128>(kServerNonce))
      .set("new_nonce", fixed<Int256>("845FAD32D10A4C7967DA49A89FBE508AD24AA3150992B499B3B2C72CDC0F364C"))
      .set("dc", int32_t{2});
  auto bytes = encode(*inner);
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  EXPECT_EQ(hex(*bytes),
            hex(unhex("955FF5A9081460E7D3FA727791000000043C2357CF0000000456BFB29F00000015A084B3B9CA2A17F039"
                      "25F44B78FE68D6701FCD212CEB87C966E5318F5564A8845FAD32D10A4C7967DA49A89FBE508AD24AA315"
                      "0992B499B3B2C72CDC0F364C02000000")));
}

TEST(WorkedKeyExchange, ReqDHParamsMatchesTheSentPayload) {
  const std::string encrypted_data = bytes_of(kEncryptedData);
  ASSERT_EQ(encrypted_data.size(), 256u);
  auto req = Object::make("req_DH_params");
  req->set("nonce", fixed<Int128>(kNonce))
      .set("server_nonce", fixed<Int128>(kServerNonce))
      .set("p", bytes_of("3C2357CF"))
      .set("q", bytes_of("56BFB29F"))
      .set("public_key_fingerprint", int64_t(0xD09D1D85DE64FD85ULL))
      .set("encrypted_data", encrypted_data);
  auto bytes = encode(*req);
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  // The page's message body: everything after auth_key_id, message_id and length.
  const std::string body =
      std::string("BEE412D715A084B3B9CA2A17F03925F44B78FE68D6701FCD212CEB87C966E5318F5564A8043C2357CF0000000456BFB2"
                  "9F00000085FD64DE851D9DD0FE000100") +
      kEncryptedData;
  EXPECT_EQ(hex(*bytes), hex(unhex(body)));
  EXPECT_EQ(bytes->size(), 320u);  // message_length on the page
}

}  // namespace
}  // namespace zof::tl
