// The schema reader: builds the combinator table from the .tl texts.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "base/log.h"
#include "tl/internal.h"
#include "tl/schema_text.h"

namespace zof::tl {

namespace {

// Turns TL schema text into a lookup table of constructors and functions. The text is cut into
// declarations, each is parsed into a Combinator whose field types are interned as shared
// TypeRefs, and the finished set is numbered, sorted by name, hashed by id and compiled into
// plans. Type names stay unresolved until both texts are read, because a declaration may use a
// type defined further on. The reading maps are emptied at the end; after that, only type
// expressions met for the first time add entries, under a mutex.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The tokens are views into `s`, so they live no longer than its text.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    // Trailing blanks leave j == i and give no token. Tokens are therefore never empty, and
    // parse_line calls front() and back() on them unchecked.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// "messages.Messages" -> true; "future_salt", "messages.messagesSlice" -> false.
bool names_boxed_type(std::string_view name) {
  // Only the part after the last dot decides, so a lowercase namespace does not hide an uppercase
  // type name. A name ending in a dot has no such part and gives false.
  auto dot = name.rfind('.');
  std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  return !last.empty() && last[0] >= 'A' && last[0] <= 'Z';
}

struct Line {
  std::string_view text;
  int number;
};

}  // namespace

// Linear search giving the first match, or -1. While parse_line is still adding fields it sees
// only the earlier ones, which is how a flag condition is held to a word that comes before it.
int Combinator::field_index(std::string_view field_name) const {
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == field_name) return static_cast<int>(i);
  return -1;
}

// ---- type expressions --------------------------------------------------------

static Result<std::unique_ptr<TypeRef>> parse_type(std::string_view text,
                                                   const std::vector<std::string>& generics) {
  using K = TypeRef::Kind;
  auto t = std::make_unique<TypeRef>();
  // The text keeps a leading '%', which resolve() looks at later; `s` below goes on without it.
  t->text = std::string(text);
  if (text.empty()) return Error::msg("empty type");
  bool bare = false;
  std::string_view s = text;
  if (s[0] == '%') {
    bare = true;
    s.remove_prefix(1);
  }
  struct Prim { std::string_view name; K kind; uint32_t size; };
  static constexpr Prim prims[] = {
      {"int", K::Int, 4},       {"long", K::Long, 8},         {"double", K::Double, 8},
      {"int128", K::Int128, 16}, {"int256", K::Int256, 32},   {"string", K::String, 4},
      {"bytes", K::Bytes, 4},   {"true", K::True, 0},         {"#", K::Flags, 4},
      {"Bool", K::Bool, 4},     {"Object", K::Any, 4},
  };
  // Compared after '%' is stripped, so "%int" is the same as "int". The sizes are lower bounds: a
  // string takes at least 4 bytes because TL pads it to a multiple of four, and "true" takes none.
  for (const auto& p : prims) {
    if (s == p.name) {
      t->kind = p.kind;
      t->min_size = p.size;
      return t;
    }
  }
  // A lone "!" does not count as a generic; it falls through to the character check below and is
  // refused.
  if (s.size() > 1 && s[0] == '!') {
    t->kind = K::Any;
    return t;
  }
  if (std::find(generics.begin(), generics.end(), s) != generics.end()) {
    t->kind = K::Any;
    return t;
  }
  // The first '<' and the final '>' delimit the element, so nesting stays intact:
  // "Vector<Vector<int>>" has 19 characters and lt = 6, which leaves the 11 characters
  // "Vector<int>".
  auto lt = s.find('<');
  if (lt != std::string_view::npos) {
    if (s.back() != '>') return Error::msg("bad type expression " + t->text);
    auto head = s.substr(0, lt);
    if (head == "Vector")
      t->kind = bare ? K::BareVector : K::Vector;
    else if (head == "vector")
      t->kind = K::BareVector;
    else
      return Error::msg("unknown generic type " + t->text);
    // For vectors `name` carries the element's text only until the caller looks it up and sets
    // `elem`; parse_type itself does not recurse.
    t->name = std::string(s.substr(lt + 1, s.size() - lt - 2));  // element text
    if (t->name.empty()) return Error::msg("bad type expression " + t->text);
    return t;
  }
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'))
      return Error::msg("bad type expression " + t->text);
  t->name = std::string(s);
  if (bare || !names_boxed_type(s)) {
    t->kind = K::Bare;
    // A constructor may have no fields at all, so a bare value can take zero bytes, while a boxed
    // one has at least its 4-byte id.
    t->min_size = 0;
  } else {
    t->kind = K::Boxed;
  }
  return t;
}

// Needs the names sorted and, while building, type_numbers and ctors_of_type filled. A name that
// matches nothing is no error here: type_index stays UINT32_MAX or `bare` stays nullptr.
void Schema::Impl::resolve(TypeRef& t) const {
  if (t.kind == TypeRef::Kind::Boxed) {
    t.type_index = type_number(t.name);
    return;
  }
  if (t.kind != TypeRef::Kind::Bare) return;
  t.bare = nullptr;
  if (t.text[0] == '%' || names_boxed_type(t.name)) {
    // %Type: the single constructor of that type.
    t.bare = single_constructor(t.name);
  } else {
    const Combinator* c = find_name(t.name);
    // Functions share the name table with constructors but cannot serve as a bare type.
    if (c && !c->is_function) t.bare = c;
  }
}

// Must run before find_name(), which searches this copy by bisection. parse_text leaves one live
// combinator per name, so the order has no ties.
void Schema::Impl::build_names() {
  names = all;
  std::sort(names.begin(), names.end(), [](const Combinator* a, const Combinator* b) { return a->name < b->name; });
}

const Combinator* Schema::Impl::find_name(std::string_view name) const {
  auto it = std::lower_bound(names.begin(), names.end(), name,
                             [](const Combinator* c, std::string_view n) { return c->name < n; });
  return it != names.end() && (*it)->name == name ? *it : nullptr;
}

// While reading, both use the reading tables; afterwards they scan the
// table: they then serve only the few type expressions first met after the
// table was built (each parsed once), never the hot path.
uint32_t Schema::Impl::type_number(std::string_view type) const {
  // An empty map is the sign that the table is finished, so the maps must be filled before the
  // first resolve() and emptied only after the last one that needs them.
  if (!type_numbers.empty()) {
    auto it = type_numbers.find(type);
    return it == type_numbers.end() ? UINT32_MAX : it->second;
  }
  // The scan covers `store`, the same set that was numbered, so it gives the number the map would
  // have given.
  for (const auto& c : store)
    if (c->result_type == type) return c->type_index;
  return UINT32_MAX;
}

const Combinator* Schema::Impl::single_constructor(std::string_view type) const {
  if (!ctors_of_type.empty()) {
    auto it = ctors_of_type.find(type);
    return it != ctors_of_type.end() && it->second.size() == 1 ? it->second[0] : nullptr;
  }
  const Combinator* found = nullptr;
  for (const Combinator* c : all) {
    if (c->is_function || c->result_type != type) continue;
    // A second constructor makes the type ambiguous, the same rule as size() == 1 above.
    if (found) return nullptr;
    found = c;
  }
  return found;
}

Result<const TypeRef*> Schema::Impl::intern(std::string_view text) {
  if (auto it = types.find(text); it != types.end()) return it->second.get();
  auto parsed = parse_type(text, {});
  if (!parsed) return parsed.error();
  std::unique_ptr<TypeRef> t = std::move(*parsed);
  if (t->kind == TypeRef::Kind::Vector || t->kind == TypeRef::Kind::BareVector) {
    // The element is interned first, so it has its own entry, gets resolved like any other type
    // and has a smaller uid than its vector.
    auto elem = intern(t->name);
    if (!elem) return elem.error();
    t->elem = *elem;
  }
  // Uids are dense from 0 because entries are only added: the first type gets 0, the next 1.
  t->uid = static_cast<uint32_t>(types.size());
  const TypeRef* p = t.get();
  // The key is a view of the text inside the heap-allocated TypeRef, so it stays valid when the
  // map rehashes, as do the pointers handed out.
  types.emplace(p->text, std::move(t));  // the key is the expression's own text
  return p;
}

Result<const TypeRef*> Schema::Impl::type(std::string_view text) const {
  if (text.empty()) text = "Object";
  // Read without the lock, which is sound because `types` gets no new entries once the table is
  // built.
  if (auto it = types.find(text); it != types.end()) return it->second.get();
  // Held through parsing and insertion, so two threads asking for the same new text get one
  // TypeRef. The mutex is not recursive, so nothing below may call type() again.
  std::lock_guard lock(extra_mu);
  if (auto it = extra_types.find(text); it != extra_types.end()) return it->second.get();
  auto parsed = parse_type(text, {});
  if (!parsed) return parsed.error();
  std::unique_ptr<TypeRef> t = std::move(*parsed);
  if (t->kind == TypeRef::Kind::Vector || t->kind == TypeRef::Kind::BareVector) {
    // Element types are looked up without the lock held twice: parse inline.
    std::string elem_text = t->name;
    const TypeRef* elem = nullptr;
    if (auto it = types.find(elem_text); it != types.end()) {
      // An element from `types` or `extra_types` is already resolved and can be shared as it is.
      elem = it->second.get();
    } else if (auto it2 = extra_types.find(elem_text); it2 != extra_types.end()) {
      elem = it2->second.get();
    } else {
      auto pe = parse_type(elem_text, {});
      if (!pe) return pe.error();
      if ((*pe)->kind == TypeRef::Kind::Vector || (*pe)->kind == TypeRef::Kind::BareVector)
        return Error::msg("nested vector type " + std::string(text) + " is not used by the schema");
      // There is no later pass over extra types, so each is resolved before it is stored.
      resolve(**pe);
      (*pe)->uid = UINT32_MAX;
      elem = pe->get();
      // The element gets an entry of its own, which owns it; the vector keeps only a plain
      // pointer.
      extra_types.emplace(elem->text, std::move(*pe));
    }
    t->elem = elem;
  }
  resolve(*t);
  t->uid = UINT32_MAX;  // never matches a skip set built from the interned types
  const TypeRef* p = t.get();
  extra_types.emplace(p->text, std::move(t));
  return p;
}

void Schema::Impl::build_id_slots() {
  size_t cap = 16;
  // Keeps cap == 1 << (32 - id_shift), so the top bits of the hash are a valid index: 16 slots go
  // with a shift of 28.
  id_shift = 28;
  // With 9 ids, 48 < 45 is false and 16 slots do; with 10, 48 < 50 doubles the table to 32. The
  // free slots also end find_slot()'s loop when an id is unknown.
  while (cap * 3 < by_id.size() * 5) {  // at most 60% full: short probes
    cap *= 2;
    --id_shift;
  }
  id_slots.assign(cap, Slot{0, kNoPlan, nullptr});
  for (const auto& [id, c] : by_id) {
    // Has to be the same hash and probe step as in find_slot(), or stored ids would not be found.
    // The product wraps at 32 bits on purpose.
    size_t i = (id * 0x9e3779b1u) >> id_shift;
    while (id_slots[i].c) i = (i + 1) & (cap - 1);
    id_slots[i] = Slot{id, kNoPlan, c};
  }
}

// ---- the reader --------------------------------------------------------------

static Result<std::unique_ptr<Combinator>> parse_line(std::string_view decl, bool is_function,
                                                      Schema::Impl& impl, bool* skipped) {
  *skipped = false;
  // Expects the declaration without its ';'. Names and types of fields become views into `decl`,
  // so its text must outlive the table.
  auto toks = split_ws(decl);
  auto eq = std::find(toks.begin(), toks.end(), std::string_view("="));
  if (toks.empty() || eq == toks.end() || eq + 1 == toks.end())
    return Error::msg("no result type");
  auto head = toks[0];
  auto hash = head.find('#');
  if (hash == std::string_view::npos) {  // no explicit id
    *skipped = true;
    return std::unique_ptr<Combinator>();
  }
  auto c = std::make_unique<Combinator>();
  c->name = std::string(head.substr(0, hash));
  auto hex = head.substr(hash + 1);
  uint32_t id = 0;
  auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), id, 16);
  // The whole rest of the token must be 1 to 8 hex digits, so the id fits in 32 bits and trailing
  // characters are refused.
  if (ec != std::errc() || ptr != hex.data() + hex.size() || hex.empty() || hex.size() > 8)
    return Error::msg("bad constructor id in " + std::string(head));
  c->id = id;
  c->is_function = is_function;
  std::string result;
  for (auto it = eq + 1; it != toks.end(); ++it) {
    if (!result.empty()) result += ' ';
    result += *it;
  }
  // Tokens are joined by single spaces, so the spacing in the text does not make two types out of
  // one.
  c->result_type = std::move(result);
  if (c->name == "vector") {  // the built-in generic vector: fields are not ordinary
    *skipped = false;
    return c;
  }

  size_t nfields = 0;
  // Counts every token that is not a {generic}, so the field vector is allocated once.
  for (auto it = toks.begin() + 1; it != eq; ++it) nfields += it->front() != '{';
  c->fields.reserve(nfields);
  std::vector<std::string> generics;
  for (auto it = toks.begin() + 1; it != eq; ++it) {
    std::string_view tok = *it;
    if (tok.front() == '{') {
      if (tok.back() != '}' || tok.find(':') == std::string_view::npos)
        return Error::msg("bad generic parameter " + std::string(tok));
      // "{X:Type}" has its colon at 2, so substr(1, 1) gives "X".
      generics.emplace_back(tok.substr(1, tok.find(':') - 1));
      continue;
    }
    auto colon = tok.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == tok.size())
      return Error::msg("bad field " + std::string(tok));
    Field f;
    f.name = tok.substr(0, colon);
    std::string_view type = tok.substr(colon + 1);
    // "flags.3?Vector<int>" splits into the word "flags", bit 3 and the type "Vector<int>".
    auto q = type.find('?');
    if (q != std::string_view::npos) {
      auto cond = type.substr(0, q);
      auto dot = cond.find('.');
      if (dot == std::string_view::npos) return Error::msg("bad flag condition " + std::string(tok));
      auto word = cond.substr(0, dot);
      auto bit_text = cond.substr(dot + 1);
      int bit = -1;
      auto [p2, ec2] = std::from_chars(bit_text.data(), bit_text.data() + bit_text.size(), bit);
      if (ec2 != std::errc() || p2 != bit_text.data() + bit_text.size() || bit < 0 || bit > 31)
        return Error::msg("bad flag bit " + std::string(tok));
      // The word must be an earlier "#" field, since a reader going through the bytes in order has
      // to know it before it meets the optional value.
      int word_index = c->field_index(word);
      if (word_index < 0 || c->fields[word_index].type_text != "#")
        return Error::msg("flag condition names no earlier # field: " + std::string(tok));
      f.flag_field = word_index;
      f.flag_bit = bit;
      type = type.substr(q + 1);
    }
    // Keeps the type as written, while `lookup` may replace it by Object for interning.
    f.type_text = type;
    // Generic parameters read as "any boxed object".
    std::string_view lookup = type;
    if (!type.empty() && type[0] == '!') lookup = "Object";
    for (const auto& g : generics)
      if (type == g) lookup = "Object";
    auto t = impl.intern(lookup);
    if (!t) return t.error().wrap("field " + std::string(f.name));
    // Such a value has no bytes and exists only as a flag bit; without a condition there would be
    // nothing to read.
    if ((*t)->kind == TypeRef::Kind::True && f.flag_field < 0)
      return Error::msg("field " + std::string(f.name) + " of type true without a flag condition");
    f.type = *t;  // owned by impl.types
    c->fields.push_back(std::move(f));
  }
  return c;
}

// Can run several times on one Impl, and later declarations then take precedence over earlier
// ones. Each text starts in the types section.
static Error parse_text(std::string_view text, std::string_view file, Schema::Impl& impl) {
  bool is_function = false;
  int line_no = 0;
  size_t pos = 0;
  std::string pending;  // a declaration may span lines until its ';'
  int pending_line = 0;
  size_t pending_lines = 0;
  std::string_view first_line;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    // At the last line without a newline this passes text.size() and ends the loop.
    pos = nl + 1;
    ++line_no;
    if (auto cm = line.find("//"); cm != std::string_view::npos) line = line.substr(0, cm);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    if (line.empty()) continue;
    if (pending.empty()) {
      // Section markers count only between declarations; inside an unfinished one they would be
      // joined to it as text.
      if (line == "---functions---") { is_function = true; continue; }
      if (line == "---types---") { is_function = false; continue; }
      pending_line = line_no;
      pending_lines = 0;
      first_line = line;
    } else {
      pending += ' ';
    }
    pending += line;
    ++pending_lines;
    if (pending.back() != ';') continue;
    // Fields point into the declaration: a one-line one is read where it
    // lies in the text, a longer one from its joined copy.
    std::string_view decl = first_line;
    // A deque does not move its elements when it grows, so views into earlier joined declarations
    // stay valid.
    if (pending_lines > 1) decl = impl.joined.emplace_back(std::move(pending));
    decl.remove_suffix(1);
    // Also brings the string back to a known empty state after the move above; the next line
    // relies on pending.empty().
    pending.clear();
    bool skipped = false;
    auto c = parse_line(decl, is_function, impl, &skipped);
    if (!c)
      return c.error().wrap(std::string(file) + ":" + std::to_string(pending_line));
    if (skipped) continue;
    std::unique_ptr<Combinator> comb = std::move(*c);
    if (comb->name == "vector") {
      // The vector constructor is kept only as an id and does not appear in `all` or in lookups.
      impl.vector_id = comb->id;
      continue;
    }
    // An id met twice: the later definition replaces the earlier one (the
    // api file lists a few "...Prefix" helper functions that share the ids
    // of the real invokeWith* functions defined after them). The same name
    // and id again (a constructor in both files) keeps the first.
    if (auto it = impl.by_id.find(comb->id); it != impl.by_id.end()) {
      const Combinator* old = it->second;
      if (old->name == comb->name) continue;
      // The replaced combinator leaves `all` and by_name but stays in `store`, so pointers and
      // views into it remain valid. Its by_id entry is overwritten below.
      impl.all.erase(std::find(impl.all.begin(), impl.all.end(), old));
      impl.by_name.erase(old->name);
    }
    // The same name with a new id also replaces the older definition. Together the two checks keep
    // `all`, by_id and by_name holding exactly the same combinators.
    if (auto it = impl.by_name.find(comb->name); it != impl.by_name.end()) {
      const Combinator* old = it->second;
      impl.all.erase(std::find(impl.all.begin(), impl.all.end(), old));
      impl.by_id.erase(old->id);
    }
    const Combinator* p = comb.get();
    impl.store.push_back(std::move(comb));
    impl.all.push_back(p);
    impl.by_id[p->id] = p;
    impl.by_name[p->name] = p;
  }
  // Reported with the line where the unfinished declaration began, not the end of the file.
  if (!pending.empty())
    return Error::msg(std::string(file) + ":" + std::to_string(pending_line) +
                      ": declaration without ';'");
  return Error();
}

// Builds the table from texts that outlive it (the fields point into them).
// `generated`: they are the embedded texts, which the generated skips were
// written from.
static Result<std::shared_ptr<Schema>> parse_stable(std::shared_ptr<Schema::Impl> impl, bool generated, std::string_view api_tl,
                                                    std::string_view mtproto_tl) {
  if (auto e = parse_text(api_tl, "api.tl", *impl); e.is_error()) return e;
  if (auto e = parse_text(mtproto_tl, "mtproto.tl", *impl); e.is_error()) return e;
  for (const Combinator* c : impl->all)
    if (!c->is_function) impl->ctors_of_type[c->result_type].push_back(c);
  for (auto& c : impl->store) {
    auto [it, added] = impl->type_numbers.try_emplace(
        c->result_type, static_cast<uint32_t>(impl->type_numbers.size()));
    c->type_index = it->second;
  }
  impl->build_names();
  for (auto& [text, t] : impl->types) impl->resolve(*t);

  // Every later lookup goes through id_slots, names and the scans.
  // (Moved-from temporaries: assigning {} would keep the bucket arrays.)
  impl->build_id_slots();
  if (auto e = impl->build_plans(); e.is_error()) return e;
  if (generated) impl->attach_generated();
  impl->by_id = decltype(impl->by_id)();
  impl->by_name = decltype(impl->by_name)();
  impl->ctors_of_type = decltype(impl->ctors_of_type)();
  impl->type_numbers = decltype(impl->type_numbers)();
  impl->store.shrink_to_fit();
  impl->all.shrink_to_fit();

  if (impl->vector_id == 0) return Error::msg("schema defines no vector constructor id");
  auto bool_id = [&](std::string_view name, uint32_t* out) -> Error {
    const Combinator* c = impl->find_name(name);
    if (!c || c->result_type != "Bool") return Error::msg("schema defines no " + std::string(name));
    *out = c->id;
    return Error();
  };
  if (auto e = bool_id("boolTrue", &impl->bool_true_id); e.is_error()) return e;
  if (auto e = bool_id("boolFalse", &impl->bool_false_id); e.is_error()) return e;

  return SchemaAccess::make(std::move(impl));
}

Result<std::shared_ptr<Schema>> Schema::parse(std::string_view api_tl, std::string_view mtproto_tl) {
  auto impl = std::make_shared<Impl>();
  impl->api_text = std::string(api_tl);
  impl->mtproto_text = std::string(mtproto_tl);
  std::string_view api = impl->api_text, mtproto = impl->mtproto_text;
  return parse_stable(std::move(impl), false, api, mtproto);
}

const Schema& Schema::get() {
  static const std::shared_ptr<Schema> schema = [] {
    // The embedded texts are static: the table points into them as they are.
    // The generated skips were written from these same texts.
    auto r = parse_stable(std::make_shared<Impl>(), true, embedded_api_tl(), embedded_mtproto_tl());
    if (!r) fatal("embedded TL schema: " + r.error().text());
    return std::move(*r);
  }();
  return *schema;
}

const Combinator* Schema::by_id(uint32_t id) const { return impl_->find_id(id); }

// Finds functions as well as constructors; nullptr when the name is unknown.
const Combinator* Schema::by_name(std::string_view name) const { return impl_->find_name(name); }

// Counts live combinators only, without replaced ones, the vector constructor or declarations
// lacking an explicit id.
size_t Schema::size() const { return impl_->all.size(); }
const std::vector<const Combinator*>& Schema::all() const { return impl_->all; }

}  // namespace zof::tl
