// The key exchange against Telegram's worked example, byte for byte, plus the
// DH parameter checks and pq factoring.
//
// Vectors: Telegram's "Auth key generation example" page as mirrored in
// github.com/MarshalX/telegram-crawler, file
// data/web/corefork.telegram.org/mtproto/samples-auth_key.html at commit
// 1ef6d8604bdd7ce2dc3683d5e994e95344d06ab3 (the page changes between crawls).
// Its RSA step encrypts with a random temp key it does not print, so that
// step is checked through our own private key in rsa_test.cpp instead.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/bignum.h"
#include "crypto/pq.h"
#include "support/hex.h"

namespace zof::crypto {
namespace {

using testsupport::cat;
using testsupport::hex;
using testsupport::sub;
using testsupport::to_hex;

// The values of one complete key exchange, held as raw bytes in the order they travel. Large
// integers such as pq, g_b and auth_key are big-endian, while the integers inside the serialized
// structures are little-endian. The fields depend on each other: changing a nonce, for example,
// invalidates the temporary key, both encrypted blobs and the inner data that quotes it.
struct Sample {
  Bytes nonce = hex("37D3746B7F006B2C54257AF5763139A5");
  Bytes server_nonce = hex("1A320B7B03E28A32871E3E5EE3861063");
  Bytes pq = hex("1503491A5532EFE1");
  Bytes new_nonce = hex("F05B0B293472632655CF5D74D7A20CB87D7DF1915A950EAA3401043ABC932842");
  // 100 bytes: constructor 4, pq 12, p and q 8 each, the two 16-byte nonces, new_nonce 32, dc 4.
  // The length bytes 08 and 04 are visible before pq and before each factor.
  Bytes p_q_inner_data_dc = hex(
      "955FF5A9081503491A5532EFE1000000043ED3340300000004559F914B00000037D3746B7F006B2C54257AF5"
      "763139A51A320B7B03E28A32871E3E5EE3861063F05B0B293472632655CF5D74D7A20CB87D7DF1915A950EAA"
      "3401043ABC93284202000000");
  // 592 bytes, which is 37 AES blocks: a 20-byte SHA-1, the 564-byte answer and 8 bytes of
  // padding.
  Bytes encrypted_answer = hex(
      "83F6D1F42A7686D37B75349617B44ACDF2500A9D0E86DA1D9C2CAFF29501E027F53FC6620A6F06683053C88E"
      "21971E4B54231B0B8C0B79145E8AF1973966B53B4922275D723B242FD4F5C934DBA4DEECB6871BE1DE4C5EB8"
      "5D00B8785443A586B8B8627F9C7B1DFEB98BFD247592071D043E689CA6A38B035D04F1BB4553E2FB13FFED8B"
      "92B91174FC775B2395E70B4FB65935FF9A677719B958FAF2BCAB8C63F9CC85F76AD48C4063FC5217ACFA8770"
      "8CA055DFC2BD6A989F02E62F0BE6B289BDFE506102953D25512D6977953EBB172AEB914C9949B1567E026347"
      "BE2394F33EDC96B5E67CA6B25DB026CDA692176B895934D0E832E01A06A75926044BE09BAA3B886F7F791E2B"
      "165097BC589A090AF48C16B46F1B5C1A0FF59DA2B5309F5AE5911056148E85F350BD53BCC7D675A008B8BB97"
      "D6F690F477E6955047CE8F7611B70189F9F7CE8A2C4AE8BD8E05A2D97650D3D0FCCCAA1FB21404BCEA9DDC99"
      "8694A8C59F7C01B947B4768F3633BD8668CE7A657DA22B7166703FF669CC4EC02FF92FA34DD079477EB8B306"
      "36DFE19D3831B4165A1E381562891BCE79B4739D64729E066FF9580C8D9C366090B38FF3520FB829F8F5356C"
      "AB6B1E4EED6D306FD7547772E982E8CCDFDB405E868CAA96A40525132DDFB6F5E0FFA6C85DFFA9063FF78A0A"
      "769F0C4A49FC4CF9BF8866677824A6D4C6F8E78C90F37BA60A4B6C0F3C0A85514B0D6F54C7C690E4190C9EC4"
      "ADD940DE6DBC72318002BEB9B0B9FFDD58517E896828677A05E48EEF43C8C86ED8CFAFC99137325BDCB01FB2"
      "7DCB419B827846DD041D42A8F7BBE100A6CD09E6");
  Bytes tmp_aes_key = hex("F508751A4BF890A14555327E636F35591E0B2D92D7C0E5EE7DA9AA8E366F7D50");
  Bytes tmp_aes_iv = hex("748E3E08A0DD3D33472E57E6CE2CD3E40E23038F3E88F519EDB8866AF05B0B29");
  Bytes answer_with_hash = hex(
      "52312362011B1FE56BE23B0E3BA790BD215850E3BA0D89B537D3746B7F006B2C54257AF5763139A51A320B7B"
      "03E28A32871E3E5EE386106303000000FE000100C71CAEB9C6B1C9048E6C522F70F13F73980D40238E3E21C1"
      "4934D037563D930F48198A0AA7C14058229493D22530F4DBFA336F6E0AC925139543AED44CCE7C3720FD51F6"
      "9458705AC68CD4FE6B6B13ABDC9746512969328454F18FAF8C595F642477FE96BB2A941D5BCD1D4AC8CC4988"
      "0708FA9B378E3C4F3A9060BEE67CF9A4A4A695811051907E162753B56B0F6B410DBA74D8A84B2A14B3144E0E"
      "F1284754FD17ED950D5965B4B9DD46582DB1178D169C6BC465B0D6FF9CA3928FEF5B9AE4E418FC15E83EBEA0"
      "F87FA9FF5EED70050DED2849F47BF959D956850CE929851F0D8115F635B105EE2E4E15D04B2454BF6F4FADF0"
      "34B10403119CD8E3B92FCC5BFE0001005C0FE3FD6F85A54D44DC3E0C5076323491C22A14780D5539B7E0B169"
      "A98F9A726D298F2F598535BB15C463AE3E71B7322741177EA2EA6296F007AAE947A9837B315077732CC42724"
      "97F728255BD77EB7330C26832B7B50B0901565D65BD4223496D34FDDF839B8F5BE2055E71324F3A7A3B1B214"
      "564148113DB276B27866EB0C3791ECFEBAAA6E2F3FBD91DE2733FAF34AFE20C7B1192B3ED9E13B3D792BD703"
      "58D2581BD57E89F426308516EB7F013B5E5B6E25B07C852615B1C237B027950D1C297689E0C16AD846FAE4B6"
      "AAC224A74F96A4E3D4E40C38CD93B22D475B960FDAC852E9952B6A25ACCC0F0179139968579A80A91729F7C2"
      "3AB18B89F64E84BD5EDDDF68ABD3D193CEE70B24");
  Bytes b = hex(
      "1EB6C0A3F02E68FB3EFF3ACC1B6B30D75BC1075AED0203C0766FA5A77694B291585D6923D80FADDD62C2A54C"
      "269BCBAC9EEDEF0A02468A89A89C7078FBD3FECC3819E1ED99853DD3FB985D358EA4DF1C67C8B3F6310F770A"
      "380236959048E7260189CB654AF4015B1AF90B78715B7C2D39F3E9B7CA557395CB1808BA1AC157DF864775A1"
      "4B0A698BF67802E3E12C2C01285DBBBEB32F26D6822C59D5F07A41D311D9E8596EA59FA06067175471FAB434"
      "D8AA803C4F0EBD0AF48F60095CEAD6A6374CB6BFC782C62E7CCDBF769D09F67A79B03DF34BBE305B323486C4"
      "78E48FBE55D375DAE85469C7999EB9364413850B2566C3BB436193373402938D58D3C93C");
  Bytes g_b = hex(
      "537B34CF2AA33CDF4680D880407D2F0524DA4B23215511FE6E4520BBB200CF9C9C889096151B76F8EDBF43E4"
      "6B1B80E09C333F35960718C792019A342470FF59EEE7400A15B66D1ECF58F2F934DE6B453136FD00F9DFDD9E"
      "488666BD1327CA0194AB025E2C9DA409D5C39D04F8E71DF3CD492C74BDECF57E414778811BA2A1FBFBAE91BB"
      "F26DC8355F1D0C30275C8BF52067FDC3CED5BD3391C57DB284D1EE070988B35911297DC2D3F336A62F2E1341"
      "E5433F97AB5BFECA4DB5863BFEA0C3E1AE004CF08A4436352A540014065DBD6005E6749B0B2DC2C0D7DFB998"
      "1D6779B8064A317DD4015C598259A0CD31F7DFF108DDF48A423D408474E7CE1F0F12BB88");
  Bytes client_dh_inner_data = hex(
      "54B6436637D3746B7F006B2C54257AF5763139A51A320B7B03E28A32871E3E5EE38610630000000000000000"
      "FE000100537B34CF2AA33CDF4680D880407D2F0524DA4B23215511FE6E4520BBB200CF9C9C889096151B76F8"
      "EDBF43E46B1B80E09C333F35960718C792019A342470FF59EEE7400A15B66D1ECF58F2F934DE6B453136FD00"
      "F9DFDD9E488666BD1327CA0194AB025E2C9DA409D5C39D04F8E71DF3CD492C74BDECF57E414778811BA2A1FB"
      "FBAE91BBF26DC8355F1D0C30275C8BF52067FDC3CED5BD3391C57DB284D1EE070988B35911297DC2D3F336A6"
      "2F2E1341E5433F97AB5BFECA4DB5863BFEA0C3E1AE004CF08A4436352A540014065DBD6005E6749B0B2DC2C0"
      "D7DFB9981D6779B8064A317DD4015C598259A0CD31F7DFF108DDF48A423D408474E7CE1F0F12BB88");
  // A client would draw these 12 bytes at random. They are fixed here because the ciphertext below
  // can only be reproduced with the same padding.
  Bytes client_padding = hex("90636CBDBC2ADA0ED9335E42");
  Bytes client_encrypted_data = hex(
      "B4E0131A3FDEB0360C1E812F06422EB600DFF0DD2EB9B71CD0A1A47B29C183A6A41AC9FDDC7FCE567DB48A35"
      "ED522C635AE7595C743EFC15E323032D657D6D07A77F9A9A2D8F366706650E5EB1B99625C2552B66541C2F88"
      "5B7B9279373393DFA47DEBD8C04D1675DE7510C6995D7ED7D14278F7C641CB79A8606F557190D69244DACD86"
      "41EBFA374FD82560CD5EB6600ABFE91353EC411D1D52EBFF41C778FC524848225E5FA5146783C30259BB4F68"
      "2CD4561DB86C32319BB833AAB45C5916712E17FD622FF05AC5A3A31BF13251DE70F15D347713ED725B2833F9"
      "6B8FA6F07EE71B3B97E94C6752C0BA80E6886198FC236D8EC3C5D511CA7634476F50E77D2B1F8EF449FD1B5B"
      "2FE87E3EA986443E6737F7E29CF25007D4604DCDF018C5FB48FFAB7FFEA2604D11C927B1E7C0238DCD989933"
      "99A3396DBC7C983C9859AD4B6121FE265CF8DA6FE2C1DA3E7CF4A181");
  Bytes auth_key = hex(
      "871F0328064F71FE1A23C05F5D5B0FE4B06443CB2F28CFBC182B116E09135E3E1612E1D2E7C0659C1E9C9FCA"
      "014B1C763564F6DDE147A272B43753BB5EB29ACDC817579CFC79B074416AAD43EA252141E9BDA65569AB322A"
      "C4B8D47CA143F0E8410C2EC4A193DFF7085EDEA8EFB5D4EBBDDB51D013B61B11C76CCDEEEE032330DCE8C494"
      "BCFC990E374CEF823C26D727FC59299622A994E4CA7233E96FC6B70C93B4882FE4650C3CFF558C56978191C3"
      "DC12C57EC4404B139778E551EEA0BCE94BA9424CCBEEA856E839EC097802DB10D10B19CBFE07E8D1D411EB68"
      "BA2A16B8F8797E8B8CC08293CC07FB81E93F12E3D9646E71F952F3F34095B0165A8D9B3B");
  Bytes new_nonce_hash1 = hex("627F3FBC3BDEAD814E48507034515BA9");
};

// Shifts the earlier bytes up as each new one arrives, so {0x15, 0x03} gives 0x1503. An empty view
// gives 0, and beyond eight bytes the leading ones are shifted out and lost.
uint64_t be_u64(BytesView b) {
  uint64_t v = 0;
  for (uint8_t c : b) v = v << 8 | c;
  return v;
}

// Peels off the lowest byte and puts it in front until nothing is left, which leaves no leading
// zeros: 1054028803 becomes 3E D3 34 03. Zero yields an empty result, not a single zero byte.
Bytes be_min(uint64_t v) {
  Bytes out;
  for (; v != 0; v >>= 8) out.insert(out.begin(), static_cast<uint8_t>(v));
  return out;
}

// TL `bytes` in its short form, enough for the small strings of this step.
Bytes tl_short_bytes(BytesView b) {
  // The length must fit this one byte, and TL reserves the values from 254 up for other forms, so
  // longer input does not belong here. The zero padding counts the length byte too: the 8 bytes of
  // pq make 9 and grow to 12, a 4-byte factor makes 5 and grows to 8.
  Bytes out{static_cast<uint8_t>(b.size())};
  out.insert(out.end(), b.begin(), b.end());
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

// GoogleTest builds a new fixture for each test, so every test below gets its own Sample and
// cannot disturb another's.
class WorkedExample : public ::testing::Test {
 protected:
  Sample s;
};

TEST_F(WorkedExample, FactorsPqAndRebuildsInnerData) {
  const uint64_t pq = be_u64(s.pq);
  ASSERT_EQ(pq, 1514134277173997537ULL);
  auto f = factorize_pq(pq);
  ASSERT_TRUE(f.ok()) << f.error().text();
  // The smaller factor has to come first, because the serialized data below writes p before q and
  // would differ if they were swapped.
  EXPECT_EQ(f->first, 1054028803ULL);
  EXPECT_EQ(f->second, 1436520779ULL);

  // p_q_inner_data_dc#a9f55f95 pq p q nonce server_nonce new_nonce dc:2
  const uint8_t ctor[] = {0x95, 0x5F, 0xF5, 0xA9};
  // The data centre number as a little-endian 32-bit integer, like the constructor id above, whose
  // bytes are also reversed.
  const uint8_t dc[] = {2, 0, 0, 0};
  Bytes data = cat({ctor, tl_short_bytes(s.pq), tl_short_bytes(be_min(f->first)),
                    tl_short_bytes(be_min(f->second)), s.nonce, s.server_nonce, s.new_nonce, dc});
  EXPECT_EQ(to_hex(data), to_hex(s.p_q_inner_data_dc));
  EXPECT_LE(data.size(), 144u);  // fits RSA_PAD
}

// The wire bytes are a little-endian integer. be_u64 reads big-endian, so the literal holds the
// same bytes in reverse order to arrive at the same number.
TEST_F(WorkedExample, ServerKeyFingerprintIsTheProductionKey) {
  // The page lists 85FD64DE851D9DD0 as the fingerprint's wire bytes.
  EXPECT_EQ(RsaPublicKey::telegram_production().fingerprint(), be_u64(hex("D09D1D85DE64FD85")));
}

TEST_F(WorkedExample, TmpAesKeyAndIvFromNonces) {
  // Both nonces have the same type, so the compiler would not notice them swapped; the comparison
  // with the known key and iv does. The iv ends in F05B0B29, the first four bytes of new_nonce.
  AesKeyIv ki = tmp_aes_key_iv(s.new_nonce, s.server_nonce);
  EXPECT_EQ(to_hex(ki.key), to_hex(s.tmp_aes_key));
  EXPECT_EQ(to_hex(ki.iv), to_hex(s.tmp_aes_iv));
}

TEST_F(WorkedExample, DecryptsServerDhInnerData) {
  Bytes plain = aes_ige_decrypt(s.encrypted_answer, s.tmp_aes_key, s.tmp_aes_iv);
  EXPECT_EQ(to_hex(plain), to_hex(s.answer_with_hash));
  // answer_with_hash = SHA1(answer) + answer + up to 15 bytes of padding;
  // server_DH_inner_data is 564 bytes long here.
  Bytes answer = sub(plain, 20, 564);
  // The hash covers the answer without its padding, so the exact length matters: including any of
  // the 8 trailing bytes would change the digest.
  EXPECT_EQ(to_hex(sha1(answer)), to_hex(sub(plain, 0, 20)));
  // The server side encrypts the same bytes back.
  EXPECT_EQ(to_hex(aes_ige_encrypt(s.answer_with_hash, s.tmp_aes_key, s.tmp_aes_iv)),
            to_hex(s.encrypted_answer));
}

TEST_F(WorkedExample, DhParametersOfTheAnswerPassTheChecks) {
  // Offsets within the answer: constructor at 0, nonce at 4, server_nonce at 20, g at 36, then the
  // prime and g_a. Each of the two is preceded by the four bytes FE 00 01 00, the long TL form for
  // a length of 256, so the prime starts at 40 + 4 = 44 and g_a at 44 + 256 + 4 = 304. A 4-byte
  // time ends the answer at 564.
  Bytes answer = sub(s.answer_with_hash, 20, 564);
  // The lowest byte of a little-endian integer comes first, so this one byte is enough to read a
  // small g.
  ASSERT_EQ(answer[36], 3);  // g
  Bytes dh_prime = sub(answer, 44, 256);
  Bytes g_a = sub(answer, 304, 256);
  // Ties the prime in the worked example to the constant that the later DH tests use, so their
  // results apply to this exchange as well.
  EXPECT_EQ(to_hex(dh_prime), to_hex(testsupport::telegram_dh_prime()));
  EXPECT_FALSE(check_dh_params(dh_prime, 3).is_error()) << check_dh_params(dh_prime, 3).text();
  EXPECT_FALSE(check_dh_value(g_a, dh_prime).is_error());
  EXPECT_FALSE(check_dh_value(s.g_b, dh_prime).is_error());
}

TEST_F(WorkedExample, ClientSideOfTheDhStep) {
  const Bytes& p = testsupport::telegram_dh_prime();
  // The extra 20 skips the SHA-1 in front of the answer; 304 is the offset of g_a inside it.
  Bytes g_a = sub(s.answer_with_hash, 20 + 304, 256);
  const uint8_t g[] = {3};
  EXPECT_EQ(to_hex(mod_exp(g, s.b, p)), to_hex(s.g_b));

  // 20 bytes of hash, 304 of data and 12 of padding make 336, or 21 blocks. IGE works on whole
  // blocks, hence the size check before encrypting.
  Bytes data_with_hash = cat({sha1(s.client_dh_inner_data), s.client_dh_inner_data, s.client_padding});
  ASSERT_EQ(data_with_hash.size() % 16, 0u);
  EXPECT_EQ(to_hex(aes_ige_encrypt(data_with_hash, s.tmp_aes_key, s.tmp_aes_iv)),
            to_hex(s.client_encrypted_data));

  // The client raises the server's g_a to its own secret b. The server would reach the same key
  // from g_b, which is why only the public values are exchanged.
  Bytes key = mod_exp(g_a, s.b, p);
  EXPECT_EQ(to_hex(key), to_hex(s.auth_key));

  AuthKey ak{};
  // The copy has no bound of its own: it relies on the sample key being exactly as long as the
  // fixed-size AuthKey.
  std::copy(s.auth_key.begin(), s.auth_key.end(), ak.begin());
  EXPECT_EQ(to_hex(new_nonce_hash(s.new_nonce, 1, ak)), to_hex(s.new_nonce_hash1));
  // The number distinguishes the possible server replies, so the hash for 2 must not pass for the
  // hash for 1.
  EXPECT_NE(to_hex(new_nonce_hash(s.new_nonce, 2, ak)), to_hex(s.new_nonce_hash1));
  // server_salt = new_nonce[0:8] XOR server_nonce[0:8], read little-endian.
  EXPECT_EQ(initial_salt(s.new_nonce, s.server_nonce), 0x14E99037520069EALL);
}

// ---- DH checks -----------------------------------------------------------------

// A 2048-bit prime p with p mod 3 = 2 whose (p-1)/2 is composite.
const char* kNonSafePrime =
    "FB8FCC4C881E46D6C35B8DF1D75B6226325E25D8572F7BFFE40E122DAC2368EC792FD76454AED3622AA0277F9D25"
    "33235B3090D7AEE5D0DB73E9FD83EDDB1056DF15E436ABDDAFBD68FB7C3BBB67BE76474F0A378C4192F6753FED3C"
    "E28D548D519C84F4332CF5E5B2AAC3205A7BA5305A1331E292AF749531A90771CE9CDE22BD4AFD43272171F09DF3"
    "4ED1C0570503EAFEB1938D2F6783EFC306C7538D156F525256454104C266936384BE6F84C93EC273A1B8E08A868B"
    "D8D1A64CFF0061CF279B2604C42AE2D943F81DDFD83223ECB1F8B995AF539BB6D6B3069D761C80D27B8315EC97FD"
    "F0E8649929365C687F5113F6627757198A11C3EE79360D6AE2D7";

// Adds delta at the last byte and moves the carry towards the front, stopping as soon as it is
// zero. For 0x0100 and -1, the last byte becomes -1, stored as FF with carry -1, and the next
// becomes 0, giving 0x00FF. A carry out of the first byte is dropped, since the width is fixed.
Bytes add_small(BytesView v, int delta) {  // big-endian v + delta, same width
  Bytes out(v.begin(), v.end());
  int carry = delta;
  for (size_t i = out.size(); i-- > 0 && carry != 0;) {
    int x = out[i] + carry;
    out[i] = static_cast<uint8_t>(x & 0xff);
    carry = x >> 8;  // arithmetic shift keeps borrows negative
  }
  return out;
}

TEST(DhParams, GeneratorMustFitThePrime) {
  const Bytes& p = testsupport::telegram_dh_prime();
  // Whether g is a quadratic residue mod this p (Euler's criterion, worked
  // out separately).
  const struct { int32_t g; bool ok; } cases[] = {
      {2, false}, {3, true}, {4, true}, {5, false}, {6, false}, {7, true},
      {0, false}, {1, false}, {8, false}, {-3, false},
  };
  // The prime stays the same, so only g decides the outcome. 4 is a square and therefore a residue
  // for any odd prime, 2, 5 and 6 fail as non-residues, and 0, 1, 8 and -3 lie outside the range 2
  // to 7.
  for (const auto& c : cases) {
    EXPECT_EQ(check_dh_params(p, c.g).ok(), c.ok) << "g = " << c.g;
  }
}

TEST(DhParams, RejectsPrimesThatAreNotSafeOr2048Bits) {
  const Bytes& p = testsupport::telegram_dh_prime();
  // g = 3 suits this number because p mod 3 is 2, so the generator rule cannot be what refuses it.
  // Checking the error text confirms that the primality test did.
  Error e = check_dh_params(hex(kNonSafePrime), 3);
  ASSERT_TRUE(e.is_error());
  EXPECT_NE(e.text().find("safe prime"), std::string::npos) << e.text();

  // p + 6 keeps p mod 3 = 2 but is composite.
  e = check_dh_params(add_small(p, 6), 3);
  ASSERT_TRUE(e.is_error());
  EXPECT_NE(e.text().find("safe prime"), std::string::npos) << e.text();

  // 2047 bits, and 2049 bits.
  Bytes shorter(p.begin() + 1, p.end());
  // Without its first byte the prime is 255 bytes long, too short whatever its value.
  EXPECT_TRUE(check_dh_params(shorter, 3).is_error());
  // A leading 01 adds a bit in front of the full 2048. Leading zero bytes would leave the number
  // unchanged, and those are accepted further down.
  Bytes longer = cat({hex("01"), p});
  EXPECT_TRUE(check_dh_params(longer, 3).is_error());
  EXPECT_TRUE(check_dh_params({}, 3).is_error());
}

// check_dh_params trusts Telegram's prime without proving it again; this is
// where it is proven.
TEST(DhParams, FullSafePrimeCheck) {
  const Bytes& p = testsupport::telegram_dh_prime();
  EXPECT_TRUE(detail::is_safe_prime_2048(p));
  // Each of these numbers breaks a different condition: a prime whose half is composite, a
  // composite of the right size, and a number that is too short.
  EXPECT_FALSE(detail::is_safe_prime_2048(hex(kNonSafePrime)));
  EXPECT_FALSE(detail::is_safe_prime_2048(add_small(p, 6)));
  EXPECT_FALSE(detail::is_safe_prime_2048(Bytes(p.begin() + 1, p.end())));
}

TEST(DhParams, ProvesAnotherSafePrimeOnceFromManyThreads) {
  // RFC 3526's 2048-bit MODP prime is safe and has p mod 8 = 7, so g = 2 fits.
  detail::Bn modp(BN_get_rfc3526_prime_2048(nullptr));
  // The null argument makes OpenSSL allocate a new number, which the wrapper then owns. Allocation
  // can fail, so the pointer is checked before use.
  ASSERT_TRUE(modp);
  const Bytes p = detail::bn_to_bytes(modp.get(), 256);
  std::vector<std::thread> threads;
  // Integers rather than bool, because vector<bool> packs several elements into one word and
  // threads writing neighbouring elements would race.
  std::vector<int> ok(4, 0);
  for (size_t i = 0; i < ok.size(); ++i) {
    // i is captured by value since the loop goes on changing it. The rest is captured by
    // reference, so p and ok must outlive the threads.
    threads.emplace_back([&, i] { ok[i] = check_dh_params(p, 2).ok() ? 1 : 0; });
  }
  // Joining must come before ok is read: it makes the threads' writes visible here and ends their
  // use of the locals.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
  // Every g in 2..7 is a quadratic residue mod this prime (worked out
  // separately with Euler's criterion).
  for (int32_t g = 2; g <= 7; ++g) EXPECT_FALSE(check_dh_params(p, g).is_error()) << g;
}

TEST(DhParams, KnownPrimeStillNeedsTheGeneratorRule) {
  const Bytes& p = testsupport::telegram_dh_prime();
  ASSERT_FALSE(check_dh_params(p, 3).is_error());
  // The same prime has just been accepted with g = 3. A result remembered for the prime alone must
  // not let an unsuitable generator through.
  EXPECT_TRUE(check_dh_params(p, 2).is_error());
  EXPECT_FALSE(check_dh_params(cat({hex("0000"), p}), 7).is_error());  // leading zeros allowed
}

TEST(DhValue, RangeLimits) {
  const Bytes& p = testsupport::telegram_dh_prime();
  Bytes low(256, 0);  // 2^1984
  // 1984 bits are 248 bytes, so the set byte has 248 zero bytes after it and sits at index 256 -
  // 248 - 1 = 7.
  low[256 - 1984 / 8 - 1] = 1;
  Bytes high = p;  // p - 2^1984
  {
    int borrow = 1;
    // Subtracts one at the same index 7 and borrows towards the front while a byte goes negative.
    // The loop has no check for index 0, but this prime has 04 at index 7, so it becomes 03 and
    // the loop ends after one step.
    for (size_t i = 256 - 1984 / 8 - 1; borrow != 0; --i) {
      int x = high[i] - borrow;
      borrow = x < 0;
      high[i] = static_cast<uint8_t>(x & 0xff);
    }
  }
  const struct { const char* name; Bytes v; bool ok; } cases[] = {
      {"0", hex("00"), false},
      {"1", hex("01"), false},
      {"2", hex("02"), false},
      {"2^1984 - 1", add_small(low, -1), false},
      {"2^1984", low, true},
      {"p - 2^1984", high, true},
      {"p - 2^1984 + 1", add_small(high, 1), false},
      {"p - 1", add_small(p, -1), false},
      {"p", p, false},
      {"p + 1", add_small(p, 1), false},
      {"empty", {}, false},
  };
  // Both limits are inclusive: 2^1984 and p - 2^1984 pass, while one less and one more
  // respectively fail.
  for (const auto& c : cases) {
    EXPECT_EQ(check_dh_value(c.v, p).ok(), c.ok) << c.name;
  }
}

// ---- pq ------------------------------------------------------------------------

TEST(FactorizePq, SplitsProductsOfTwoPrimes) {
  const struct { uint64_t p, q; } cases[] = {
      {1054028803, 1436520779},
      {2, 2},
      {3, 5},
      {2, 4294967291ULL},
      {65537, 65537},
      {1000003, 4294967279ULL},
      {4294967279ULL, 4294967291ULL},  // the largest 64-bit product of two 32-bit primes
      {3, 3074457345618258599ULL},     // far from balanced
  };
  for (const auto& c : cases) {
    // Runs the search with each multiplication in turn, so the portable one is exercised even
    // where the build would pick the fast one.
    for (auto mul : {detail::mulmod_fast, detail::mulmod_portable}) {
      // Each product in the table fits in 64 bits, so nothing wraps. The rows list the smaller
      // prime first, the order the result must have, and the equal pairs cover squares.
      auto r = detail::factorize_u64(c.p * c.q, mul);
      ASSERT_TRUE(r.has_value()) << c.p << " * " << c.q;
      EXPECT_EQ(r->first, c.p);
      EXPECT_EQ(r->second, c.q);
    }
    auto r = factorize_pq(c.p * c.q);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, std::make_pair(c.p, c.q));
  }
}

TEST(FactorizePq, RejectsWhatIsNotAProductOfTwoPrimes) {
  const uint64_t cases[] = {0, 1, 2, 3, 1054028803ULL, 105 /* 3*5*7 */, 2305843009213693951ULL /* 2^61-1 */,
                            18446744073709551557ULL /* largest 64-bit prime */, 1024};
  // Zero and one have no prime factors, a prime has just one, and 105 and 1024 have more than two.
  // Finding some divisor is therefore not enough: for 105 = 3 * 35, the 35 must be seen to be
  // composite.
  for (uint64_t n : cases) {
    auto r = factorize_pq(n);
    EXPECT_FALSE(r.ok()) << n;
    // EXPECT_FALSE lets the test continue after a failure, so the error is read only when there is
    // one.
    if (!r.ok()) {
      EXPECT_NE(r.error().text().find("not a product of two primes"), std::string::npos);
    }
  }
}

TEST(FactorizePq, PortableMulModAgreesWithTheWideOne) {
  const uint64_t vals[] = {0, 1, 2, 0xFFFFFFFFULL, 0x100000000ULL, 0x7FFFFFFFFFFFFFFFULL,
                           0xFFFFFFFFFFFFFFFEULL, 0xFFFFFFFFFFFFFFFFULL, 1514134277173997537ULL,
                           0x123456789ABCDEFULL};
  const uint64_t mods[] = {1, 2, 3, 1054028803ULL, 0x8000000000000000ULL, 0xFFFFFFFFFFFFFFC5ULL,
                           0xFFFFFFFFFFFFFFFFULL};
  // 7 moduli with 10 by 10 operands give 700 combinations. Many operands exceed the modulus and
  // must be reduced first, modulus 1 must always give 0, and for moduli above 2^63 doubling a
  // residue can overflow 64 bits.
  for (uint64_t m : mods) {
    for (uint64_t a : vals) {
      for (uint64_t b : vals) {
        ASSERT_EQ(detail::mulmod_portable(a, b, m), detail::mulmod_fast(a, b, m))
            << a << " * " << b << " mod " << m;
      }
    }
  }
}

TEST(ModExp, PadsToTheModulusAndReducesTheBase) {
  const uint8_t two[] = {2}, ten[] = {10}, m[] = {0x00, 0x0B};  // modulus 11, two bytes wide
  // The result is as wide as the modulus was given, including its leading zero byte, so callers
  // get fixed-width output even for small values.
  EXPECT_EQ(to_hex(mod_exp(two, ten, m)), "0001");              // 2^10 = 1024 = 1 mod 11
  const uint8_t big[] = {0x01, 0x00};                           // 256 = 3 mod 11
  const uint8_t one[] = {1};
  // The base is larger than the modulus: 256 = 23 * 11 + 3, so the first power is 3.
  EXPECT_EQ(to_hex(mod_exp(big, one, m)), "0003");
  // With an empty modulus there is no width and nothing to reduce by, and the call reports that
  // with an empty result.
  EXPECT_TRUE(mod_exp(two, ten, {}).empty());
}

}  // namespace
}  // namespace zof::crypto
