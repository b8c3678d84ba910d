// The combinator table read from the embedded schema files.
#include <gtest/gtest.h>

#include <algorithm>

#include "tl/internal.h"
#include "tl/schema_text.h"
#include "tl/tl.h"

namespace zof::tl {
namespace {

TEST(TlSchema, EmbeddedTextsAreTheSchemaFiles) {
  EXPECT_NE(embedded_api_tl().find("messages.search#29ee847a "), std::string_view::npos);
  EXPECT_NE(embedded_mtproto_tl().find("req_pq_multi#be7e8ef1 "), std::string_view::npos);
  EXPECT_EQ(embedded_api_tl().substr(0, 13), "int ? = Int;\n");
}

TEST(TlSchema, TableHoldsBothFiles) {
  const Schema& s = Schema::get();
  EXPECT_GT(s.size(), 2000u);
  EXPECT_EQ(s.size(), s.all().size());

  struct Known { const char* name; uint32_t id; const char* result; bool function; size_t fields; };
  const Known known[] = {
      {"inputPeerChannel", 0x27bcbbfc, "InputPeer", false, 2},
      {"messages.search", 0x29ee847a, "messages.Messages", true, 16},
      {"help.getConfig", 0xc4f9186b, "Config", true, 0},
      {"boolTrue", 0x997275b5, "Bool", false, 0},
      {"invokeWithLayer", 0xda9b0d0d, "X", true, 2},
      {"resPQ", 0x05162463, "ResPQ", false, 4},
      {"req_DH_params", 0xd712e4be, "Server_DH_Params", true, 6},
      {"rpc_result", 0xf35c6d01, "RpcResult", false, 2},
      {"gzip_packed", 0x3072cfa1, "Object", false, 1},
      {"msg_container", 0x73f1f8dc, "MessageContainer", false, 1},
  };
  for (const auto& k : known) {
    SCOPED_TRACE(k.name);
    const Combinator* c = s.by_name(k.name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(s.by_id(k.id), c);
    EXPECT_EQ(c->id, k.id);
    EXPECT_EQ(c->result_type, k.result);
    EXPECT_EQ(c->is_function, k.function);
    EXPECT_EQ(c->fields.size(), k.fields);
  }
}

TEST(TlSchema, LinesWithoutIdsAreLeftOut) {
  const Schema& s = Schema::get();
  for (const char* name : {"int", "bytes", "vector", "message", "int128", "test.useConfigSimple"}) {
    const Combinator* c = s.by_name(name);
    // "message" exists, but as the api's message#eabcdd4d, not mtproto's id-less one.
    if (std::string_view(name) == "message") {
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->id, 0xeabcdd4du);
      continue;
    }
    EXPECT_EQ(c, nullptr) << name;
  }
  EXPECT_EQ(s.by_id(0x1cb5c415), nullptr);  // vector is built in, not a table entry
}

TEST(TlSchema, SharedIdsKeepTheRealFunction) {
  // api.tl lists "...Prefix" helpers with the ids of the invokeWith* functions.
  const Schema& s = Schema::get();
  EXPECT_EQ(s.by_name("invokeWithBusinessConnectionPrefix"), nullptr);
  const Combinator* c = s.by_id(0xdd289f8e);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, "invokeWithBusinessConnection");
  EXPECT_EQ(c->fields.size(), 2u);
  for (const Combinator* a : s.all()) EXPECT_EQ(s.by_id(a->id), a) << a->name;
}

TEST(TlSchema, FieldsCarryTypesAndFlagConditions) {
  const Combinator* m = Schema::get().by_name("message");
  ASSERT_NE(m, nullptr);
  struct Case { const char* field; const char* type; const char* word; int bit; };
  const Case cases[] = {
      {"flags", "#", nullptr, -1},
      {"out", "true", "flags", 1},
      {"flags2", "#", nullptr, -1},
      {"offline", "true", "flags2", 1},
      {"id", "int", nullptr, -1},
      {"media", "MessageMedia", "flags", 9},
      {"entities", "Vector<MessageEntity>", "flags", 7},
      {"via_business_bot_id", "long", "flags2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    int i = m->field_index(c.field);
    ASSERT_GE(i, 0);
    const Field& f = m->fields[i];
    EXPECT_EQ(f.type_text, c.type);
    ASSERT_NE(f.type, nullptr);
    if (c.word) {
      ASSERT_GE(f.flag_field, 0);
      EXPECT_EQ(m->fields[f.flag_field].name, c.word);
      EXPECT_EQ(f.flag_bit, c.bit);
    } else {
      EXPECT_EQ(f.flag_field, -1);
    }
  }
  EXPECT_EQ(m->field_index("no_such_field"), -1);

  const Combinator* init = Schema::get().by_name("initConnection");
  EXPECT_EQ(init->fields[init->field_index("query")].type_text, "!X");
  EXPECT_EQ(init->fields[init->field_index("query")].type->kind, TypeRef::Kind::Any);
}

TEST(TlSchema, EveryFieldTypeResolves) {
  // Bare types name one constructor; the only exception is mtproto's
  // vector<%Message>, whose element is the id-less container item.
  std::vector<std::string> unresolved;
  for (const Combinator* c : Schema::get().all())
    for (const Field& f : c->fields) {
      const TypeRef* t = f.type;
      if (t->elem) t = t->elem;
      if (t->kind == TypeRef::Kind::Bare && !t->bare) unresolved.push_back(c->name + "." + std::string(f.name));
      if (t->kind == TypeRef::Kind::Boxed && Schema::get().all().end() ==
          std::find_if(Schema::get().all().begin(), Schema::get().all().end(),
                       [&](const Combinator* k) { return !k->is_function && k->result_type == t->name; }))
        unresolved.push_back(c->name + "." + std::string(f.name) + " (no constructor of " + t->name + ")");
    }
  EXPECT_EQ(unresolved, (std::vector<std::string>{"msg_container.messages"}));
}

TEST(TlSchema, ParseErrorsNameTheLine) {
  struct Case { const char* api; const char* error; };
  const Case cases[] = {
      {"a#1 x:flags.0?int = A;\n", "api.tl:1: flag condition names no earlier # field"},
      {"\n\na#zz = A;\n", "api.tl:3: bad constructor id"},
      {"a#1 x:Vector<int = A;\n", "api.tl:1: field x: bad type expression"},
      {"a#1 x = A;\n", "api.tl:1: bad field x"},
      {"a#1 flags:# x:flags.40?int = A;\n", "bad flag bit"},
      {"a#1 x:int = A\n", "declaration without ';'"},
  };
  const char* mtproto = "vector#1cb5c415 {t:Type} # [ t ] = Vector t;\n"
                        "boolTrue#997275b5 = Bool;\nboolFalse#bc799737 = Bool;\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    auto r = Schema::parse(c.api, mtproto);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
  auto ok = Schema::parse("a#1 flags:# x:flags.3?int y:flags2.0?true = A;\n", mtproto);
  EXPECT_FALSE(ok.ok());  // flags2 was never declared
  auto good = Schema::parse(
      "int ? = Int;\na#1 flags:# x:flags.3?int = A;\n---functions---\nf#2 {X:Type} q:!X = X;\n", mtproto);
  ASSERT_TRUE(good.ok()) << good.error().text();
  EXPECT_EQ((*good)->size(), 4u);  // a, f, boolTrue, boolFalse
  EXPECT_TRUE((*good)->by_name("f")->is_function);
  EXPECT_FALSE((*good)->by_name("a")->is_function);
  EXPECT_EQ((*good)->by_name("a")->fields[1].flag_bit, 3);
}

// The table points into the texts it was read from; texts handed to parse()
// may be gone right after, and a declaration over several lines reads like
// one on a single line.
TEST(TlSchema, TableOutlivesTheTextsItWasReadFrom) {
  std::shared_ptr<Schema> schema;
  {
    std::string api = "one#1 flags:# first_field_name:flags.2?string = One;\n"
                      "two#2 flags:#   // a comment inside\n"
                      "  long_field_name_over_lines:flags.0?Vector<long>\n"
                      "  other:int = Two;\n";
    std::string mtproto = "vector#1cb5c415 {t:Type} # [ t ] = Vector t;\n"
                          "boolTrue#997275b5 = Bool;\nboolFalse#bc799737 = Bool;\n";
    auto r = Schema::parse(api, mtproto);
    ASSERT_TRUE(r.ok()) << r.error().text();
    schema = *r;
    std::fill(api.begin(), api.end(), '#');
    std::fill(mtproto.begin(), mtproto.end(), '#');
  }
  const Combinator* one = schema->by_id(1);
  const Combinator* two = schema->by_name("two");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  ASSERT_EQ(one->fields.size(), 2u);
  EXPECT_EQ(one->fields[1].name, "first_field_name");
  EXPECT_EQ(one->fields[1].type_text, "string");
  ASSERT_EQ(two->fields.size(), 3u);
  EXPECT_EQ(two->fields[1].name, "long_field_name_over_lines");
  EXPECT_EQ(two->fields[1].type_text, "Vector<long>");
  EXPECT_EQ(two->fields[1].flag_bit, 0);
  EXPECT_EQ(two->fields[2].name, "other");
  EXPECT_EQ(two->field_index("other"), 2);
  EXPECT_EQ(schema->by_id(2), two);
  EXPECT_EQ(schema->by_id(3), nullptr);
}

}  // namespace
}  // namespace zof::tl
