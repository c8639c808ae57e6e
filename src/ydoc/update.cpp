/*
 * Turns the binary Yjs update format into an in-memory Update and back. On decoding, parse_structs
 * drives an UpdateSink, which turns each BlockView into an owned Block under its client; the
 * delete set is then read from the same Reader, so the structs must come first. Encoding walks the
 * clients in descending order, fills clock gaps with skips and writes the delete set last. The
 * detail helpers read and range-check single pieces and report bad input as an error Result. Block
 * lengths are in clock units, which for text means UTF-16 code units.
 */
#include "ydoc/update.hpp"

#include <algorithm>

#include "ydoc/internal/parse.hpp"

namespace vantreo::ydoc {
namespace detail {

// The client is read as a full varint and then held to 53 bits, while the clock must already fit
// 32 bits to be read at all. The first failure is returned, with the reader left wherever it
// stopped.
Result<ID> read_id(Reader& r) {
  auto client = r.var_uint();
  if (!client) return std::unexpected(client.error());
  if (*client > kMaxClientId) return make_error(ErrorKind::Malformed, "client ID exceeds the 53-bit Yjs limit");
  auto clock = r.var_uint32();
  if (!clock) return std::unexpected(clock.error());
  return ID{*client, *clock};
}

// Checks ranges and the direction of references, not whether the referenced items exist. GC and
// Skip blocks carry no references, so they pass after the two range checks.
Result<void> check_block(const BlockView& v) {
  if (v.id.client > kMaxClientId) return make_error(ErrorKind::Malformed, "client ID exceeds the 53-bit Yjs limit");
  // Widened to 64 bits before adding, since a 32-bit sum could wrap around and slip under the
  // limit.
  if (std::uint64_t{v.id.clock} + v.length > kMaxClock)
    return make_error(ErrorKind::Malformed, "clock exceeds the supported i32 range");
  if (v.kind != Block::Kind::Item) return {};
  // Only the block's own client gives an order to compare: item 7:10 may name 7:9 but not 7:10 or
  // 7:11. An ID of another client passes here and has only its client number checked.
  auto same_client_before = [&](const ID& id) { return id.client != v.id.client || id.clock < v.id.clock; };
  if ((v.has_origin && (!same_client_before(v.origin) || v.origin.client > kMaxClientId)) ||
      (v.has_right_origin && (!same_client_before(v.right_origin) || v.right_origin.client > kMaxClientId)) ||
      (v.parent == Block::Parent::Id && (!same_client_before(v.parent_id) || v.parent_id.client > kMaxClientId)))
    return make_error(ErrorKind::Malformed, "update item refers to a later item of its own client");
  return {};
}

// Fills the content fields that v.content calls for and sets v.length, so v.content must be set
// beforehand. Any and Json append to values, which should come in empty for its size to match
// v.length. Cases that return have stored their parsed form; those that break share the ending
// below, which keeps the encoded bytes.
Result<void> read_content(Reader& r, BlockView& v, std::vector<Any>& values) {
  const std::size_t start = r.position();
  auto fail = [](const Error& e) -> Result<void> { return std::unexpected(e); };
  auto read_string = [&]() -> Result<std::string_view> { return r.string(); };
  switch (v.content) {
    case Block::Content::Deleted: {
      auto len = r.var_uint32();
      if (!len) return fail(len.error());
      v.length = *len;
      return {};
    }
    case Block::Content::Any:
    case Block::Content::Json: {
      auto len = r.var_uint32();
      if (!len) return fail(len.error());
      // Every value takes at least one byte, so a count above the bytes left cannot be met.
      // Checking first also keeps a huge count from reaching reserve.
      if (*len > r.remaining()) return make_error(ErrorKind::Malformed, "update contains too many values");
      values.reserve(*len);
      for (std::uint32_t k = 0; k < *len; ++k) {
        if (v.content == Block::Content::Any) {
          auto val = r.any(0);
          if (!val) return fail(val.error());
          values.push_back(std::move(*val));
        } else {
          // The JSON text is kept unparsed as a string value, and write_block writes it back as
          // that same string.
          auto text = read_string();
          if (!text) return fail(text.error());
          values.push_back(Any::string(*text));
        }
      }
      v.length = *len;
      return {};
    }
    case Block::Content::String: {
      auto text = read_string();
      if (!text) return fail(text.error());
      v.text = *text;
      v.length = utf16_length(*text);
      return {};
    }
    case Block::Content::Type: {
      auto tref = r.var_uint();
      if (!tref) return fail(tref.error());
      // Tested before the cast, which would otherwise turn an unknown number into a meaningless
      // TypeRef.
      if (*tref > kMaxTypeRef) return make_error(ErrorKind::Unsupported, "update contains an unsupported shared type");
      v.type_ref = static_cast<TypeRef>(*tref);
      if (type_has_name(v.type_ref)) {
        auto name = read_string();
        if (!name) return fail(name.error());
        v.type_name = *name;
      }
      v.length = 1;
      return {};
    }
    case Block::Content::Binary: {
      auto b = r.bytes_with_len();
      if (!b) return fail(b.error());
      break;
    }
    case Block::Content::Embed:
    case Block::Content::Format: {
      // An embed is one JSON text; a format a key and a JSON text.
      for (int i = v.content == Block::Content::Format ? 2 : 1; i > 0; --i)
        if (auto t = read_string(); !t) return fail(t.error());
      break;
    }
    case Block::Content::Doc: {
      auto guid = read_string();
      if (!guid) return fail(guid.error());
      auto opts = r.any(0);
      if (!opts) return fail(opts.error());
      break;
    }
  }
  // The span runs from start and so includes length prefixes, which lets write_block emit it
  // verbatim. Such content takes one clock tick whatever its byte size.
  v.raw = r.since(start);
  v.length = 1;
  return {};
}

namespace {
// Collects parsed blocks into out. begin_client must run before block, because it sets the cur
// that block appends to.
struct UpdateSink {
  Update* out;
  std::vector<Block>* cur = nullptr;
  Result<void> begin_client(std::uint64_t client, std::size_t blocks) {
    // A client met a second time gets its existing vector back, so its later blocks are appended,
    // hence the reserve on top of the current size.
    cur = &out->clients[client];
    cur->reserve(cur->size() + blocks);
    return {};
  }
  Result<void> block(const BlockView& v, std::vector<Any>& values) {
    Block b;
    b.kind = v.kind;
    b.id = v.id;
    b.length = v.length;
    if (v.kind == Block::Kind::Item) {
      if (v.has_origin) b.origin = v.origin;
      if (v.has_right_origin) b.right_origin = v.right_origin;
      b.parent = v.parent;
      if (v.parent == Block::Parent::Root) b.parent_root.assign(v.parent_root);
      if (v.parent == Block::Parent::Id) b.parent_id = v.parent_id;
      if (v.has_sub) b.parent_sub = std::string(v.sub);
      b.content = v.content;
      b.type_ref = v.type_ref;
      b.type_name.assign(v.type_name);
      b.text.assign(v.text);
      b.raw.assign(v.raw.begin(), v.raw.end());
      // Moved rather than copied, so the caller must not count on the contents of values
      // afterwards.
      if (v.content == Block::Content::Any || v.content == Block::Content::Json) b.values = std::move(values);
    }
    cur->push_back(std::move(b));
    return {};
  }
};
}  // namespace
}  // namespace detail

// Expects UTF-8 and does not validate it. For example "a" (1 byte), "é" (2 bytes) and an emoji of
// 4 bytes give 1 + 1 + 2 = 4.
std::uint32_t utf16_length(std::string_view s) noexcept {
  std::uint32_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // a sequence's first byte
    if (c >= 0xF0) ++n;           // four bytes: a surrogate pair
  }
  return n;
}

Result<Update> decode_update(std::span<const std::uint8_t> in) {
  Update u;
  Reader r(in);
  detail::UpdateSink sink{&u};
  if (auto s = detail::parse_structs(r, sink); !s) return std::unexpected(s.error());
  // Blocks of one client may arrive out of clock order. The stable sort keeps those with equal
  // clocks in arrival order.
  for (auto& [client, blocks] : u.clients)
    std::stable_sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.id.clock < b.id.clock; });
  auto ds = DeleteSet::decode(r);
  if (!ds) return std::unexpected(ds.error());
  u.delete_set = std::move(*ds);
  if (!r.at_end()) return make_error(ErrorKind::Malformed, "update contains trailing bytes");
  return u;
}

namespace {
// Templated on the writer so that SizeCounter and Writer go through the same code, and a computed
// size matches the bytes written.
template <class W>
void write_block(W& w, const Block& b) {
  if (b.kind == Block::Kind::GC) {
    w.u8(0);
    w.var_uint(b.length);
    return;
  }
  if (b.kind == Block::Kind::Skip) {
    w.u8(10);
    w.var_uint(b.length);
    return;
  }
  // The parent is written only when there is no origin on either side; with one, a reader takes
  // the parent from the neighbouring item.
  bool has_parent = !b.origin && !b.right_origin;
  // The low bits hold the content number and the top three are flags: an item with a left origin
  // and a parent_sub has 0x80 | 0x20 = 0xA0 above its content number.
  std::uint8_t info = static_cast<std::uint8_t>(b.content) | (b.origin ? 0x80 : 0) | (b.right_origin ? 0x40 : 0) |
                      (b.parent_sub ? 0x20 : 0);
  w.u8(info);
  if (b.origin) {
    w.var_uint(b.origin->client);
    w.var_uint(b.origin->clock);
  }
  if (b.right_origin) {
    w.var_uint(b.right_origin->client);
    w.var_uint(b.right_origin->clock);
  }
  if (has_parent) {
    if (b.parent == Block::Parent::Root) {
      w.var_uint(1);
      w.string(b.parent_root);
    } else {
      w.var_uint(0);
      w.var_uint(b.parent_id.client);
      w.var_uint(b.parent_id.clock);
    }
    if (b.parent_sub) w.string(*b.parent_sub);
  }
  switch (b.content) {
    case Block::Content::Deleted:
      w.var_uint(b.length);
      break;
    case Block::Content::Type:
      w.var_uint(static_cast<std::uint8_t>(b.type_ref));
      if (type_has_name(b.type_ref)) w.string(b.type_name);
      break;
    case Block::Content::Any:
      w.var_uint(b.values.size());
      for (const auto& v : b.values) w.any(v);
      break;
    case Block::Content::Json:
      w.var_uint(b.values.size());
      for (const auto& v : b.values) w.string(v.as_string());
      break;
    case Block::Content::String:
      w.string(b.text);
      break;
    case Block::Content::Binary:
    case Block::Content::Embed:
    case Block::Content::Format:
    case Block::Content::Doc:
      w.raw(b.raw.data(), b.raw.size());
      break;
  }
}
}  // namespace

std::uint64_t encoded_block_size(const Block& b) {
  SizeCounter w;
  write_block(w, b);
  return w.size();
}

// Example for one client with blocks at clock 0 (length 3), 5 (length 2) and 6 (length 1): the
// first run is block, skip of 2, block, ending at 7; since 6 < 7, the third block opens a second
// run starting at 6.
Bytes encode_update(const Update& u) {
  // Runs of consecutive blocks per client (clients descending); gaps become
  // skip blocks, and an overlapping block starts a new run of its client.
  struct Run {
    std::uint64_t client;
    std::uint32_t start;
    // Parallel to skip_len: both get one entry per step, with 0 beside a real block. The pointers
    // refer into u.
    std::vector<const Block*> blocks;  // nullptr: a skip of skip_len[i]
    std::vector<std::uint32_t> skip_len;
  };
  std::vector<Run> runs;
  for (auto it = u.clients.rbegin(); it != u.clients.rend(); ++it) {
    std::vector<const Block*> sorted;
    for (const auto& b : it->second) sorted.push_back(&b);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Block* a, const Block* b) { return a->id.clock < b->id.clock; });
    // Reset for each client so its first block opens a run at its own clock, with no leading skip.
    // Growing runs may move its elements, but run is taken anew after each push.
    Run* run = nullptr;
    std::uint64_t clock = 0;
    for (const Block* b : sorted) {
      if (!run || b->id.clock < clock) {
        runs.push_back(Run{it->first, b->id.clock, {}, {}});
        run = &runs.back();
        clock = b->id.clock;
      }
      if (b->id.clock > clock) {
        run->blocks.push_back(nullptr);
        run->skip_len.push_back(static_cast<std::uint32_t>(b->id.clock - clock));
      }
      run->blocks.push_back(b);
      run->skip_len.push_back(0);
      clock = std::uint64_t{b->id.clock} + b->length;
    }
  }
  Writer w;
  w.var_uint(runs.size());
  for (const Run& run : runs) {
    // The count includes the skips, as each is written as a struct of its own.
    w.var_uint(run.blocks.size());
    w.var_uint(run.client);
    w.var_uint(run.start);
    for (std::size_t i = 0; i < run.blocks.size(); ++i) {
      if (run.blocks[i]) {
        write_block(w, *run.blocks[i]);
      } else {
        w.u8(10);
        w.var_uint(run.skip_len[i]);
      }
    }
  }
  u.delete_set.encode(w);
  return w.take();
}

}  // namespace vantreo::ydoc
