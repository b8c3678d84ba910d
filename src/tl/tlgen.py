#!/usr/bin/env python3
"""Writes the C++ that the TL layer compiles from the schema files.

One parser reads schema/mtproto.tl and schema/api.tl; from what it finds this
writes, into OUT/tl/:

  ids.h        every constructor and function id as a constant
               (zof::tl::id::messages_search); dots become underscores,
               "true" becomes "true_";
  views.h      typed views of the objects the service reads ([views] of
               the config);
  requests.h   typed encoders of the calls the service makes and of the
               objects they carry ([requests]);
  picks.h      the fields the search reads of each constructor it reads in
               place ([picks]);
  readers.h    typed in-place readers of the answers the search reads
               ([readers]), handing on the objects of picks.h;
  skip_gen.cpp straight-line skips of the constructors that fill most of a
               search's answer ([fast-skip]), with a second form that notes
               where each field starts for those it also picks ([fast-pick]).

A file is rewritten only when its text changes, so that a run that changes
nothing rebuilds nothing.

Usage: tlgen.py --api API.tl --mtproto MTPROTO.tl --config tlgen.conf --out DIR
"""
import argparse
import os
import re
import sys

# ---- the parser ----------------------------------------------------------------

# A declaration starts a line with its name and id: "name#1a2b3c4d ...".
HEAD = re.compile(r"([a-zA-Z][a-zA-Z0-9_.]*)#([0-9a-f]+)")


class Field:
    def __init__(self, name, type_, flag_field, flag_bit):
        self.name = name
        self.type = type_  # without its "flags.N?" condition
        self.flag_field = flag_field  # index of the guarding flag word, or -1
        self.flag_bit = flag_bit


class Combinator:
    def __init__(self, name, hex_id, decl):
        self.name = name
        self.hex = hex_id
        # The one-line text from the name up to (without) its ';', or None
        # when the declaration does not end on the line it starts.
        self.decl = decl

    def tokens(self):
        return re.findall(r"[^ \t]+", self.decl)


class Schema:
    """The declarations of both files, in file order (mtproto first)."""

    def __init__(self, mtproto_text, api_text):
        self.texts = {"mtproto": self._read(mtproto_text), "api": self._read(api_text)}

    @staticmethod
    def _read(text):
        out = []
        for line in text.split("\n"):
            m = HEAD.match(line)
            if not m:
                continue
            rest = line[m.end():]
            decl = None
            if rest[:1] in (" ", "\t") and ";" in rest:
                decl = line[: m.end() + rest.index(";")]
            out.append(Combinator(m.group(1), m.group(2), decl))
        return out

    def all(self, order=("mtproto", "api")):
        for t in order:
            yield from self.texts[t]

    def declaration(self, name, what):
        found = [c for c in self.all(("api", "mtproto")) if c.name == name and c.decl is not None]
        if len(found) != 1:
            raise SystemExit(f"{what} {name}: {len(found)} one-line declarations in the schema, want 1")
        return found[0]


def parse_field(owner, what, tok, names):
    """One field token "name:flags.3?Type" of `owner`, whose earlier field
    names are `names` (the field is appended)."""
    m = re.match(r"^([a-zA-Z0-9_]+):(.+)$", tok)
    if not m:
        raise SystemExit(f"{what} {owner}: bad field {tok}")
    fname, ftype = m.group(1), m.group(2)
    flag_field, flag_bit = -1, -1
    c = re.match(r"^([a-zA-Z0-9_]+)\.([0-9]+)\?(.+)$", ftype)
    if c:
        word, flag_bit, ftype = c.group(1), int(c.group(2)), c.group(3)
        if word not in names:
            raise SystemExit(f"{what} {owner}: {tok} names no earlier flag word")
        flag_field = names.index(word)
    names.append(fname)
    return Field(fname, ftype, flag_field, flag_bit)


def cname(name):
    return name.replace(".", "_")


def fields_by_name(c, what):
    """The fields of the declaration `c` by name, each as (its index among
    the fields, Field), and how many there are (generic parameters are no
    fields)."""
    names, fields = [], {}
    index = 0
    for tok in c.tokens()[1:]:
        if tok == "=":
            break
        if tok.startswith("{"):
            continue
        f = parse_field(c.name, what, tok, names)
        fields[f.name] = (index, f)
        index += 1
    return fields, index


# ---- ids.h ---------------------------------------------------------------------

def ids_h(schema):
    lines = []
    seen = set()
    for c in schema.all(("mtproto", "api")):
        n = cname(c.name)
        if n == "true":
            n = "true_"
        if n in seen:
            continue
        seen.add(n)
        lines.append(f"inline constexpr uint32_t {n} = 0x{c.hex};\n")
    return ("// Generated from schema/mtproto.tl and schema/api.tl; do not edit.\n"
            "#pragma once\n#include <cstdint>\nnamespace zof::tl::id {\n"
            + "".join(lines) + "}  // namespace zof::tl::id\n")


# ---- views.h -------------------------------------------------------------------

CXX_RESERVED = set("""
  alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t
  char16_t char32_t class compl concept const consteval constexpr constinit const_cast
  continue co_await co_return co_yield decltype default delete do double dynamic_cast
  else enum explicit export extern false float for friend goto if inline int long
  mutable namespace new noexcept not not_eq nullptr operator or or_eq private
  protected public register reinterpret_cast requires return short signed sizeof
  static static_assert static_cast struct switch template this thread_local throw
  true try typedef typeid typename union unsigned using virtual void volatile wchar_t
  while xor xor_eq
  f of object kId kName kInfo""".split())


def view_read(ftype, index):
    """The C++ return type and read of a field of `ftype` at `index`."""
    if ftype == "#":
        return "uint32_t", f"static_cast<uint32_t>(object().i32_at({index}))"
    simple = {
        "int": ("int32_t", "i32_at"), "long": ("int64_t", "i64_at"), "double": ("double", "f64_at"),
        "string": ("const std::string&", "str_at"), "bytes": ("const std::string&", "str_at"),
        "true": ("bool", "flag_at"), "Bool": ("bool", "flag_at"),
        "int128": ("const Int128*", "i128_at"), "int256": ("const Int256*", "i256_at"),
    }
    if ftype in simple:
        ret, fn = simple[ftype]
        return ret, f"object().{fn}({index})"
    if re.match(r"^%?[Vv]ector<", ftype):
        return "const Vector&", f"object().vec_at({index})"
    return "const Object*", f"object().obj_at({index})"


def views_h(schema, names):
    classes = []
    table = []
    for name in names:
        c = schema.declaration(name, "TL view")
        toks = c.tokens()[1:]
        cn = cname(name)
        field_names = []
        members, indices, rows = [], [], []
        index = 0
        for tok in toks:
            if tok == "=":
                break
            if tok.startswith("{"):
                continue  # generic parameter, not a field
            f = parse_field(name, "TL view", tok, field_names)
            mname = f.name + "_" if f.name in CXX_RESERVED or f.name == cn else f.name
            ret, read = view_read(f.type, index)
            indices.append(f"    static constexpr int {mname} = {index};\n")
            members.append(f"  {ret} {mname}() const {{ return {read}; }}\n")
            if f.flag_field != -1 and f.type != "true":
                members.append(f"  bool has_{f.name}() const {{ return object().has_at({index}); }}\n")
            rows.append(f'      {{"{f.name}", "{f.type}", {f.flag_field}, {f.flag_bit}}},\n')
            index += 1
        classes.append(f"""// {name}#{c.hex}
class {cn} : public ViewBase {{
 public:
  static constexpr uint32_t kId = 0x{c.hex};
  static constexpr std::string_view kName = "{name}";
  // Field indices in schema order (Object::fields()).
  struct f {{
{"".join(indices)}  }};
  // A view of `o` when it is a {name}; nothing for another constructor,
  // a value that is no object, or null.
  static std::optional<{cn}> of(const Object* o) {{
    if (!o || o->id() != kId) return std::nullopt;
    return {cn}(*o);
  }}
  static std::optional<{cn}> of(const Value& v) {{ return of(as_obj(v)); }}
{"".join(members)}
 private:
  explicit {cn}(const Object& o) : ViewBase(o) {{}}
}};

""")
        table.append(f'    {{"{name}", 0x{c.hex}, {{\n{"".join(rows)}    }}}},\n')
    return f"""// Generated from schema/mtproto.tl and schema/api.tl; do not edit.
// Typed views of the TL objects the service reads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tl/tl.h"

namespace zof::tl::view {{

// What every view holds: the object it reads, which outlives the view.
class ViewBase {{
 public:
  const Object& object() const {{ return *o_; }}

 protected:
  explicit ViewBase(const Object& o) : o_(&o) {{}}

 private:
  const Object* o_;
}};

{"".join(classes)}
// The layout each view was generated with, for checking it against the
// schema table the decoder uses.
struct FieldLayout {{
  std::string_view name;
  std::string_view type;  // without the flag condition
  int flag_field;         // index of the guarding flag word, or -1
  int flag_bit;
}};
struct ViewLayout {{
  std::string_view name;
  uint32_t id;
  std::vector<FieldLayout> fields;
}};
inline const std::vector<ViewLayout>& layouts() {{
  static const std::vector<ViewLayout> all = {{
{"".join(table)}  }};
  return all;
}}

}}  // namespace zof::tl::view
"""


# ---- skip_gen.cpp --------------------------------------------------------------

FIXED = {"int": 4, "#": 4, "long": 8, "double": 8, "int128": 16, "int256": 32}


class SkipGen:
    """Each listed constructor gets a function that skips its fields with the
    flag tests and bounds checks written out. A field of a boxed type jumps
    straight to the function of a listed constructor of that type; any other
    constructor is handed back to the table's own skip. Consecutive
    fixed-size fields under one condition are checked against the bytes left
    at once."""

    def __init__(self, schema, raw_texts, skip, pick):
        self.schema = schema
        self.raw_texts = raw_texts
        self.skip = skip
        self.pick = set(pick)
        self.types = []  # the boxed types the code names, in order of first use
        self.ctors_of = {}  # result type -> listed constructors, in list order
        self.info = {}

    def is_boxed(self, type_):
        needle = f"= {type_};"
        return any(needle in t for t in self.raw_texts)

    def value_code(self, owner, type_, depth, indent):
        n = FIXED.get(type_)
        if n is not None:
            return f"{indent}if (end - p < {n}) return nullptr;\n{indent}p += {n};\n"
        if type_ in ("string", "bytes"):
            return f"{indent}if (!(p = Context::string(p, end))) return nullptr;\n"
        if type_ == "Bool":
            return f"{indent}if (!(p = x.boolean(p, end))) return nullptr;\n"
        m = re.match(r"^Vector<(.+)>$", type_)
        if m:
            elem = m.group(1)
            if re.match(r"^[Vv]ector<", elem):
                raise SystemExit(f"TL fast skip {owner}: no generated skip for {type_}")
            code = f"{indent}if ({depth} >= x.max_depth) return nullptr;\n"
            en = FIXED.get(elem)
            if en is not None:
                return code + f"{indent}if (!(p = x.fixed_vector(p, end, {en}))) return nullptr;\n"
            # Strings, Bools and boxed values (the only other elements written
            # here; the element's own code refuses the rest) take 4 bytes at least.
            inner = self.value_code(owner, elem, f"{depth} + 1", indent + "    ")
            return (code + f"{indent}if (const int32_t n = x.count(p, end, true, 4); n < 0) {{\n"
                    f"{indent}  return nullptr;\n{indent}}} else {{\n"
                    f"{indent}  for (int32_t i = 0; i < n; ++i) {{\n{inner}{indent}  }}\n{indent}}}\n")
        if not self.is_boxed(type_):
            raise SystemExit(f"TL fast skip {owner}: no generated skip for {type_}")
        if type_ not in self.types:
            self.types.append(type_)
        return f"{indent}if (!(p = box_{cname(type_)}(x, p, end, {depth}))) return nullptr;\n"

    def function(self, name):
        hex_id, fields, _ = self.info[name]
        field_names = []
        signature = []
        body = []
        run = {"cond": "", "bytes": 0, "notes": ""}

        def flush():
            if run["bytes"] > 0:
                code = run["notes"] + f"  if (end - p < {run['bytes']}) return nullptr;\n  p += {run['bytes']};\n"
                if run["cond"] == "":
                    body.append(code)
                else:
                    code = ("\n" + code).replace("\n  ", "\n    ")[1:]
                    body.append(f"  if ({run['cond']}) {{\n{code}  }}\n")
            run.update(cond="", bytes=0, notes="")

        for index, tok in enumerate(re.findall(r"[^ \t]+", fields)):
            f = parse_field(name, "TL fast skip", tok, field_names)
            cond = f"w{f.flag_field} >> {f.flag_bit} & 1" if f.flag_field != -1 else ""
            signature.append(f"{f.name}:{f.type}:{f.flag_field}:{f.flag_bit};")
            n = FIXED.get(f.type)
            if f.type == "true":
                if cond == "":
                    raise SystemExit(f"TL fast skip {name}: plain true field {f.name}")
            elif f.type == "#":
                if cond != "":
                    raise SystemExit(f"TL fast skip {name}: optional flag word {f.name}")
                flush()
                body.append(f"  if constexpr (kRecord) at[{index}] = p;\n"
                            "  if (end - p < 4) return nullptr;\n"
                            f"  [[maybe_unused]] const uint32_t w{index} = Context::le32(p);\n  p += 4;\n")
            elif n is not None:
                if run["cond"] != cond:
                    flush()
                    run["cond"] = cond
                at = "p" if run["bytes"] == 0 else f"p + {run['bytes']}"
                run["notes"] += f"  if constexpr (kRecord) at[{index}] = {at};\n"
                run["bytes"] += n
            else:
                flush()
                if cond == "":
                    code = self.value_code(name, f.type, "depth + 1", "  ")
                    body.append(f"  if constexpr (kRecord) at[{index}] = p;\n{code}")
                else:
                    code = self.value_code(name, f.type, "depth + 1", "    ")
                    body.append(f"  if ({cond}) {{\n    if constexpr (kRecord) at[{index}] = p;\n{code}  }}\n")
        flush()
        return "".join(body), "".join(signature)

    def text(self):
        for name in self.skip:
            c = self.schema.declaration(name, "TL fast skip")
            m = re.match(r"^[^#]+#([0-9a-f]+) (.*)= *([A-Za-z0-9_.]+)$", c.decl) or re.match(
                r"^[^#]+#([0-9a-f]+)() *= *([A-Za-z0-9_.]+)$", c.decl)
            if not m:
                raise SystemExit(f"TL fast skip {name}: cannot read {c.decl}")
            self.info[name] = (m.group(1), m.group(2).strip(), m.group(3))
            self.ctors_of.setdefault(m.group(3), []).append(name)
        decls, funcs, entries = [], [], []
        for name in self.skip:
            hex_id, _, result = self.info[name]
            cn = cname(name)
            body, signature = self.function(name)
            decls.append(f"template <bool kRecord> Pos skip_{cn}(Context& x, Pos p, size_t depth, Pos* at);\n")
            funcs.append(f"""// {name}#{hex_id}
template <bool kRecord>
Pos skip_{cn}([[maybe_unused]] Context& x, Pos p, size_t depth, [[maybe_unused]] Pos* at) {{
  if (depth >= x.max_depth) return nullptr;
  [[maybe_unused]] const Pos end = x.end;
{body}  return p;
}}

""")
            record = f"&skip_{cn}<true>" if name in self.pick else "nullptr"
            entries.append(f'    {{0x{hex_id}, "{name}", "{result}", "{signature}", &skip_{cn}<false>, {record}}},\n')
        boxes, type_names = [], []
        for k, type_ in enumerate(self.types):
            cases = "".join(f"    case 0x{self.info[c][0]}: return skip_{cname(c)}<false>(x, p + 4, depth, nullptr);\n"
                            for c in self.ctors_of.get(type_, []))
            boxes.append(f"""// A boxed {type_}.
[[gnu::always_inline]] inline Pos box_{cname(type_)}(Context& x, Pos p, Pos end, size_t depth) {{
  if (end - p < 4) return nullptr;
  switch (Context::le32(p)) {{
{cases}    default: return x.object(x, p, x.types[{k}], depth);
  }}
}}

""")
            type_names.append(f'    "{type_}",\n')
        return f"""// Generated from schema/mtproto.tl and schema/api.tl by src/tl/tlgen.py;
// do not edit.
#include "tl/internal.h"

namespace zof::tl::gen {{
namespace {{

{"".join(decls)}
{"".join(boxes)}
{"".join(funcs)}
}}  // namespace

std::span<const Entry> entries() {{
  static const Entry all[] = {{
{"".join(entries)}  }};
  return all;
}}

std::span<const std::string_view> type_names() {{
  static const std::string_view all[] = {{
{"".join(type_names)}  }};
  return all;
}}

}}  // namespace zof::tl::gen
"""


# ---- requests.h ----------------------------------------------------------------

class Requests:
    """Typed encoders of the calls the service makes and of the objects they
    carry ([requests]): one struct per combinator, its fields as members in
    schema order, and encode() writing the boxed object. Flag words are not
    members: each is computed from the optional fields it guards. A field's
    C++ type follows its TL type; a boxed type is the struct of its one
    listed constructor, or a variant of several; an optional field of a type
    with no listed constructor cannot be set and is left out; `!X` (the query
    of a wrapper) is the inner call's bytes."""

    SCALARS = {
        "int": ("int32_t", "w.i32({v});"), "long": ("int64_t", "w.i64({v});"),
        "double": ("double", "w.f64({v});"),
        "int128": ("std::array<uint8_t, 16>", "w.raw({v});"), "int256": ("std::array<uint8_t, 32>", "w.raw({v});"),
        "Bool": ("bool", "w.u32({v} ? 0x997275b5u : 0xbc799737u);"),
    }

    def __init__(self, schema, names):
        self.schema = schema
        self.names = names
        self.decl = {n: schema.declaration(n, "TL request") for n in names}
        self.result = {}
        for n, c in self.decl.items():
            m = re.search(r"= *([A-Za-z0-9_.<>!]+)$", c.decl)
            if not m:
                raise SystemExit(f"TL request {n}: cannot read {c.decl}")
            self.result[n] = m.group(1)
        self.of_type = {}
        for n in names:
            self.of_type.setdefault(self.result[n], []).append(n)

    def cxx_type(self, owner, t):
        """The member type of TL type `t`, or None when no listed constructor
        can give a value of it."""
        if t in self.SCALARS:
            return self.SCALARS[t][0]
        if t == "string":
            return "std::string_view"
        if t == "bytes":
            return "std::span<const uint8_t>"
        if t.startswith("!"):
            return "std::span<const uint8_t>"
        m = re.match(r"^Vector<(.+)>$", t)
        if m:
            inner = self.cxx_type(owner, m.group(1))
            return None if inner is None else f"std::vector<{inner}>"
        ctors = self.of_type.get(t, [])
        if not ctors:
            return None
        if len(ctors) == 1:
            return cname(ctors[0])
        return "std::variant<" + ", ".join(cname(c) for c in ctors) + ">"

    def write_code(self, owner, t, v, indent):
        if t in self.SCALARS:
            return f"{indent}{self.SCALARS[t][1].format(v=v)}\n"
        if t in ("string", "bytes"):
            return (f"{indent}if (!w.bytes({v})) return too_long(\"{owner}\", {v}.size());\n")
        if t.startswith("!"):
            return f"{indent}w.raw({v});\n"
        m = re.match(r"^Vector<(.+)>$", t)
        if m:
            item = "item" + str(len(indent))
            inner = self.write_code(owner, m.group(1), item, indent + "  ")
            return (f"{indent}w.u32(0x1cb5c415u);\n{indent}w.i32(static_cast<int32_t>({v}.size()));\n"
                    f"{indent}for (const auto& {item} : {v}) {{\n{inner}{indent}}}\n")
        if len(self.of_type[t]) == 1:
            return f"{indent}if (Error err = {v}.encode(w); err.is_error()) return err;\n"
        return (f"{indent}if (Error err = std::visit([&w](const auto& x) {{ return x.encode(w); }}, {v}); "
                f"err.is_error()) return err;\n")

    FIXED_SIZE = {"int": 4, "long": 8, "double": 8, "int128": 16, "int256": 32, "Bool": 4}

    def size_code(self, t, v):
        """An upper guess of the bytes of a value, to reserve room."""
        if t in self.FIXED_SIZE:
            return str(self.FIXED_SIZE[t])
        if t in ("string", "bytes"):
            return f"{v}.size() + 4"
        if t.startswith("!"):
            return f"{v}.size()"
        m = re.match(r"^Vector<(.+)>$", t)
        if m:
            return f"8 + {v}.size() * 16"
        if len(self.of_type[t]) == 1:
            return f"{v}.size_hint()"
        return "16"

    def struct(self, name):
        c = self.decl[name]
        cn = cname(name)
        fields = []
        names = []
        for tok in c.tokens()[1:]:
            if tok == "=":
                break
            if tok.startswith("{"):
                continue
            fields.append(parse_field(name, "TL request", tok, names))
        members, body, sizes = [], [], ["4"]
        for i, f in enumerate(fields):
            if f.type == "#":
                sizes.append("4")
                # Fields that share one bit go together or not at all.
                by_bit = {}
                for g in fields:
                    if g.flag_field == i and g.type != "true" and self.cxx_type(name, g.type) is not None:
                        by_bit.setdefault(g.flag_bit, []).append(g.name)
                for bit, group in sorted(by_bit.items()):
                    for other in group[1:]:
                        body.append(f"  if ({group[0]}.has_value() != {other}.has_value())\n"
                                    f"    return Error::msg(\"{name}: {group[0]} and {other} go together\");\n")
                guarded = [(j, g) for j, g in enumerate(fields) if g.flag_field == i]
                parts = []
                for j, g in guarded:
                    if g.type == "true":
                        parts.append(f"({g.name} ? {1 << g.flag_bit}u : 0u)")
                    elif self.cxx_type(name, g.type) is not None:
                        parts.append(f"({g.name} ? {1 << g.flag_bit}u : 0u)")
                body.append(f"  w.u32({' | '.join(parts) if parts else '0u'});  // {f.name}\n")
                continue
            if f.flag_field != -1 and f.type == "true":
                members.append(f"  bool {f.name} = false;\n")
                continue
            t = self.cxx_type(name, f.type)
            if t is None:
                if f.flag_field == -1:
                    raise SystemExit(f"TL request {name}: no listed constructor gives {f.name}:{f.type}")
                continue  # never set
            if f.flag_field != -1:
                sizes.append(f"({f.name} ? {self.size_code(f.type, '(*' + f.name + ')')} : 0)")
                members.append(f"  std::optional<{t}> {f.name};\n")
                body.append(f"  if ({f.name}) {{\n{self.write_code(name + '.' + f.name, f.type, '(*' + f.name + ')', '    ')}  }}\n")
            else:
                sizes.append(self.size_code(f.type, f.name))
                members.append(f"  {t} {f.name}{{}};\n")
                body.append(self.write_code(name + "." + f.name, f.type, f.name, "  "))
        return f"""// {name}#{c.hex}
struct {cn} {{
  static constexpr uint32_t kId = 0x{c.hex};
  static constexpr std::string_view kName = "{name}";
{"".join(members)}
  // About the bytes encode() writes (room to reserve).
  size_t size_hint() const {{ return {" + ".join(sizes)}; }}
  // The boxed object; a string too long for TL is an error naming its field.
  Error encode([[maybe_unused]] Writer& w) const {{
    w.u32(kId);
{"".join("  " + line if line.strip() else line for line in "".join(body).splitlines(True))}    return Error();
  }}
}};

"""

    def order(self):
        """Each struct after the structs its members name."""
        done, out = set(), []

        def visit(n, stack):
            if n in done:
                return
            if n in stack:
                raise SystemExit(f"TL request {n}: refers to itself")
            for tok in self.decl[n].tokens()[1:]:
                if tok == "=":
                    break
                type_ = tok.split(":", 1)[-1]
                if tok.startswith("{") or type_.startswith("!"):
                    continue
                for t in re.findall(r"[A-Za-z0-9_.]+", type_):
                    for dep in self.of_type.get(t, []):
                        visit(dep, stack | {n})
            done.add(n)
            out.append(n)

        for n in self.names:
            visit(n, set())
        return out

    def text(self):
        structs = "".join(self.struct(n) for n in self.order())
        return f"""// Generated from schema/mtproto.tl and schema/api.tl by src/tl/tlgen.py;
// do not edit.
// Typed encoders of the calls the service makes and the objects they carry.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "tl/tl.h"

namespace zof::tl::req {{

inline Error too_long(std::string_view field, size_t n) {{
  return Error::msg(std::string(field) + ": string of " + std::to_string(n) + " bytes is too long");
}}

{structs}}}  // namespace zof::tl::req
"""


# ---- picks.h -------------------------------------------------------------------

def picks_h(schema, entries):
    """The fields an answer is read for, per constructor ([picks]: lines of
    "constructor field field ..."): a struct with those fields, the indices
    a Picker notes them at, and from() reading them where they were noted."""
    reads = {"int": ("int32_t", "Reader::int_at"), "long": ("int64_t", "Reader::long_at"),
             "string": ("std::string_view", "Reader::string_at"), "bytes": ("std::string_view", "Reader::string_at")}
    structs = []
    for name, wanted in entries:
        c = schema.declaration(name, "TL pick")
        cn = cname(name)
        fields, index = fields_by_name(c, "TL pick")
        members, indices, body = [], [], []
        for k, fname in enumerate(wanted):
            if fname not in fields:
                raise SystemExit(f"TL pick {name}: no field {fname}")
            i, f = fields[fname]
            if f.type not in reads:
                raise SystemExit(f"TL pick {name}: cannot pick {fname}:{f.type}")
            ret, fn = reads[f.type]
            mname = fname + "_" if fname in CXX_RESERVED or fname == cn else fname
            members.append(f"  {ret} {mname}{{}};\n")
            indices.append(str(i))
            body.append(f"    if (at[{k}]) out.{mname} = {fn}(at[{k}]);\n")
        structs.append(f"""// {name}#{c.hex}: {" ".join(wanted)}
struct {cn} {{
  static constexpr uint32_t kId = 0x{c.hex};
  static constexpr std::string_view kName = "{name}";
  // Where the fields are among the constructor's (Combinator::fields), in
  // the order a Picker notes them.
  static constexpr std::array<int, {len(wanted)}> kFields = {{{", ".join(indices)}}};
{"".join(members)}
  // The fields noted at at[0..{len(wanted)}) by a Picker of kFields; an absent one reads as zero.
  static {cn} from(const uint8_t* const* at) {{
    {cn} out;
{"".join(body)}    return out;
  }}
}};

""")
    return f"""// Generated from schema/mtproto.tl and schema/api.tl by src/tl/tlgen.py;
// do not edit.
// The fields the service reads of the answers it reads in place.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "tl/reader.h"

namespace zof::tl::pick {{

{"".join(structs)}}}  // namespace zof::tl::pick
"""


# ---- readers.h -----------------------------------------------------------------

def readers_h(schema, entries, picks):
    """Typed in-place readers of the answers the service reads ([readers]:
    lines of "constructor field:pick,pick ..."). Each listed field is an
    object or a vector of objects; the objects of the listed constructors
    are picked for their [picks] fields and handed to a visitor as the
    structs of picks.h, every other field and object is checked and
    skipped."""
    picked = {name for name, _ in picks}
    structs = []
    for name, wanted in entries:
        c = schema.declaration(name, "TL reader")
        cn = cname(name)
        m = re.search(r"= *([A-Za-z0-9_.]+)$", c.decl)
        if not m:
            raise SystemExit(f"TL reader {name}: cannot read {c.decl}")
        result = m.group(1)
        fields, index = fields_by_name(c, "TL reader")
        reads, indices, pickers = [], [], []
        last = -1
        for item in wanted:
            fname, _, ctors = item.partition(":")
            if fname not in fields:
                raise SystemExit(f"TL reader {name}: no field {fname}")
            if not ctors:
                raise SystemExit(f"TL reader {name}: {fname} lists no constructor to pick")
            i, f = fields[fname]
            if f.flag_field != -1:
                raise SystemExit(f"TL reader {name}: cannot read the optional field {fname}")
            ctors = ctors.split(",")
            for k in ctors:
                if k not in picked:
                    raise SystemExit(f"TL reader {name}: {k} of {fname} has no [picks] line")
                if cname(k) not in pickers:
                    pickers.append(cname(k))
            mname = fname + "_" if fname in CXX_RESERVED or fname == cn else fname
            indices.append(f"    static constexpr int {mname} = {i};\n")
            types = ", ".join(f"pick::{cname(k)}" for k in ctors)
            args = "{" + ", ".join(f"&*l.{cname(k)}" for k in ctors) + "}"
            v = re.match(r"^Vector<([A-Za-z0-9_.]+)>$", f.type)
            if v:
                call = f"vector_of<{types}>(r, field, f::{mname},\n              {args}, on)"
            elif re.match(r"^[A-Z][A-Za-z0-9_]*$|^[a-z0-9_]+\.[A-Z][A-Za-z0-9_]*$", f.type):
                call = f'object_of<{types}>(r, "{f.type}", f::{mname},\n              {args}, on)'
            else:
                raise SystemExit(f"TL reader {name}: {fname}:{f.type} is not an object or a vector of objects")
            reads.append(f"        case f::{mname}:\n          {call};\n          break;\n")
            last = max(last, i)
        finds = "".join(
            f"      const Combinator* {p} = s.by_id(pick::{p}::kId);\n"
            f"      if ({p}) out.{p}.emplace(*{p}, pick::{p}::kFields);\n" for p in pickers)
        complete = " && ".join(["out.self"] + [f"out.{p}" for p in pickers])
        members = "".join(f"    std::optional<Picker> {p};\n" for p in pickers)
        last_name = [n for n, (i, _) in fields.items() if i == last][0]
        last_name = last_name + "_" if last_name in CXX_RESERVED or last_name == cn else last_name
        rest = (f"      // After the last field read, the rest in one go.\n"
                f"      if (i == f::{last_name}) r.skip_rest(walk);\n" if last < index - 1 else "")
        structs.append(f"""// {name}#{c.hex}: {" ".join(wanted)}
struct {cn} {{
  static constexpr uint32_t kId = 0x{c.hex};
  static constexpr std::string_view kName = "{name}";
  static constexpr std::string_view kType = "{result}";
  // The fields read, by their index among the constructor's.
  struct f {{
{"".join(indices)}  }};

  // One boxed {result} at r: a {name} read as fields() reads
  // it, any other constructor checked and skipped whole. Gives the constructor read,
  // nullptr after a failure (r.error() says what is wrong).
  template <class On>
  static const Combinator* boxed(Reader& r, On&& on) {{
    const Combinator* c = r.boxed(kType);
    if (!c) return nullptr;
    if (c->id == kId) fields(r, *c, on);
    else r.skip_fields(*c);
    return r.ok() ? c : nullptr;
  }}

  // The fields of one {name} (`c`, its id read): each object
  // of a listed constructor in a field read is handed to on() as its struct of
  // tl/picks.h, a vector's count first as read::Count, an object of another
  // constructor in a single field as read::Unlisted; the rest is checked
  // and skipped. on() needs to take only what it uses.
  template <class On>
  static void fields(Reader& r, const Combinator& c, On& on) {{
    const Parts& l = parts();
    if (!l.complete) {{
      r.fail(Error::msg("the schema lacks {name} or a constructor it picks"));
      return;
    }}
    Reader::Fields walk(r, c);
    for (int i; (i = walk.next()) >= 0;) {{
      const Field& field = c.fields[static_cast<size_t>(i)];
      switch (i) {{
{"".join(reads)}        default:
          r.skip(field);
          continue;
      }}
{rest}    }}
  }}

 private:
  // The table's constructor and the pickers of the constructors read, built once.
  struct Parts {{
    const Combinator* self = nullptr;
{members}    bool complete = false;
  }};
  static const Parts& parts() {{
    static const Parts parts = [] {{
      const Schema& s = Schema::get();
      Parts out;
      out.self = s.by_id(kId);
{finds}      out.complete = {complete};
      return out;
    }}();
    return parts;
  }}
}};

""")
    return f"""// Generated from schema/mtproto.tl and schema/api.tl by src/tl/tlgen.py;
// do not edit.
// Typed in-place readers of the answers the service reads.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "tl/picks.h"
#include "tl/reader.h"
#include "tl/tl.h"

namespace zof::tl::read {{

{"".join(structs)}}}  // namespace zof::tl::read
"""


# ---- main ----------------------------------------------------------------------

def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(tmp, path)


def read_config(path):
    """Sections "[name]" of combinator names; '#' starts a comment."""
    sections = {}
    current = None
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            m = re.fullmatch(r"\[([a-z-]+)\]", line)
            if m:
                current = sections.setdefault(m.group(1), [])
            elif current is None:
                raise SystemExit(f"{path}:{n}: names before the first section")
            elif current is sections.get("picks") or current is sections.get("readers"):
                words = line.split()
                current.append((words[0], words[1:]))
            else:
                current.extend(line.split())
    unknown = set(sections) - {"views", "fast-skip", "fast-pick", "requests", "picks", "readers"}
    if unknown:
        raise SystemExit(f"{path}: unknown section(s) {', '.join(sorted(unknown))}")
    return sections


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--api", required=True)
    ap.add_argument("--mtproto", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--config", required=True)
    a = ap.parse_args(argv)
    conf = read_config(a.config)
    with open(a.api, encoding="utf-8") as f:
        api = f.read()
    with open(a.mtproto, encoding="utf-8") as f:
        mtproto = f.read()
    schema = Schema(mtproto, api)
    outputs = {
        "ids.h": ids_h(schema),
        "views.h": views_h(schema, conf.get("views", [])),
        "picks.h": picks_h(schema, conf.get("picks", [])),
        "readers.h": readers_h(schema, conf.get("readers", []), conf.get("picks", [])),
        "requests.h": Requests(schema, conf.get("requests", [])).text(),
        "skip_gen.cpp": SkipGen(schema, [api, mtproto], conf.get("fast-skip", []), conf.get("fast-pick", [])).text(),
    }
    for name, text in outputs.items():
        write_if_changed(os.path.join(a.out, "tl", name), text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
