#pragma once
// A decoded update (Yjs update encoding v1) as a plain value: for each client
// its blocks in the order read, and the delete set. decode_update() builds
// one from bytes; other decoders (such as the system's update checker) may
// build one themselves and hand it to WriteTxn::apply_update().
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ydoc/any.hpp"
#include "ydoc/encoding.hpp"
#include "ydoc/ids.hpp"

namespace vantreo::ydoc {

// The shared types of Yjs. Only arrays and maps are read and written here;
// the others (text and XML) are held as they come and relayed.
enum class TypeRef : std::uint8_t { Array = 0, Map = 1, Text = 2, XmlElement = 3, XmlFragment = 4, XmlHook = 5, XmlText = 6 };
inline constexpr std::uint8_t kMaxTypeRef = 6;
// An XML element and an XML hook carry a name after their type.
constexpr bool type_has_name(TypeRef r) noexcept { return r == TypeRef::XmlElement || r == TypeRef::XmlHook; }

struct Block {
  enum class Kind : std::uint8_t { Item, GC, Skip };
  // Item content kinds, numbered as in the encoding. Deleted, Type and Any
  // are what this library reads; the others are held without reading them.
  enum class Content : std::uint8_t {
    Deleted = 1,
    Json = 2,
    Binary = 3,
    String = 4,
    Embed = 5,
    Format = 6,
    Type = 7,
    Any = 8,
    Doc = 9
  };
  enum class Parent : std::uint8_t { None, Root, Id };

  Kind kind = Kind::Item;
  ID id;                      // clock: consecutive within a client's run
  // GC / Skip / Deleted: as read; Any, Json: number of values; String: UTF-16
  // code units; others: 1.
  std::uint32_t length = 0;

  // Items only.
  std::optional<ID> origin;
  std::optional<ID> right_origin;
  Parent parent = Parent::None;      // read only when neither origin is present
  std::string parent_root;           // Parent::Root: the root's name
  ID parent_id;                      // Parent::Id: the ID of the item holding the parent type
  std::optional<std::string> parent_sub;  // the map key (read only with a parent)
  Content content = Content::Any;
  TypeRef type_ref = TypeRef::Array;  // Content::Type
  std::string type_name;              // Content::Type with a named type
  std::vector<Any> values;            // Content::Any; Content::Json: each element's JSON text, a string
  std::string text;                   // Content::String (UTF-8)
  // Binary, Embed, Format, Doc: the content's bytes as encoded, written back
  // unchanged.
  Bytes raw;
};

struct Update {
  std::map<std::uint64_t, std::vector<Block>> clients;  // blocks in clock order within each client
  DeleteSet delete_set;

  bool empty() const noexcept { return clients.empty() && delete_set.empty(); }
};

// Decodes one update; the whole input must be consumed. Refuses unknown
// content kinds and shared types, client IDs of 2^53 or more, clock ranges past 2^31 - 1, values nested 64 levels or deeper, and
// strings that are not UTF-8. Never reads past the input and never reserves
// memory out of proportion to the input's length.
Result<Update> decode_update(std::span<const std::uint8_t> in);

// UTF-16 code units of valid UTF-8 text: the clock length of a string item.
std::uint32_t utf16_length(std::string_view s) noexcept;

// Encodes an update value (clients in descending order, as Yjs does).
Bytes encode_update(const Update& u);
// The bytes one block takes in an update (its own encoding, without a run header).
std::uint64_t encoded_block_size(const Block& b);

// The two bytes of the empty update (no structs, empty delete set).
inline Bytes empty_update() { return Bytes{0, 0}; }

}  // namespace vantreo::ydoc
