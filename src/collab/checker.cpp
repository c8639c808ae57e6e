/*
 * Decodes a Yjs update into blocks and a delete set, and rejects malformed or oversized input with
 * the text of the first fault. Counts, start clocks and skip lengths go byte by byte through a
 * small state machine, in which one finished number often arms the next; block content is read
 * directly. Declared counts are held against the bytes left and the limits before memory is
 * reserved for them. Client runs come first, then the delete set, and a closing check requires
 * every declared item to be read and every byte used.
 */
#include "collab/checker.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "json/reader.hpp"

namespace vantreo::collab {

namespace {

// A Yjs peer parses the text of JSON, embed and format content when it
// loads it: text it cannot parse would stop every peer that takes our state.
bool json_text(std::string_view text) {
  json::Reader r(text);
  return r.skip_value() && r.finish();
}

constexpr std::string_view kVarint = "failed to decode variable length integer";
// Below 2^53 a JavaScript number holds each integer exactly, which client IDs in Yjs rely on.
constexpr std::uint64_t kClientLimit = std::uint64_t{1} << 53;
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

std::string end_of_buffer(std::uint64_t n) {
  return fmt::format("while trying to read more data (expected: {} bytes), an unexpected end of buffer was reached", n);
}

// The framing number the state machine is collecting; with None, bytes read are plain content.
enum class Framing : std::uint8_t { None, StartClock, BlockCount, ClientCount, DeleteClient, DeleteClientCount, RangeCount, SkipLength };
// What the current block still owes after its info byte. It is set in read_block and cleared when
// the length or shared type is read, so a leftover value shows a block that was not completed.
enum class Expect : std::uint8_t { None, AnyCount, DeletedLength, GcLength, SharedType };

// Rust's from_utf8 error texts.
std::optional<std::string> utf8_error(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return (s[k] & 0xC0) == 0x80; };
  while (i < n) {
    std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Sequence length from the lead byte. Zero marks bytes that cannot start a sequence:
    // continuation bytes, C0 and C1 (overlong forms) and F5 upwards.
    std::size_t w = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    auto bad = [&](int len) { return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i); };
    auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };
    if (w == 0) return bad(1);
    if (i + 1 >= n) return incomplete();
    std::uint8_t c1 = s[i + 1];
    if (w == 2) {
      if (!cont(i + 1)) return bad(1);
    } else if (w == 3) {
      // The second byte has a narrower range after some leads: E0 needs A0 or more, which rules
      // out overlong forms, and ED allows at most 9F, which rules out the surrogates.
      bool ok = (b == 0xE0 && c1 >= 0xA0 && c1 <= 0xBF) || (b >= 0xE1 && b <= 0xEC && c1 >= 0x80 && c1 <= 0xBF) ||
                (b == 0xED && c1 >= 0x80 && c1 <= 0x9F) || (b >= 0xEE && c1 >= 0x80 && c1 <= 0xBF);
      if (!ok) return bad(1);
      // Running out of input is reported only after the bytes present have passed: E2 82 at the
      // end is incomplete, while E2 28 is an invalid sequence of 1 byte.
      if (i + 2 >= n) return incomplete();
      if (!cont(i + 2)) return bad(2);
    } else {
      // F0 needs 90 or more to exclude overlong forms, and F4 allows at most 8F, so nothing above
      // U+10FFFF passes.
      bool ok = (b == 0xF0 && c1 >= 0x90 && c1 <= 0xBF) || (b >= 0xF1 && b <= 0xF3 && c1 >= 0x80 && c1 <= 0xBF) ||
                (b == 0xF4 && c1 >= 0x80 && c1 <= 0x8F);
      if (!ok) return bad(1);
      if (i + 2 >= n) return incomplete();
      if (!cont(i + 2)) return bad(2);
      if (i + 3 >= n) return incomplete();
      if (!cont(i + 3)) return bad(3);
    }
    i += w;
  }
  return std::nullopt;
}

// The reader keeps the first failure and stops there: once failed, every
// read yields zero without consuming input and every loop ends, so the
// caller sees the text of the first fault.

class CheckedUpdateReader {
 public:
  CheckedUpdateReader(std::span<const std::uint8_t> in, UpdateLimits limits)
      : input_(in), remaining_(in.size()), limits_(limits) {
    // The first number of an update is its count of client runs, so the machine starts out waiting
    // for it.
    pending_ = Framing::ClientCount;
  }

  std::expected<ydoc::Update, UpdateCheckError> run() {
    ydoc::Update out;
    // When this returns, the count has already armed what follows: the first run's block count or,
    // with no runs, the delete set's client count.
    std::uint64_t runs = read_framing();
    for (std::uint64_t r = 0; r < runs && !failed_; ++r) read_run(out);
    if (!failed_) read_delete_set(out);
    if (!failed_) finish();
    if (failed_) return std::unexpected(UpdateCheckError{std::move(error_)});
    return out;
  }

 private:
  void fail(std::string text) {
    if (failed_) return;
    failed_ = true;
    error_ = std::move(text);
  }

  std::uint64_t failed_zero(std::string text) {
    fail(std::move(text));
    return 0;
  }

  template <class V>
  void reserve_or_fail(V& v, std::uint64_t n) {
    // reserve throws length_error above max_size, which the bad_alloc handler below would not
    // catch, so such a count is refused first.
    if (n > v.max_size()) return fail(fmt::format("failed to allocate memory: capacity of {} elements overflows", n));
    // The one exception the check catches: the allocator's refusal becomes
    // the check's own text.
    try {
      v.reserve(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
      fail(fmt::format("failed to allocate memory: could not reserve {} elements", n));
    }
  }

  // ---- bytes -----------------------------------------------------------------
  std::uint8_t read_byte() {
    if (failed_) return 0;
    if (remaining_ == 0 || position_ >= input_.size()) {
      fail(end_of_buffer(1));
      return 0;
    }
    std::uint8_t b = input_[position_++];
    --remaining_;
    // While a framing number is open, each byte read here also goes to the state machine. Content
    // must therefore not be read until that number is finished.
    if (pending_ != Framing::None) feed(b);
    return b;
  }

  // Null once failed.
  const std::uint8_t* read_exact(std::uint64_t n) {
    if (failed_) return nullptr;
    // Comparing n with remaining_ first keeps position_ + n from wrapping on a huge length. The
    // bytes are not passed to feed, and the result points into the input itself.
    if (n > remaining_ || position_ + n > input_.size()) {
      fail(end_of_buffer(n));
      return nullptr;
    }
    const std::uint8_t* p = input_.data() + position_;
    position_ += n;
    remaining_ -= n;
    return p;
  }

  // ---- framing varints ---------------------------------------------------------
  void arm(Framing kind) {
    // Only one framing number can be open at a time, since the accumulator below is shared by all
    // kinds.
    if (pending_ != Framing::None) return fail("overlapping update varints");
    pending_ = kind;
    acc_ = 0;
    shift_ = 0;
    seen_ = 0;
  }

  void feed(std::uint8_t b) {
    Framing kind = pending_;
    // Cleared before the byte is judged, so that dispatch can arm the next number; it is put back
    // below when the continuation bit says more bytes follow.
    pending_ = Framing::None;
    std::uint64_t bits = b & 0x7F;
    // Refuses what does not fit 64 bits and what is not the shortest form. At shift 63 one bit of
    // room is left, so the tenth byte may only be 0 or 1 without a continuation bit. A closing
    // zero byte after others adds nothing: 80 00 is refused, while a lone 00 is zero.
    if (shift_ > 63 || (shift_ > 57 && (bits >> (64 - shift_)) != 0) || ((b & 0x80) && shift_ == 63) ||
        (!(b & 0x80) && b == 0 && seen_ > 0))
      return fail(std::string(kVarint));
    acc_ |= bits << shift_;
    ++seen_;
    if (b & 0x80) {
      shift_ += 7;
      pending_ = kind;
      return;
    }
    // Set before dispatch, so that read_framing stops after this byte even though dispatch may
    // already have armed the next number.
    completed_ = true;
    completed_value_ = acc_;
    dispatch(kind, acc_);
  }

  // False (and failed) when `v` does not fit 32 bits.
  bool check_u32(std::uint64_t v) {
    if (v < kU32Limit) return true;
    fail(std::string(kVarint));
    return false;
  }

  void dispatch(Framing kind, std::uint64_t v) {
    // Applies a finished number and, where the next item is also framing, arms it. A block count
    // arms nothing: the client ID after it is read as content by read_run, which then arms the
    // start clock itself.
    switch (kind) {
      case Framing::StartClock:
        if (!check_u32(v)) return;
        if (v > kMaxClock) return fail("clock exceeds the supported i32 range");
        clock_known_ = true;
        clock_ = static_cast<std::uint32_t>(v);
        return;
      case Framing::BlockCount: {
        if (!check_u32(v)) return;
        // A listed client must have at least one block, because a run is closed only by completing
        // its last block.
        if (v == 0 || clients_left_ == 0) return fail("update contains an empty client block set");
        // An unsigned sum smaller than one of its terms has wrapped.
        if (blocks_declared_ + v < blocks_declared_) return fail("update block count overflow");
        std::uint64_t total = blocks_declared_ + v;
        // A block takes at least one byte, so a count above the bytes left cannot be honest. This
        // also bounds the memory read_run reserves.
        if (v > remaining_ || total > limits_.max_blocks) return fail("update contains too many blocks");
        blocks_declared_ = total;
        blocks_left_ = static_cast<std::uint32_t>(v);
        return;
      }
      case Framing::ClientCount:
        if (!check_u32(v)) return;
        if (v > kMaxUpdateClients) return fail("update contains too many clients");
        clients_left_ = static_cast<std::uint32_t>(v);
        arm(v > 0 ? Framing::BlockCount : Framing::DeleteClientCount);
        return;
      case Framing::DeleteClient:
        if (v >= kClientLimit) return fail("client ID exceeds the 53-bit Yjs limit");
        arm(Framing::RangeCount);
        return;
      case Framing::DeleteClientCount:
        if (!check_u32(v)) return;
        if (v > kMaxUpdateClients) return fail("update delete set contains too many clients");
        delete_clients_left_ = static_cast<std::uint32_t>(v);
        return;
      case Framing::RangeCount: {
        if (!check_u32(v)) return;
        if (ranges_declared_ + v < ranges_declared_) return fail("update delete range count overflow");
        std::uint64_t total = ranges_declared_ + v;
        if (v > remaining_ || total > limits_.max_delete_ranges) return fail("update contains too many delete ranges");
        ranges_declared_ = total;
        ranges_left_ = static_cast<std::uint32_t>(v);
        // With no ranges to read, nothing later would bring ranges_left_ down to zero, so the
        // client is closed here.
        if (v == 0) close_delete_client();
        return;
      }
      case Framing::SkipLength:
        if (!check_u32(v)) return;
        if (v == 0) return fail("update contains an empty skip block");
        // A skip block has no content after its length, so it moves the clock and completes here,
        // before read_block gets the length back.
        advance_clock(v);
        complete_block();
        return;
      case Framing::None: return;
    }
  }

  // Reads bytes until the armed number is finished; the caller must make sure one is armed. By the
  // time the value is returned, dispatch has checked it and updated the counters.
  std::uint64_t read_framing() {
    completed_ = false;
    while (!completed_ && !failed_) read_byte();
    completed_ = false;
    return failed_ ? 0 : completed_value_;
  }

  // ---- checked varints -----------------------------------------------------------
  std::uint64_t read_checked_varint(bool bits32) {
    // This reader collects its own bits, so an open framing number would take the same bytes a
    // second time.
    if (pending_ != Framing::None) return failed_zero("unexpected checked varint during update framing");
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      std::uint8_t b = read_byte();
      if (failed_) return 0;
      std::uint64_t bits = b & 0x7F;
      // Nine bytes carry 63 bits, so the tenth may add only the last one and must end the number.
      if (i == 9 && (bits > 1 || (b & 0x80))) return failed_zero(std::string(kVarint));
      if (!(b & 0x80) && b == 0 && i > 0) return failed_zero(std::string(kVarint));
      // The lowest seven bits come first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
      v |= bits << (7 * i);
      if (!(b & 0x80)) {
        if (bits32 && !check_u32(v)) return 0;
        return v;
      }
    }
    return failed_zero(std::string(kVarint));
  }

  // ---- clocks and blocks -----------------------------------------------------------
  void advance_clock(std::uint64_t n) {
    if (!clock_known_) return fail("update block is missing its initial clock");
    // Added in 64 bits, so the sum cannot wrap before the two limits are tested.
    std::uint64_t sum = std::uint64_t{clock_} + n;
    if (sum > 0xFFFFFFFFull) return fail("update block clock overflows u32");
    if (sum > kMaxClock) return fail("clock exceeds the supported i32 range");
    clock_ = static_cast<std::uint32_t>(sum);
  }

  // Must come after advance_clock for the same block: completing a client's last block forgets the
  // clock, and a later advance would fail. That last block also arms the next client's block count
  // or, after the last client, the delete set's client count.
  void complete_block() {
    if (blocks_left_ == 0) return fail("update contains more blocks than declared");
    if (--blocks_left_ == 0) {
      clock_known_ = false;
      if (clients_left_ == 0) return fail("update client count underflow");
      --clients_left_;
      arm(clients_left_ > 0 ? Framing::BlockCount : Framing::DeleteClientCount);
    }
  }

  // Unlike complete_block this arms nothing; read_delete_set arms the next client ID itself.
  void close_delete_client() {
    if (delete_clients_left_ == 0) return fail("update delete client count underflow");
    --delete_clients_left_;
  }

  ydoc::ID read_id() {
    std::uint64_t client = read_checked_varint(false);
    if (client >= kClientLimit) fail("client ID exceeds the 53-bit Yjs limit");
    std::uint64_t clock = read_checked_varint(true);
    if (clock > kMaxClock) fail("clock exceeds the supported i32 range");
    if (failed_) return {};
    return ydoc::ID{client, static_cast<std::uint32_t>(clock)};
  }

  std::string read_string() {
    std::uint64_t n = read_checked_varint(true);
    // The length counts UTF-8 bytes, not characters. Zero is valid and gives an empty string.
    const std::uint8_t* p = read_exact(n);
    if (!p) return {};
    if (auto e = utf8_error(p, n)) {
      fail(std::move(*e));
      return {};
    }
    return std::string(reinterpret_cast<const char*>(p), n);
  }

  std::uint32_t read_length_field() {
    std::uint64_t n = read_checked_varint(true);
    if (failed_) return 0;
    Expect e = expected_;
    // Cleared before the cases run, so each expectation is met once and a second length for the
    // same block fails.
    expected_ = Expect::None;
    switch (e) {
      case Expect::AnyCount: {
        if (values_declared_ + n < values_declared_) return failed_zero("update value count overflow");
        std::uint64_t total = values_declared_ + n;
        // Checked here because read_block reserves room for n values right after; each value takes
        // at least one byte.
        if (total > limits_.max_values || n > remaining_) return failed_zero("update contains too many values");
        values_declared_ = total;
        values_left_ = static_cast<std::uint32_t>(n);
        any_length_ = static_cast<std::uint32_t>(n);
        // A block with values is completed by read_block after its last one. With none there is no
        // last one, so it is completed here and the clock stays put.
        if (n == 0) complete_block();
        break;
      }
      case Expect::DeletedLength:
        advance_clock(n);
        complete_block();
        break;
      case Expect::GcLength:
        if (n == 0) return failed_zero("update contains an empty GC block");
        advance_clock(n);
        complete_block();
        break;
      case Expect::SharedType: return failed_zero("shared type block contains a length");
      case Expect::None: return failed_zero("update contains an unexpected block length");
    }
    return static_cast<std::uint32_t>(n);
  }

  void read_run(ydoc::Update& out) {
    std::uint64_t count = read_framing();
    if (blocks_left_ == 0) return fail("update client is missing its block count");
    std::uint64_t client = read_checked_varint(false);
    if (client >= kClientLimit) return fail("client ID exceeds the 53-bit Yjs limit");
    // The client ID just read is content, so the start clock can only be armed after it.
    arm(Framing::StartClock);
    std::uint32_t clock = static_cast<std::uint32_t>(read_framing());
    if (failed_) return;
    auto& blocks = out.clients[client];
    // A client may appear in more than one run; its blocks are then appended to the same list,
    // hence the current size in the sum.
    reserve_or_fail(blocks, blocks.size() + count);
    for (std::uint64_t i = 0; i < count && !failed_; ++i) {
      ydoc::Block b = read_block(clock);
      // This local clock numbers the blocks. It moves in step with clock_ but outlives it, as
      // completing the run's last block marks clock_ unknown.
      clock += b.length;
      blocks.push_back(std::move(b));
    }
  }

  ydoc::Block read_block(std::uint32_t clock) {
    ydoc::Block b;
    if (expected_ != Expect::None) {
      fail("update block is missing its content length");
      return b;
    }
    std::uint8_t info = read_byte();
    if (failed_) return b;
    // The client is 0 for now; check_update fills in the run's client once the whole update has
    // passed.
    b.id = ydoc::ID{0, clock};
    if (info == 0) {
      b.kind = ydoc::Block::Kind::GC;
      expected_ = Expect::GcLength;
      b.length = read_length_field();
      return b;
    }
    // Compared as a whole byte, as with 0 above: 0x8A also has 10 in its low bits but ends in the
    // unsupported case below.
    if (info == 10) {
      b.kind = ydoc::Block::Kind::Skip;
      arm(Framing::SkipLength);
      b.length = static_cast<std::uint32_t>(read_framing());
      return b;
    }
    // The low four bits name the content. Of the high bits, 0x80 announces a left origin, 0x40 a
    // right origin and 0x20 a key within the parent.
    switch (info & 0x0F) {
      case 1: expected_ = Expect::DeletedLength; b.content = ydoc::Block::Content::Deleted; break;
      case 2: expected_ = Expect::AnyCount; b.content = ydoc::Block::Content::Json; break;
      case 7: expected_ = Expect::SharedType; b.content = ydoc::Block::Content::Type; break;
      case 8: expected_ = Expect::AnyCount; b.content = ydoc::Block::Content::Any; break;
      // Content the workbook never reads is held and relayed as it came:
      // binary, string, embed, format and sub-document content.
      case 3:
      case 4:
      case 5:
      case 6:
      case 9: b.content = static_cast<ydoc::Block::Content>(info & 0x0F); break;
      default: fail("update contains an unsupported block type"); return b;
    }
    b.kind = ydoc::Block::Kind::Item;
    if (info & 0x80) b.origin = read_id();
    if (info & 0x40) b.right_origin = read_id();
    // The parent is written only when neither origin is, since Yjs otherwise takes it from the
    // neighbouring item. Info 0x28 thus reads a parent and a key before its values, while 0xA8
    // reads a left origin and neither of the two.
    if (!(info & 0xC0)) {
      std::uint64_t p = read_checked_varint(true);
      if (p == 1) {
        b.parent = ydoc::Block::Parent::Root;
        b.parent_root = read_string();
      } else if (p == 0) {
        b.parent = ydoc::Block::Parent::Id;
        b.parent_id = read_id();
      } else {
        fail("update contains invalid parent info");
        return b;
      }
      if (info & 0x20) b.parent_sub = read_string();
    }
    switch (b.content) {
      case ydoc::Block::Content::Deleted: b.length = read_length_field(); break;
      case ydoc::Block::Content::Type: {
        Expect e = expected_;
        expected_ = Expect::None;
        if (e != Expect::SharedType) fail("update contains an unexpected shared type");
        std::uint8_t t = read_byte();
        if (t > ydoc::kMaxTypeRef) fail("update contains an unsupported shared type");
        if (failed_) return b;
        b.type_ref = static_cast<ydoc::TypeRef>(t);
        if (ydoc::type_has_name(b.type_ref)) b.type_name = read_string();
        // A shared type takes one clock step, whatever is later put into it.
        b.length = 1;
        advance_clock(1);
        complete_block();
        break;
      }
      case ydoc::Block::Content::Any:
      case ydoc::Block::Content::Json: {
        std::uint32_t n = read_length_field();
        if (failed_) return b;
        b.length = n;
        reserve_or_fail(b.values, n);
        for (std::uint32_t i = 0; i < n && !failed_; ++i) {
          if (values_left_ == 0) {
            fail("update contains an undeclared value");
            break;
          }
          // Both branches count against the value limit: read_value does it itself, while a JSON
          // element, being a bare string, is counted explicitly.
          if (b.content == ydoc::Block::Content::Any) {
            b.values.push_back(read_value(0));
          } else if (count_value(0)) {
            // A JSON element: its text, kept as a string ("undefined" stands
            // for the value of that name).
            std::string text = read_string();
            if (!failed_ && text != "undefined" && !json_text(text)) fail("update contains content that is not JSON");
            b.values.push_back(ydoc::Any::string(std::move(text)));
          }
          // The clock moves once, after the last value, by the length read at the start: three
          // values from clock 5 leave it at 8. Completing the block earlier could arm a framing
          // number that would swallow the bytes of the remaining values.
          if (--values_left_ == 0) {
            advance_clock(any_length_);
            any_length_ = 0;
            complete_block();
          }
        }
        break;
      }
      case ydoc::Block::Content::String:
        b.text = read_string();
        // Yjs counts text in UTF-16 units, so a character above U+FFFF takes two clock steps
        // although it is one code point.
        b.length = ydoc::utf16_length(b.text);
        advance_clock(b.length);
        complete_block();
        break;
      case ydoc::Block::Content::Binary:
      case ydoc::Block::Content::Embed:
      case ydoc::Block::Content::Format:
      case ydoc::Block::Content::Doc: {
        // Marks where the content begins. It is parsed below only to check it and find its end;
        // the bytes are then kept unchanged, length prefixes included.
        std::uint64_t start = position_;
        if (b.content == ydoc::Block::Content::Binary) {
          read_exact(read_checked_varint(true));
        } else if (b.content == ydoc::Block::Content::Doc) {
          read_string();
          read_value(0);
        } else {
          // Embed: a JSON text; format: a key, then a JSON text.
          std::string text = read_string();
          if (b.content == ydoc::Block::Content::Format) text = read_string();
          if (!failed_ && !json_text(text)) fail("update contains content that is not JSON");
        }
        if (failed_) return b;
        b.raw.assign(input_.begin() + static_cast<std::ptrdiff_t>(start), input_.begin() + static_cast<std::ptrdiff_t>(position_));
        // Each of these kinds takes one clock step, however many bytes it holds.
        b.length = 1;
        advance_clock(1);
        complete_block();
        break;
      }
    }
    return b;
  }

  // ---- values -----------------------------------------------------------------------
  double read_signed_varint() {
    std::uint8_t b = read_byte();
    if (failed_) return 0.0;
    bool negative = (b & 0x40) != 0;
    // The first byte holds a continuation bit, a sign bit and six bits of value; later bytes hold
    // seven. C1 01 is negative with 1 + (1 << 6), so -65.
    std::uint64_t v = b & 0x3F;
    if (!(b & 0x80)) {
      // Yjs writes -0 as this one byte: the sign alone.
      if (b == 0x40) return -0.0;
      return negative ? -static_cast<double>(v) : static_cast<double>(v);
    }
    unsigned shift = 6;
    for (int i = 1;; ++i) {
      b = read_byte();
      std::uint64_t bits = b & 0x7F;
      // The tenth byte lands at shift 62, and a limit of 1 keeps the magnitude below 2^63.
      if (i == 9) {
        // Reads one byte further before failing, so that input ending here is reported as an end
        // of buffer, not as a bad number.
        if (b & 0x80) read_byte();
        if (b & 0x80 || bits > 1) fail(std::string(kVarint));
      }
      if (!(b & 0x80) && b == 0) fail(std::string(kVarint));
      if (failed_) return 0.0;
      v |= bits << shift;
      if (!(b & 0x80)) break;
      shift += 7;
    }
    double d = static_cast<double>(v);
    return negative ? -d : d;
  }

  std::uint64_t container_count(std::string_view too_long) {
    std::uint64_t n = read_checked_varint(false);
    // The guard keeps the subtraction from wrapping if the count has passed the limit. Nothing is
    // charged here; read_value counts the entries one by one.
    std::uint64_t allowed = values_read_ > limits_.max_values ? 0 : limits_.max_values - values_read_;
    if (n > remaining_) return failed_zero(std::string(too_long));
    if (n > allowed) return failed_zero("update contains too many values");
    return n;
  }

  // Counts one value read at `depth` against the caps; false once failed.
  bool count_value(std::size_t depth) {
    // Depth starts at 0 and grows by one per container, so this also bounds the recursion of
    // read_value.
    if (depth >= ydoc::kMaxAnyDepth) fail("update value nesting exceeds 64 levels");
    else if (values_read_ == UINT64_MAX) fail("update value count overflow");
    else if (values_read_++ >= limits_.max_values) fail("update contains too many values");
    // The limit test compares before it increments: with a limit of 3, values one to three pass
    // and the fourth fails.
    return !failed_;
  }

  ydoc::Any read_value(std::size_t depth) {
    // The result can be ignored, because after a failure read_byte yields zero and the next line
    // returns.
    count_value(depth);
    std::uint8_t tag = read_byte();
    if (failed_) return ydoc::Any::undefined();
    switch (tag) {
      case 127: return ydoc::Any::undefined();
      case 126: return ydoc::Any::null();
      case 125: return ydoc::Any::number(read_signed_varint());
      case 124: {
        const std::uint8_t* p = read_exact(4);
        if (!p) return ydoc::Any::undefined();
        // Floats, doubles and 64-bit integers are stored with the highest byte first, so the value
        // is put together by shifts, whatever the byte order of the machine.
        std::uint32_t bits = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
        return ydoc::Any::number(static_cast<double>(std::bit_cast<float>(bits)));
      }
      case 123:
      case 122: {
        const std::uint8_t* p = read_exact(8);
        if (!p) return ydoc::Any::undefined();
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
        if (tag == 123) return ydoc::Any::number(std::bit_cast<double>(bits));
        return ydoc::Any::bigint(static_cast<std::int64_t>(bits));
      }
      case 121: return ydoc::Any::boolean(false);
      case 120: return ydoc::Any::boolean(true);
      case 119: return ydoc::Any::string(read_string());
      case 118: {
        std::uint64_t n = container_count("update map length exceeds its payload");
        std::vector<ydoc::AnyField> fields;
        reserve_or_fail(fields, n);
        for (std::uint64_t i = 0; i < n && !failed_; ++i) {
          std::string k = read_string();
          ydoc::Any v = read_value(depth + 1);
          fields.emplace_back(std::move(k), std::move(v));
        }
        return ydoc::Any::object(std::move(fields));
      }
      case 117: {
        std::uint64_t n = container_count("update array length exceeds its payload");
        std::vector<ydoc::Any> items;
        reserve_or_fail(items, n);
        for (std::uint64_t i = 0; i < n && !failed_; ++i) items.push_back(read_value(depth + 1));
        return ydoc::Any::array(std::move(items));
      }
      case 116: {
        std::uint64_t n = read_checked_varint(true);
        const std::uint8_t* p = read_exact(n);
        if (!p) return ydoc::Any::undefined();
        return ydoc::Any::bytes(std::span<const std::uint8_t>(p, n));
      }
      default: fail("while reading, an unexpected value was found"); return ydoc::Any::undefined();
    }
  }

  // ---- delete set ---------------------------------------------------------------------
  void read_delete_set(ydoc::Update& out) {
    // Already armed by the last block of the last client or, in an update without clients, by the
    // client count of zero.
    std::uint64_t entries = read_framing();
    std::vector<std::pair<std::uint64_t, std::vector<ydoc::DeleteRange>>> clients;
    // Maps a client to its position in the list above, which keeps the order in which clients
    // first appear.
    std::unordered_map<std::uint64_t, std::size_t> index;
    for (std::uint64_t e = 0; e < entries && !failed_; ++e) {
      delete_clock_known_ = false;
      // Arms the client ID only when no number is open, a client is still owed and the previous
      // client's ranges have all been read.
      if (pending_ == Framing::None && delete_clients_left_ > 0 && ranges_left_ == 0) arm(Framing::DeleteClient);
      std::uint64_t client = read_framing();
      // No arming is needed in between: finishing the client ID arms the range count.
      std::uint64_t count = read_framing();
      if (failed_) return;
      std::vector<ydoc::DeleteRange> ranges;
      reserve_or_fail(ranges, count);
      for (std::uint64_t r = 0; r < count && !failed_; ++r) {
        if (ranges_left_ == 0) return fail("update contains an undeclared delete range");
        std::uint64_t clock = read_checked_varint(true);
        if (clock > kMaxClock) return fail("clock exceeds the supported i32 range");
        delete_clock_known_ = true;
        delete_clock_ = static_cast<std::uint32_t>(clock);
        std::uint64_t len = read_checked_varint(true);
        if (len == 0) return fail("update contains an empty delete range");
        if (!delete_clock_known_) return fail("delete range is missing its clock");
        // The end is exclusive: clock 10 with length 5 covers 10 to 14 and ends at 15.
        std::uint64_t end = std::uint64_t{delete_clock_} + len;
        if (end > 0xFFFFFFFFull) return fail("delete range clock overflows u32");
        if (end > kMaxClock) return fail("clock exceeds the supported i32 range");
        // The last declared range closes the client, which the arming condition at the top of the
        // loop depends on.
        if (--ranges_left_ == 0) close_delete_client();
        ranges.push_back(ydoc::DeleteRange{delete_clock_, static_cast<std::uint32_t>(len)});
      }
      if (auto it = index.find(client); it != index.end()) {
        // A client listed again keeps its place but takes the later ranges instead of the earlier
        // ones. Both lists have counted against the range limit.
        clients[it->second].second = std::move(ranges);
      } else {
        index.emplace(client, clients.size());
        clients.emplace_back(client, std::move(ranges));
      }
    }
    if (failed_) return;
    // Ranges reach the result only after every entry has passed.
    for (auto& [client, ranges] : clients) {
      for (const auto& r : ranges) out.delete_set.add(client, r.clock, r.len);
    }
    out.delete_set.normalize();
  }

  void finish() {
    // Anything still open or owed means the input stopped short of what it declared.
    if (pending_ != Framing::None || clients_left_ > 0 || blocks_left_ > 0 || values_left_ > 0 ||
        delete_clients_left_ > 0 || ranges_left_ > 0 || expected_ != Expect::None)
      fail("update ended before its declared content");
    // Each read moves position_ and remaining_ by the same amount, so a difference would mean that
    // one of them was changed alone.
    if (remaining_ != input_.size() - position_) return fail("update decoder length mismatch");
    if (position_ != input_.size()) return fail("update contains trailing bytes");
  }

  bool failed_ = false;
  std::string error_;
  bool clock_known_ = false;
  // Clock of the next block in the current run, valid only while clock_known_ is set.
  std::uint32_t clock_ = 0;
  bool delete_clock_known_ = false;
  std::uint32_t delete_clock_ = 0;
  Framing pending_ = Framing::None;
  // Progress of the open framing number: bits so far, shift for the next seven, and bytes taken.
  // arm resets all three.
  std::uint64_t acc_ = 0;
  std::uint32_t shift_ = 0;
  std::uint8_t seen_ = 0;
  bool completed_ = false;
  std::uint64_t completed_value_ = 0;
  std::span<const std::uint8_t> input_;
  std::uint64_t position_ = 0;
  std::uint64_t remaining_;
  UpdateLimits limits_;
  // Running totals over the whole update, held against the limits. values_declared_ counts only
  // the top-level values of blocks, while values_read_ also counts nested ones.
  std::uint64_t blocks_declared_ = 0, values_declared_ = 0, values_read_ = 0, ranges_declared_ = 0;
  // What is still owed at the current point; these count down, and finish requires them to be
  // zero, except any_length_, which holds the clock steps of the open value block.
  std::uint32_t clients_left_ = 0, blocks_left_ = 0, values_left_ = 0, any_length_ = 0, delete_clients_left_ = 0,
                ranges_left_ = 0;
  Expect expected_ = Expect::None;
};

}  // namespace

std::expected<ydoc::Update, UpdateCheckError> check_update(std::span<const std::uint8_t> update, UpdateLimits limits) {
  // Covers allocations outside reserve_or_fail, such as strings and map nodes, so running out of
  // memory is also returned as an error.
  try {
    auto u = CheckedUpdateReader(update, limits).run();
    if (!u) return u;
    // Block IDs carry their run's client.
    for (auto& [client, blocks] : u->clients)
      for (auto& b : blocks) b.id.client = client;
    return u;
  } catch (const std::bad_alloc&) {
    return std::unexpected(UpdateCheckError{"failed to allocate memory: out of memory"});
  }
}

std::expected<std::vector<ydoc::Update>, UpdateCheckError> check_update_in_list(
    const std::vector<std::vector<std::uint8_t>>& updates) {
  std::vector<ydoc::Update> out;
  out.reserve(updates.size());
  for (const auto& u : updates) {
    // Each update gets limits based on its own size, so a large one does not widen what a small
    // one may declare.
    auto r = check_update(u, UpdateLimits::peer(u.size()));
    // One bad update rejects the whole list, and those already decoded are dropped.
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// Applies the same rules as read_checked_varint, but on a plain cursor without framing or a stored
// failure. Bytes taken before an error stay consumed, so the cursor is not back at the start of
// the number.
std::expected<std::uint64_t, UpdateCheckError> VarintCursor::read(bool bits32) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= in_.size()) return std::unexpected(UpdateCheckError{end_of_buffer(1)});
    std::uint8_t b = in_[pos_++];
    std::uint64_t bits = b & 0x7F;
    if (i == 9 && (bits > 1 || (b & 0x80))) return std::unexpected(UpdateCheckError{std::string(kVarint)});
    if (!(b & 0x80) && b == 0 && i > 0) return std::unexpected(UpdateCheckError{std::string(kVarint)});
    v |= bits << (7 * i);
    if (!(b & 0x80)) {
      if (bits32 && v >= kU32Limit) return std::unexpected(UpdateCheckError{std::string(kVarint)});
      return v;
    }
  }
  return std::unexpected(UpdateCheckError{std::string(kVarint)});
}

}  // namespace vantreo::collab
