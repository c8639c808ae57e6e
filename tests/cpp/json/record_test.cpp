// Record readers as the export, API and document layers build them on the
// reader: strict keys, duplicates, first missing key in declared order, the
// array form, enumerations and a tagged value whose "kind" may come last.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace json = vantreo::json;

namespace {

// Name may be absent or null; the other three are required by the reader below. Visibility holds
// an index into kVisibility, not the text.
struct Shape {
  std::string id;
  std::optional<std::string> name;
  std::uint32_t index = 0;
  std::size_t visibility = 0;
};

// The order is shared by several places: a key's position is its bit in seen, its case in the
// switch, its slot in the array form and its rank in the missing-key check. A new or moved key has
// to be changed in all of them.
constexpr std::string_view kShapeKeys[] = {"id", "name", "index", "visibility"};
constexpr std::string_view kVisibility[] = {"visible", "hidden"};
constexpr std::string_view kShape = "struct Shape";

// Expects the reader in front of a value and takes just that value, leaving trailing text to the
// caller's finish. The first error ends the read and the partly filled Shape is dropped.
json::Result<Shape> read_shape(json::Reader& r) {
  auto c = r.begin_record(kShape);
  if (!c) return std::unexpected(c.error());
  Shape s;
  if (*c == json::Reader::Container::Array) {
    std::size_t n = 0;
    // Requires one more element and counts it. For an array of three, the fourth call finds the
    // end with n still 3, which gives "invalid length 3".
    auto next = [&]() -> json::Result<void> {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(r.located(json::Error::invalid_length(n, json::struct_len_expectation("Shape", 4))));
      ++n;
      return {};
    };
    if (auto e = next(); !e) return std::unexpected(e.error());
    auto id = r.read_string();
    if (!id) return std::unexpected(id.error());
    s.id = std::move(*id);
    if (auto e = next(); !e) return std::unexpected(e.error());
    // In the array form a missing name still needs its slot, written as null; leaving it out would
    // shift the index into its place.
    auto null = r.take_null();
    if (!null) return std::unexpected(null.error());
    if (!*null) {
      auto name = r.read_string();
      if (!name) return std::unexpected(name.error());
      s.name = std::move(*name);
    }
    if (auto e = next(); !e) return std::unexpected(e.error());
    auto index = r.read_u32();
    if (!index) return std::unexpected(index.error());
    s.index = *index;
    if (auto e = next(); !e) return std::unexpected(e.error());
    auto vis = r.read_variant(kVisibility);
    if (!vis) return std::unexpected(vis.error());
    s.visibility = *vis;
    // Closes the array and refuses a fifth element, which yields "invalid length 5".
    if (auto e = r.end_array(4, json::struct_len_expectation("Shape", 4)); !e) return std::unexpected(e.error());
    return s;
  }
  unsigned seen = 0;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    // The comparison is exact, so "Index" runs to the end of the list and counts as unknown. The
    // error is raised once the key and its colon are read but before the value, hence column 19 in
    // the test.
    std::size_t f = 0;
    while (f < std::size(kShapeKeys) && kShapeKeys[f] != **key) ++f;
    if (f == std::size(kShapeKeys)) return std::unexpected(r.located(json::Error::unknown_field(**key, kShapeKeys)));
    // With id already read, seen is 1, and a second id meets its set bit. The check comes before
    // the value is read, so the first value is never overwritten.
    if (seen & (1u << f)) return std::unexpected(r.located(json::Error::duplicate_field(kShapeKeys[f])));
    seen |= 1u << f;
    switch (f) {
      case 0: {
        auto v = r.read_string();
        if (!v) return std::unexpected(v.error());
        s.id = std::move(*v);
        break;
      }
      case 1: {
        auto null = r.take_null();
        if (!null) return std::unexpected(null.error());
        // This leaves the switch, not the loop. The name stays empty, but its bit is already set,
        // so a later second name is still a duplicate.
        if (*null) break;
        auto v = r.read_string();
        if (!v) return std::unexpected(v.error());
        s.name = std::move(*v);
        break;
      }
      case 2: {
        auto v = r.read_u32();
        if (!v) return std::unexpected(v.error());
        s.index = *v;
        break;
      }
      default: {
        auto v = r.read_variant(kVisibility);
        if (!v) return std::unexpected(v.error());
        s.visibility = *v;
      }
    }
  }
  // Bit 1, the optional name, is skipped. The ascending order makes the first missing key in
  // declared order the one reported: {"name":"x"} leaves seen at 2, so id is named although index
  // and visibility are missing too.
  for (unsigned f : {0u, 2u, 3u})
    if (!(seen & (1u << f))) return std::unexpected(r.located(json::Error::missing_field(kShapeKeys[f])));
  return s;
}

std::string outcome(std::string_view text) {
  json::Reader r(text);
  auto s = read_shape(r);
  if (s) {
    // A valid record followed by other text must still fail, so the end of input is checked before
    // the fields are printed.
    if (auto f = r.finish(); !f) return f.error().display();
    return s->id + "|" + s->name.value_or("<none>") + "|" + std::to_string(s->index) + "|" +
           std::to_string(s->visibility);
  }
  return s.error().display();
}

TEST(JsonRecord, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    const char* outcome;
  } cases[] = {
      {R"({"id":"s0","name":"Data","index":0,"visibility":"visible"})", "s0|Data|0|0"},
      {R"({"visibility":{"hidden":null},"index":3,"id":"s3"})", "s3|<none>|3|1"},
      {R"({"id":"s1","name":null,"index":1,"visibility":"hidden"})", "s1|<none>|1|1"},
      {R"(["s2",null,2,"hidden"])", "s2|<none>|2|1"},
      {R"({"id":"s0","Index":0})",
       "unknown field `Index`, expected one of `id`, `name`, `index`, `visibility` at line 1 column 19"},
      {R"({"id":"s0","id":"s1"})", "duplicate field `id` at line 1 column 16"},
      {R"({"name":"x"})", "missing field `id` at line 1 column 12"},
      {R"({"name":"x","id":"a"})", "missing field `index` at line 1 column 21"},
      {R"({"id":null,"index":0,"visibility":"visible"})",
       "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"s","index":0,"visibility":"Hidden"})",
       "unknown variant `Hidden`, expected `visible` or `hidden` at line 1 column 41"},
      {R"(["s2",null,2])", "invalid length 3, expected struct Shape with 4 elements at line 1 column 13"},
      {R"(["s2",null,2,"hidden",5])", "invalid length 5, expected struct Shape with 4 elements at line 1 column 24"},
      {R"("s0")", "invalid type: string \"s0\", expected struct Shape at line 1 column 4"},
      {R"({"id":"s0","index":0,"visibility":"visible"} x)", "trailing characters at line 1 column 46"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
}

// A tagged value: entries before "kind" are held as marks and read once the
// object has closed.
struct Anchor {
  // Kind decides which of the other two fields is filled; the unused one keeps its default, which
  // is why a cell prints as "cell:B3:0".
  std::string kind;
  std::string a1;
  std::uint32_t ordinal = 0;
};

constexpr std::string_view kKinds[] = {"cell", "definedName"};

// Works in two passes: the first finds kind and notes where the other values start, the second
// reads them once their type is known. Entries after kind take the same path as those before it,
// so the order of keys does not matter.
json::Result<Anchor> read_anchor(json::Reader& r) {
  auto c = r.begin_record("internally tagged enum Anchor");
  if (!c) return std::unexpected(c.error());
  std::optional<std::size_t> kind;
  std::vector<std::pair<std::string, json::Reader::Mark>> held;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == "kind") {
      if (kind) return std::unexpected(r.located(json::Error::duplicate_field("kind")));
      auto s = r.read_str(json::kExpectVariant);
      if (!s) return std::unexpected(s.error());
      std::size_t k = 0;
      while (k < std::size(kKinds) && kKinds[k] != *s) ++k;
      if (k == std::size(kKinds)) return std::unexpected(r.located(json::Error::unknown_variant(*s, kKinds)));
      kind = k;
      // The value of kind is already consumed; falling through would mark and skip whatever comes
      // after it.
      continue;
    }
    // The mark must be taken before skip_value, as it has to point at the start of the value. The
    // key is copied because the local that holds it ends with this pass.
    held.emplace_back(std::string(**key), r.mark());
    if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
  }
  if (!kind) return std::unexpected(r.located(json::Error::missing_field("kind")));
  Anchor a{std::string(kKinds[*kind]), {}, 0};
  // Each kind allows exactly one other field, so an a1 under definedName is refused as unknown,
  // with ordinal as the expected name.
  std::string_view field = *kind == 0 ? "a1" : "ordinal";
  bool seen = false;
  for (auto& [key, mark] : held) {
    if (key != field) return std::unexpected(r.located(json::Error::unknown_field(key, std::span(&field, 1))));
    if (seen) return std::unexpected(r.located(json::Error::duplicate_field(field)));
    seen = true;
    // A second reader reads the held value, so r stays behind the closed object for the caller.
    json::Reader again = r.replay(mark);
    if (*kind == 0) {
      auto v = again.read_string();
      if (!v) return std::unexpected(r.relocated(v.error()));
      a.a1 = *v;
    } else {
      auto v = again.read_u32();
      // An error from the replay is given r's current position. For ordinal -2 that is the closing
      // brace at column 35, not the number at column 13.
      if (!v) return std::unexpected(r.relocated(v.error()));
      a.ordinal = *v;
    }
  }
  if (!seen) return std::unexpected(r.located(json::Error::missing_field(field)));
  return a;
}

TEST(JsonRecord, TaggedValueWithKindLast) {
  // Prints the three fields with colons between them, so an empty a1 shows as two colons in a row:
  // "definedName::2".
  auto read = [](std::string_view text) -> std::string {
    json::Reader r(text);
    auto a = read_anchor(r);
    if (!a) return a.error().display();
    return a->kind + ":" + a->a1 + ":" + std::to_string(a->ordinal);
  };
  EXPECT_EQ(read(R"({"kind":"cell","a1":"B3"})"), "cell:B3:0");
  EXPECT_EQ(read(R"({"a1":"B3","kind":"cell"})"), "cell:B3:0");
  EXPECT_EQ(read(R"({"ordinal":2,"kind":"definedName"})"), "definedName::2");
  EXPECT_EQ(read(R"({"ordinal":-2,"kind":"definedName"})"),
            "invalid value: integer `-2`, expected u32 at line 1 column 35");
  EXPECT_EQ(read(R"({"a1":"B3"})"), "missing field `kind` at line 1 column 11");
  EXPECT_EQ(read(R"({"kind":"cell","kind":"cell"})"), "duplicate field `kind` at line 1 column 22");
  EXPECT_EQ(read(R"({"a1":"B3","kind":"Cell"})"),
            "unknown variant `Cell`, expected `cell` or `definedName` at line 1 column 24");
  EXPECT_EQ(read(R"({"a1":"B3","kind":"definedName"})"),
            "unknown field `a1`, expected `ordinal` at line 1 column 32");
}

}  // namespace
