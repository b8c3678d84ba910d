// The session file: the document's exact form, every load outcome, and the
// file store's modes and atomic replacement.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "session/session_file.h"

namespace zof::session {
namespace {

namespace fs = std::filesystem;

std::string key256() {
  std::string k(256, '\0');
  // The values wrap at 256: index 36 gives 255 and index 37 gives 262, stored as 6. As 7 is odd,
  // the 256 positions hold each byte value exactly once, including a zero at index 219 and bytes
  // that are not valid text.
  for (int i = 0; i < 256; ++i) k[i] = static_cast<char>(i * 7 + 3);
  return k;
}

// Fills the document with values that mostly differ from the defaults, so a field lost on the way
// shows up in a comparison. Tests that need another value change it in their own copy.
SessionData full_data() {
  SessionData d;
  d.Config.BlockedMode = true;
  d.Config.ForceTryIpv6 = false;
  d.Config.Date = 1700000000;
  d.Config.Expires = 1700003600;
  d.Config.TestMode = false;
  d.Config.ThisDC = 2;
  DcOptionDoc a;
  a.Flags = 0;
  a.ID = 1;
  a.IPAddress = "127.0.0.1";
  a.Port = 4001;
  DcOptionDoc b;
  // The sum is 2147484689, past the largest int32, so code that held the flags as a signed number
  // would print or read them wrongly.
  b.Flags = (1u << 0) | (1u << 4) | (1u << 10) | (1u << 31);
  b.Ipv6 = true;
  b.Static = true;
  b.ID = 2;
  b.IPAddress = "::1";
  b.Port = 4002;
  // The length is given because these are raw bytes, not text; 0xff is not valid UTF-8, so the
  // value only survives if it is written as base64.
  b.Secret = std::string("\x01\x02\xff", 3);
  d.Config.DCOptions = std::vector<DcOptionDoc>{a, b};
  d.Config.DCTxtDomainName = "apv3.stel.com";
  d.Config.TmpSessions = 0;
  d.Config.WebfileDCID = 4;
  d.DC = 2;
  d.Addr = "";
  d.AuthKey = key256();
  // Eight bytes, again with an explicit length; their base64 form is the ECAwQFBgcIA= that a test
  // below looks for.
  d.AuthKeyID = std::string("\x10\x20\x30\x40\x50\x60\x70\x80", 8);
  d.Salt = -5;
  return d;
}

// The whole text is compared, so the order of the keys, their spelling and the lack of spaces are
// all part of the format. A new or moved field has to be changed here too.
TEST(SessionDocument, ExactCompactFormInKeyOrder) {
  SessionData d;
  d.Config.Date = 1;
  d.Config.ThisDC = 2;
  DcOptionDoc o;
  o.Flags = 3221225473u;  // bit 31 set: printed unsigned
  o.Ipv6 = true;
  o.ID = 2;
  o.IPAddress = "1.2.3.4";
  o.Port = 443;
  d.Config.DCOptions = std::vector<DcOptionDoc>{o};
  d.DC = 2;
  d.Addr = "x";
  // The bits of 0xfb 0xff fall into the groups 62, 63 and 60, written as "+/8=". This pair shows
  // that the standard base64 alphabet is used, not the URL one, and that the padding is kept.
  d.AuthKey = std::string("\xfb\xff", 2);
  d.AuthKeyID = std::nullopt;
  // The smallest int64 has no positive counterpart, so code that negates before printing would go
  // wrong here.
  d.Salt = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(encode_session_document(1, d),
            R"({"Version":1,"Data":{"Config":{"BlockedMode":false,"ForceTryIpv6":false,"Date":1,)"
            R"("Expires":0,"TestMode":false,"ThisDC":2,"DCOptions":[{"Flags":3221225473,"Ipv6":true,)"
            R"("MediaOnly":false,"TCPObfuscatedOnly":false,"CDN":false,"Static":false,"ThisPortOnly":false,)"
            R"("ID":2,"IPAddress":"1.2.3.4","Port":443,"Secret":null}],"DCTxtDomainName":"",)"
            R"("TmpSessions":0,"WebfileDCID":0},"DC":2,"Addr":"x","AuthKey":"+/8=","AuthKeyID":null,)"
            R"("Salt":-9223372036854775808}})");
}

// An absent list or key is written as null, not as [] or "", while an absent address is an empty
// string.
TEST(SessionDocument, EmptyDataHasNullListsAndKeys) {
  EXPECT_EQ(encode_session_document(1, SessionData{}),
            R"({"Version":1,"Data":{"Config":{"BlockedMode":false,"ForceTryIpv6":false,"Date":0,)"
            R"("Expires":0,"TestMode":false,"ThisDC":0,"DCOptions":null,"DCTxtDomainName":"",)"
            R"("TmpSessions":0,"WebfileDCID":0},"DC":0,"Addr":"","AuthKey":null,"AuthKeyID":null,"Salt":0}})");
}

TEST(SessionDocument, KeyIsBase64Of344Characters) {
  SessionData d = full_data();
  std::string doc = encode_session_document(1, d);
  std::string want = "\"AuthKey\":\"" + base64::encode(std::string_view(*d.AuthKey)) + "\"";
  EXPECT_NE(doc.find(want), std::string::npos);
  // Base64 turns each started group of 3 bytes into 4 characters: 256 bytes make 86 groups, the
  // last one padded, hence 86 * 4 = 344.
  EXPECT_EQ(base64::encode(std::string_view(*d.AuthKey)).size(), 344u);
  EXPECT_NE(doc.find("\"AuthKeyID\":\"ECAwQFBgcIA=\""), std::string::npos);
}

TEST(SessionDocument, StringsAreEscapedAndReadBack) {
  SessionData d;
  d.Addr = std::string("q\"b\\s/\n\t\x01<>&\u2028é\xff", 18);
  d.Config.DCTxtDomainName = "ünï code";
  std::string doc = encode_session_document(1, d);
  EXPECT_NE(doc.find(R"("Addr":"q\"b\\s/\n\t\u0001\u003c\u003e\u0026\u2028é\ufffd")"), std::string::npos)
      << doc;
  auto back = decode_session_document(doc);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->data.Addr, "q\"b\\s/\n\t\x01<>&\u2028é\xef\xbf\xbd");
  EXPECT_EQ(back->data.Config.DCTxtDomainName, "ünï code");
}

TEST(SessionDocument, RoundTripKeepsEveryField) {
  // A double holds whole numbers exactly only up to 2^53, so 2^53 + 1 would come back as 2^53 if
  // the salt passed through one on the way. The two int64 limits check the ends of the range.
  for (int64_t salt : {int64_t{0}, int64_t{-1}, (int64_t{1} << 53) + 1, -(int64_t{1} << 53) - 3,
                       std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    SessionData d = full_data();
    d.Salt = salt;
    auto back = decode_session_document(encode_session_document(1, d));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->version, 1);
    EXPECT_EQ(back->data, d) << "salt " << salt;
    EXPECT_EQ(back->data.Salt, salt);
  }
}

struct DecodeCase {
  std::string name;
  std::string text;
  std::string error;  // empty: decodes; else a prefix of the message
};

class DecodeErrors : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeErrors, Outcome) {
  const auto& c = GetParam();
  auto got = decode_session_document(c.text);
  if (c.error.empty()) {
    EXPECT_TRUE(got.ok()) << got.error().text();
  } else {
    ASSERT_FALSE(got.ok());
    // Only the start of the message is compared, so a case may leave out details such as the
    // position in a parse error.
    EXPECT_EQ(got.error().text().substr(0, c.error.size()), c.error) << got.error().text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, DecodeErrors,
    ::testing::Values(
        DecodeCase{"WhiteSpaceOnly", " \n\t ", "parse error"},
        DecodeCase{"Truncated", R"({"Version":1,"Data":{"DC":2,"Au)", "parse error"},
        DecodeCase{"TrailingGarbage", R"({"Version":1} x)", "parse error"},
        DecodeCase{"TwoDocuments", R"({"Version":1}{"Version":1})", "parse error"},
        DecodeCase{"TopLevelArray", "[]", "cannot unmarshal array into field (document) of type Document"},
        DecodeCase{"TopLevelNumber", "1", "cannot unmarshal number 1 into field (document)"},
        DecodeCase{"VersionString", R"({"Version":"1"})", "cannot unmarshal string into field Version of type int32"},
        DecodeCase{"VersionFloat", R"({"Version":1.0})", "cannot unmarshal number"},
        DecodeCase{"VersionExponent", R"({"Version":1e0})", "cannot unmarshal number"},
        DecodeCase{"DataString", R"({"Version":1,"Data":"x"})", "cannot unmarshal string into field Data"},
        DecodeCase{"DCString", R"({"Version":1,"Data":{"DC":"2"}})", "cannot unmarshal string into field Data.DC"},
        DecodeCase{"DCBeyondInt32", R"({"Version":1,"Data":{"DC":2147483648}})",
                   "cannot unmarshal number 2147483648 into field Data.DC of type int32"},
        DecodeCase{"DCBelowInt32", R"({"Version":1,"Data":{"DC":-2147483649}})", "cannot unmarshal number"},
        DecodeCase{"DCInt32Min", R"({"Version":1,"Data":{"DC":-2147483648}})", ""},
        DecodeCase{"SaltBeyondInt64", R"({"Version":1,"Data":{"Salt":9223372036854775808}})",
                   "cannot unmarshal number 9223372036854775808 into field Data.Salt of type int64"},
        DecodeCase{"SaltFloat", R"({"Version":1,"Data":{"Salt":1.5}})", "cannot unmarshal number"},
        DecodeCase{"SaltHuge", R"({"Version":1,"Data":{"Salt":1e300}})", "cannot unmarshal number"},
        DecodeCase{"SaltBool", R"({"Version":1,"Data":{"Salt":true}})", "cannot unmarshal bool"},
        DecodeCase{"AuthKeyNumber", R"({"Version":1,"Data":{"AuthKey":5}})", "cannot unmarshal number 5 into field Data.AuthKey"},
        DecodeCase{"AuthKeyNotBase64", R"({"Version":1,"Data":{"AuthKey":"a*=="}})", "illegal base64 data at input byte 1"},
        DecodeCase{"AddrNumber", R"({"Version":1,"Data":{"Addr":1}})", "cannot unmarshal number"},
        DecodeCase{"ConfigNumber", R"({"Version":1,"Data":{"Config":5}})", "cannot unmarshal number 5 into field Data.Config"},
        DecodeCase{"DCOptionsObject", R"({"Version":1,"Data":{"Config":{"DCOptions":{}}}})",
                   "cannot unmarshal object into field Data.Config.DCOptions"},
        DecodeCase{"FlagsNegative", R"({"Version":1,"Data":{"Config":{"DCOptions":[{"Flags":-1}]}}})",
                   "cannot unmarshal number -1 into field Data.Config.DCOptions.Flags of type uint32"},
        DecodeCase{"FlagsBeyondUint32", R"({"Version":1,"Data":{"Config":{"DCOptions":[{"Flags":4294967296}]}}})",
                   "cannot unmarshal number"},
        DecodeCase{"FlagsUint32Max", R"({"Version":1,"Data":{"Config":{"DCOptions":[{"Flags":4294967295}]}}})", ""},
        DecodeCase{"TestModeNumber", R"({"Version":1,"Data":{"Config":{"TestMode":0}}})", "cannot unmarshal number"},
        DecodeCase{"SecretNumber", R"({"Version":1,"Data":{"Config":{"DCOptions":[{"Secret":1}]}}})", "cannot unmarshal number"},
        DecodeCase{"WrongTypeInIgnoredKeyIsFine", R"({"Version":1,"Other":{"DC":"x"},"Data":{"Extra":[1]}})", ""},
        DecodeCase{"NullEverywhere", R"({"Version":null,"Data":{"DC":null,"Salt":null,"Config":null,"AuthKey":null}})", ""},
        DecodeCase{"LiteralNull", "null", ""},
        DecodeCase{"SurroundingWhiteSpace", " \n{\"Version\":1}\n", ""}),
    [](const auto& test) { return test.param.name; });

// A file damaged inside its "AuthKey" string fails to parse; the message
// gives where and what kind of damage, never any of the key's text.
TEST(SessionDocument, DamagedKeyNeverShowsInTheError) {
  const std::string key = base64::encode(std::string_view(key256()));
  // Ends inside the open "AuthKey" string, so whatever a case appends is read as part of the key.
  const std::string head = R"({"Version":1,"Data":{"DC":2,"AuthKey":")";
  struct Case {
    const char* name;
    std::string text;
    // Tells the kinds of damage apart, so a case cannot pass on a parse error of some other sort.
    const char* kind;  // part of the expected message
  } cases[] = {
      {"cut before the closing quote", head + key, "missing closing quote"},
      {"cut in the middle", head + key.substr(0, 200), "missing closing quote"},
      {"control byte", head + key.substr(0, 100) + '\x01' + key.substr(100) + "\"}}", "control character"},
      {"line feed", head + key.substr(0, 100) + '\n' + key.substr(100) + "\"}}", "control character"},
      {"bad escape", head + key.substr(0, 100) + "\\x" + key.substr(100) + "\"}}", "forbidden character after backslash"},
      {"bad unicode escape", head + key.substr(0, 100) + "\\u12zz" + key.substr(100) + "\"}}", "\\u"},
      {"lone surrogate", head + key.substr(0, 100) + "\\udc00" + key.substr(100) + "\"}}", "surrogate"},
      {"invalid UTF-8", head + key.substr(0, 100) + "\xff" + key.substr(100) + "\"}}", "ill-formed UTF-8"},
      {"quote inside", head + key.substr(0, 100) + "\"" + key.substr(100) + "\"}}", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_session_document(c.text);
    ASSERT_FALSE(got.ok());
    const std::string msg = got.error().text();
    EXPECT_NE(msg.find("parse error at line "), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.kind), std::string::npos) << msg;
    // Slides a window of six characters over the key, 339 positions for its 344 characters, so
    // even a short excerpt quoted in the message is found. A parser message that shows the last
    // text it read would fail here.
    for (size_t i = 0; i + 6 <= key.size(); ++i)
      ASSERT_EQ(msg.find(key.substr(i, 6)), std::string::npos) << "key text at " << i << " in: " << msg;
  }
}

// Names are compared without regard to case at each level of the document: the top, the data, the
// config and the list entries.
TEST(SessionDocument, KeysMatchRegardlessOfCase) {
  auto got = decode_session_document(
      R"({"version":1,"DATA":{"dc":4,"authKEY":"AAE=","authkeyid":"AgM=","SALT":-7,"addr":"kept",)"
      R"("config":{"thisdc":4,"dcoptions":[{"ID":4,"ipaddress":"h","PORT":1,"flags":1}]}}})");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->version, 1);
  EXPECT_EQ(got->data.DC, 4);
  // "AAE=" stands for the bytes 0 and 1; the explicit length keeps the leading zero from ending
  // the string.
  EXPECT_EQ(got->data.AuthKey, std::string("\x00\x01", 2));
  EXPECT_EQ(got->data.AuthKeyID, std::string("\x02\x03", 2));
  EXPECT_EQ(got->data.Salt, -7);
  EXPECT_EQ(got->data.Addr, "kept");
  EXPECT_EQ(got->data.Config.ThisDC, 4);
  ASSERT_TRUE(got->data.Config.DCOptions.has_value());
  ASSERT_EQ(got->data.Config.DCOptions->size(), 1u);
  EXPECT_EQ((*got->data.Config.DCOptions)[0].IPAddress, "h");
  EXPECT_EQ((*got->data.Config.DCOptions)[0].Flags, 1u);
  // A key that only resembles a field is ignored.
  auto other = decode_session_document(R"({"Version":1,"Data":{"D C":5,"DCs":6,"auth_key":"x"}})");
  ASSERT_TRUE(other.ok()) << other.error().text();
  // Ignoring case is the only leniency: a space, a further letter or an underscore makes it
  // another key, and the field keeps its default.
  EXPECT_EQ(other->data.DC, 0);
  EXPECT_FALSE(other->data.AuthKey.has_value());
}

// Unknown keys at every depth, of every kind of value, change nothing; the
// text inside them is still checked.
TEST(SessionDocument, ManyUnknownKeysAreSkipped) {
  std::string noise;
  for (int i = 0; i < 20000; ++i) noise += "\"k" + std::to_string(i) + "\":[{\"DC\":\"x\"},1,null],";
  const std::string text = "{" + noise + R"("Version":1,)" + noise + R"("Data":{)" + noise +
                           R"("DC":4,"Config":{)" + noise + R"("ThisDC":4,"DCOptions":[{)" + noise +
                           R"("ID":4,"Port":443}]},"AuthKey":"AAE=",)" + noise + R"("dc":5}})";
  auto got = decode_session_document(text);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->version, 1);
  EXPECT_EQ(got->data.DC, 5);  // the later of two spellings of one key
  EXPECT_EQ(got->data.Config.ThisDC, 4);
  ASSERT_TRUE(got->data.Config.DCOptions.has_value());
  ASSERT_EQ(got->data.Config.DCOptions->size(), 1u);
  EXPECT_EQ((*got->data.Config.DCOptions)[0].Port, 443);
  EXPECT_EQ(got->data.AuthKey, std::string("\x00\x01", 2));

  // A known key's wrong value is found among the unknown ones, and damage
  // inside an unknown key's value is still a parse error.
  auto bad = decode_session_document("{" + noise + R"("Version":1,"Data":{)" + noise + R"("DC":"2"}})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "cannot unmarshal string into field Data.DC of type int32");
  auto damaged = decode_session_document(R"({"Version":1,"other":{"a":[1,}]},"Data":{}})");
  ASSERT_FALSE(damaged.ok());
  EXPECT_NE(damaged.error().text().find("parse error"), std::string::npos) << damaged.error().text();
}

// ---- the file ---------------------------------------------------------------------

class SessionFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a literal, since mkdtemp puts the chosen name in place of the Xs.
    char tmpl[] = "/tmp/zof-session-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/session.json";
    // The tests compare file modes, which depend on the process's creation mask, so a known mask
    // is set here and the old one is put back in TearDown.
    old_mask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_mask_);
    std::error_code ec;
    // A test may have failed while the directory was read-only, and then its entries could not be
    // removed. The error_code forms are used so that cleaning up does not throw.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  void write(const std::string& text) {
    // Rewrites an existing file in place, so its mode and owner stay as they were; the tests on
    // modes and owners write first and set them afterwards.
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::string read() {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  mode_t mode() {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    // Keeps the permission bits and the setuid, setgid and sticky bits, and drops the file type.
    // As stat follows links, the mode is that of the target.
    return st.st_mode & 07777;
  }
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    // The order of a directory listing is not specified, so tests that expect more than one name
    // sort the result first.
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }

  std::string dir_, path_;
  mode_t old_mask_ = 0;
};

struct LoadCase {
  std::string name;
  // An empty string is not the same as nullopt: it creates a file of length zero.
  std::optional<std::string> content;  // nullopt: no file
  std::string outcome;                 // "found", "not found", or the error's prefix
};

// The fixture already derives from Test, so the parameter comes from the interface class;
// TestWithParam would bring in Test a second time.
class LoadOutcome : public SessionFileTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadOutcome, Outcome) {
  const auto& c = GetParam();
  if (c.content) write(*c.content);
  SessionFile f(path_);
  auto got = f.load();
  // A load has three outcomes: an error, success with no session, and success with one. The second
  // is how a caller learns that it has to log in.
  if (c.outcome == "found") {
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_TRUE(got->has_value());
  } else if (c.outcome == "not found") {
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_FALSE(got->has_value());
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text().substr(0, c.outcome.size()), c.outcome) << got.error().text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadOutcome,
    ::testing::Values(
        LoadCase{"Missing", std::nullopt, "not found"},
        LoadCase{"Empty", "", "not found"},
        LoadCase{"LiteralNull", "null", "not found"},
        LoadCase{"Version2", R"({"Version":2,"Data":{"DC":2}})", "not found"},
        LoadCase{"Version0", R"({"Version":0})", "not found"},
        LoadCase{"NoVersion", R"({"Data":{"DC":2,"Salt":1}})", "not found"},
        LoadCase{"EmptyObject", "{}", "not found"},
        LoadCase{"Version1WithoutKey", R"({"Version":1,"Data":{"AuthKey":null,"AuthKeyID":null}})", "found"},
        LoadCase{"LowerCaseVersion", R"({"version":1})", "found"},
        LoadCase{"WhiteSpaceOnly", "   \n", "unmarshal: parse error"},
        LoadCase{"NewlineOnly", "\n", "unmarshal: "},
        LoadCase{"Truncated", R"({"Version":1,"Data":{"DC":2,"AuthKey":"AAAA)", "unmarshal: parse error"},
        LoadCase{"WrongType", R"({"Version":1,"Data":{"DC":"2"}})",
                 "unmarshal: cannot unmarshal string into field Data.DC of type int32"},
        LoadCase{"WrongTypeInVersion2", R"({"Version":2,"Data":{"DC":"2"}})", "unmarshal: "}),
    [](const auto& test) { return test.param.name; });

TEST_F(SessionFileTest, UnreadableFileIsAReadError) {
  // A directory can be opened for reading but not read, so the failure comes from the read step.
  // Unlike a file without permissions, this also fails for root.
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);  // a directory where the file should be
  SessionFile f(path_);
  auto got = f.load();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "load: read: Is a directory");
}

TEST_F(SessionFileTest, LoadGivesTheStoredFields) {
  SessionData d = full_data();
  // Too large for a double to hold exactly, as in the round trip above, but this time read from a
  // file.
  d.Salt = (int64_t{1} << 62) + 12345;
  write(encode_session_document(1, d));
  SessionFile f(path_);
  auto got = f.load();
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, d);
}

TEST_F(SessionFileTest, NewFileIsCreated0600WithExactText) {
  SessionFile f(path_);
  SessionData d = full_data();
  ASSERT_FALSE(f.save(d).is_error());
  // The mask of 022 from SetUp takes nothing away from 0600. A file created with a wider mode such
  // as 0666 would show 0644 here.
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(read(), encode_session_document(1, d));
  EXPECT_EQ(read().back(), '}');  // no line feed at the end
  EXPECT_EQ(entries(), std::vector<std::string>{"session.json"});
}

// The mask is applied to 0600 and not bypassed by a chmod: 077 takes nothing from it, while 0277
// also removes the owner's write bit and leaves 0400.
TEST_F(SessionFileTest, NewFileHonoursTheCreationMask) {
  ::umask(077);
  SessionFile f(path_);
  ASSERT_FALSE(f.save(full_data()).is_error());
  EXPECT_EQ(mode(), 0600u);
  ::umask(0277);
  // Removed so that the next save creates a file; an existing one would keep its 0600 whatever the
  // mask.
  fs::remove(path_);
  ASSERT_FALSE(f.save(full_data()).is_error());
  EXPECT_EQ(mode(), 0400u);
}

// Both modes differ from the 0600 of a new file, so a replacement that kept its own mode instead
// of taking over the old one would show.
TEST_F(SessionFileTest, RewriteKeepsTheModeOfTheExistingFile) {
  write("{}");
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  SessionFile f(path_);
  ASSERT_FALSE(f.save(full_data()).is_error());
  EXPECT_EQ(mode(), 0640u);
  ASSERT_EQ(::chmod(path_.c_str(), 0604), 0);
  ASSERT_FALSE(f.save(full_data()).is_error());
  EXPECT_EQ(mode(), 0604u);
}

TEST_F(SessionFileTest, StoreReplacesTheFileWhole) {
  // A reader that opened the old file keeps seeing the old document whole:
  // the new one arrives by rename, never by rewriting the old bytes.
  SessionFile f(path_);
  SessionData first = full_data();
  first.Salt = 1;
  ASSERT_FALSE(f.save(first).is_error());
  std::string link = dir_ + "/old";
  // A hard link keeps the first file reachable after its name has been taken over, in the same way
  // as a reader that has it open. A store that wrote into the old file would change the text seen
  // through the link.
  ASSERT_EQ(::link(path_.c_str(), link.c_str()), 0);
  SessionData second = full_data();
  second.Salt = 2;
  second.AuthKey = std::string(256, 'k');
  ASSERT_FALSE(f.save(second).is_error());
  std::ifstream old(link, std::ios::binary);
  std::stringstream ss;
  ss << old.rdbuf();
  EXPECT_EQ(ss.str(), encode_session_document(1, first));
  EXPECT_EQ(read(), encode_session_document(1, second));
  auto names = entries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"old", "session.json"}));  // no temporary left
}

TEST_F(SessionFileTest, SymbolicLinkStaysALink) {
  std::string real = dir_ + "/real.json";
  { std::ofstream(real) << "{}"; }
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  // The link's text is relative to the directory that holds the link, not to the working directory
  // of the process.
  ASSERT_EQ(::symlink("real.json", path_.c_str()), 0);
  SessionFile f(path_);
  ASSERT_FALSE(f.save(full_data()).is_error());
  struct stat st {};
  // lstat looks at the link itself; stat would report the target and could not tell whether a
  // rename had replaced the link with a plain file.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read(), encode_session_document(1, full_data()));
  auto names = entries();
  std::sort(names.begin(), names.end());
  // Also shows that no temporary file stays behind beside the target.
  EXPECT_EQ(names, (std::vector<std::string>{"real.json", "session.json"}));
}

TEST_F(SessionFileTest, DanglingLinkGetsItsTargetCreated) {
  // Links whose target does not exist yet (a volume mounted later, a file
  // removed to log out): the store creates the target through the link.
  ASSERT_EQ(::mkdir((dir_ + "/vol").c_str(), 0700), 0);
  struct Case {
    const char* name;
    // Relative texts are resolved from the directory of their own link. In the chain, session.json
    // leads to vol/hop, whose "../end.json" is read from vol, so the file appears as end.json in
    // the test directory.
    std::vector<std::pair<std::string, std::string>> links;  // link path (in dir_) -> its text
    std::string target;                                      // in dir_
  } cases[] = {
      {"relative", {{"session.json", "real.json"}}, "real.json"},
      {"into a directory", {{"session.json", "vol/s.json"}}, "vol/s.json"},
      {"absolute", {{"session.json", dir_ + "/vol/abs.json"}}, "vol/abs.json"},
      {"chain", {{"session.json", "vol/hop"}, {"vol/hop", "../end.json"}}, "end.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier row leaves its link at session.json, and symlink does not replace an existing
    // name, so the name is freed first. On the first row there is nothing to remove, which is why
    // the result is not checked.
    for (const auto& [link, to] : c.links) {
      ::unlink((dir_ + "/" + link).c_str());
      ASSERT_EQ(::symlink(to.c_str(), (dir_ + "/" + link).c_str()), 0);
    }
    SessionFile f(path_);
    ASSERT_FALSE(f.save(full_data()).is_error());
    // Each hop must still be a link: a store that followed only the first one would replace
    // vol/hop with a file.
    for (const auto& [link, to] : c.links) {
      struct stat st {};
      ASSERT_EQ(::lstat((dir_ + "/" + link).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
    struct stat st {};
    // lstat again, so the target must be a regular file itself and not one more link.
    ASSERT_EQ(::lstat((dir_ + "/" + c.target).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read(), encode_session_document(1, full_data()));
  }
}

TEST_F(SessionFileTest, ReplacedFileKeepsItsOwnerAndGroup) {
  // Giving a file to another user needs root, so elsewhere the test is skipped rather than passed
  // without checking anything.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a file as another user";
  write("{}");
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  SessionFile f(path_);
  ASSERT_FALSE(f.save(full_data()).is_error());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // A file put in place by rename would belong to root, who runs the store, unless the owner and
  // group are copied from the old one. Otherwise the user who owned the session could no longer
  // read it at mode 0600.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read(), encode_session_document(1, full_data()));
  // A new file is the process's own.
  fs::remove(path_);
  ASSERT_FALSE(f.save(full_data()).is_error());
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// Runs `body` as an unprivileged user: directory modes bind root not at all.
// Gives whether `body` returned true.
bool as_unprivileged(const std::function<bool()>& body) {
  if (::geteuid() != 0) return body();
  // The user is changed in a child process because a root process that drops its user id cannot
  // take it back for the tests that follow.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group. The child must leave through _exit so that it does not run the test program's own
    // exit steps. Only the result gets back to the parent, so a body should return false on
    // failure and not rely on gtest checks.
    bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 && body();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status and counts as false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(SessionFileTest, ReadOnlyDirectoryWithWritableFileIsWrittenInPlace) {
  write(R"({"version":1,"data":{"addr":"a","dc":3}})");
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  // The body will run as this user, who must own the file to write it at mode 0600 and the
  // directory to be held by its owner bits.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  // Without write permission on the directory no temporary can be created and nothing renamed into
  // place, yet the file itself may still be written.
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  // The expected result mixes both sources: the address "a" comes from the file, while the data
  // centre goes from 3 to 2 and the salt to 7 through the update.
  SessionData want;
  want.Addr = "a";
  want.DC = 2;
  want.Salt = 7;
  const std::string path = path_;
  EXPECT_TRUE(as_unprivileged([&] {
    SessionFile f(path);
    // Twice: the second store goes the same way.
    for (int i = 0; i < 2; ++i) {
      if (f.update([](SessionData& d) {
            d.DC = 2;
            d.Salt = 7;
          }).is_error())
        return false;
    }
    return true;
  }));
  ::chmod(dir_.c_str(), 0700);
  EXPECT_EQ(read(), encode_session_document(1, want));
  struct stat after {};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  // A rename would have brought in a new inode, so an equal number shows that the bytes were
  // written into the existing file.
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, rewritten
  EXPECT_EQ(entries(), std::vector<std::string>{"session.json"});
}

TEST_F(SessionFileTest, FirstStoreRemovesTemporariesOfKilledRuns) {
  // A leftover is named after the session file, followed by ".tmp-" and exactly eight lower case
  // letters or digits.
  const std::vector<std::string> leftovers = {"session.json.tmp-abc12345", "session.json.tmp-00000000",
                                              "session.json.tmp-zzzzzzzz"};
  // Each name misses the pattern in one way: upper case letters, seven characters, nine
  // characters, a dash among the eight, another file's name, another suffix, or no file name in
  // front. A looser match would delete files that belong to others.
  const std::vector<std::string> others = {"session.json.tmp-ABC12345", "session.json.tmp-abc1234",
                                           "session.json.tmp-abc123456", "session.json.tmp-abc-2345",
                                           "other.json.tmp-abc12345", "session.json.bak", "tmp-abc12345"};
  for (const auto& n : leftovers) std::ofstream(dir_ + "/" + n) << "key";
  for (const auto& n : others) std::ofstream(dir_ + "/" + n) << "keep";
  ASSERT_EQ(::mkdir((dir_ + "/session.json.tmp-dir12345").c_str(), 0700), 0);  // not a file: left alone
  SessionFile f(path_);
  ASSERT_FALSE(f.save(full_data()).is_error());
  auto names = entries();
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = others;
  want.push_back("session.json");
  want.push_back("session.json.tmp-dir12345");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  // Later stores leave others' files alone too, and add none of their own.
  std::ofstream(dir_ + "/session.json.tmp-later123") << "x";
  ASSERT_FALSE(f.save(full_data()).is_error());
  EXPECT_TRUE(fs::exists(dir_ + "/session.json.tmp-later123"));
}

TEST_F(SessionFileTest, FailedStoreLeavesNothingAndReportsAnError) {
  SessionFile f(dir_ + "/missing-dir/session.json");
  Error err = f.save(full_data());
  ASSERT_TRUE(err.is_error());
  // The missing directory is not created; the system's error is passed on behind "store: ".
  EXPECT_EQ(err.text(), "store: No such file or directory");
}

TEST_F(SessionFileTest, UpdateKeepsAddrAndOverwritesAnotherVersion) {
  SessionFile f(path_);
  SessionData d = full_data();
  d.Addr = "149.154.167.50:443";
  write(encode_session_document(1, d));
  // An update loads the file, lets the function change the data and stores the result, so fields
  // that the function leaves alone, such as the address, keep their stored values.
  ASSERT_FALSE(f.update([](SessionData& s) {
                 s.Salt = 99;
                 s.DC = 4;
               }).is_error());
  auto got = decode_session_document(read());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->data.Addr, "149.154.167.50:443");
  EXPECT_EQ(got->data.Salt, 99);
  EXPECT_EQ(got->data.DC, 4);

  // A file of another version counts as missing: written from scratch.
  write(R"({"Version":2,"Data":{"Addr":"old","DC":5}})");
  ASSERT_FALSE(f.update([](SessionData& s) { s.DC = 2; }).is_error());
  got = decode_session_document(read());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->version, 1);
  // Nothing is carried over from the version 2 file: its address "old" is gone, not merged into
  // the new document.
  EXPECT_EQ(got->data.Addr, "");
  EXPECT_EQ(got->data.DC, 2);
}

TEST_F(SessionFileTest, LowerCaseKeysAreRewrittenWithExactNames) {
  write(R"({"version":1,"data":{"addr":"a","dc":3,"salt":5}})");
  SessionFile f(path_);
  // The function changes nothing, but the file is still written, and the writer knows only the
  // exact spelling of the keys.
  ASSERT_FALSE(f.update([](SessionData&) {}).is_error());
  SessionData want;
  want.Addr = "a";
  want.DC = 3;
  want.Salt = 5;
  EXPECT_EQ(read(), encode_session_document(1, want));
}

TEST_F(SessionFileTest, UpdateOfABadFileFailsAndWritesNothing) {
  const std::string bad = R"({"Version":1,"Data":{"DC":"x"}})";
  write(bad);
  SessionFile f(path_);
  Error err = f.update([](SessionData& s) { s.DC = 2; });
  ASSERT_TRUE(err.is_error());
  // The 18 characters are "load: ", "unmarshal: " and the first letter of the decoder's own
  // message, enough to show that the failure came from decoding.
  EXPECT_EQ(err.text().substr(0, 18), "load: unmarshal: c");
  // The load error ends the update before the store, so the damaged file keeps its bytes. Writing
  // defaults over it would lose a key that might still be recovered by hand.
  EXPECT_EQ(read(), bad);
}

}  // namespace
}  // namespace zof::session
