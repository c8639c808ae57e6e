// Fuzzes ZIP package reading and XML part decoding: the input is opened as a
// package and, whether it opens or not, decoded and parsed as one XML part by
// every reader of the package container. The input is also taken as a raw
// deflate stream: what it inflates to is edited and re-deflated by splicing,
// which must inflate to the edited text.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "opc/deflate_splice.hpp"

#include "opc/package.hpp"
#include "opc/part_template.hpp"
#include "opc/relationships.hpp"
#include "opc/xml_tokenizer.hpp"
#include "opc/xml_tree.hpp"

namespace {

using namespace vantreo::opc;

void parse_xml(std::string_view bytes) {
  if (auto decoded = decode_part_text(bytes)) {
    if (auto tree = build_tree(decoded->text, 100000)) {
      (void)has_valid_qualified_names(tree->root);
      (void)find_descendant(tree->root.children, "c");
      (void)internal_relationships(tree->root.children);
      std::vector<SpanRewrite> rw{SpanRewrite::text(tree->root.content_start, tree->root.content_end, "x&y")};
      (void)apply_span_rewrites(*decoded, rw);
    }
  }
  TreeBudget budget{50000, 1 << 20};
  (void)parse_part_tree_budgeted(budget, bytes);
  (void)read_relationship_list(bytes);
  (void)read_content_types(bytes);
  if (auto t = PartTemplate::parse(bytes)) {
    std::vector<std::string> kids{"<si/>"};
    (void)t->render("si", kids, std::vector<AttributeOverride>{{"count", "1"}});
    std::vector<GeneratedChild> gen{{"sheetData", "<sheetData/>"}, {"cols", std::nullopt}};
    (void)t->merge_children(gen, [](std::string_view n) -> std::uint64_t { return n.size(); });
    (void)write_root_start_tag(*t, "<a><b/></a>");
  }
  (void)parse_fragment_start_tag(bytes);
  XmlTokenizer tok(bytes, XmlTokenizerOptions{true, 64});
  XmlEvent ev;
  while (tok.next(ev) && ev.kind != XmlEventKind::Eof) {
    if (ev.kind == XmlEventKind::StartTag) (void)read_attribute_list(ev.body);
  }
}

// What a raw deflate stream inflates to, up to `cap` bytes; nothing when it
// is not a whole stream within the cap.
std::optional<std::string> inflate_raw(std::string_view raw, std::size_t cap) {
  z_stream s{};
  if (inflateInit2(&s, -MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out(cap, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  s.avail_in = static_cast<uInt>(raw.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&s, Z_FINISH);
  out.resize(s.total_out);
  inflateEnd(&s);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

void splice_round_trip(std::string_view raw) {
  auto before = inflate_raw(raw, 1 << 20);
  if (!before || before->empty()) return;
  // An edit chosen by the stream's own last bytes.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(raw[raw.size() - 1 - i % raw.size()]); };
  const std::size_t at = (b(0) | (b(1) << 8) | (b(2) << 16)) % before->size();
  std::string now = *before;
  now.replace(at, b(3) % 16, std::string(b(4) % 16, static_cast<char>(b(5))));
  if (now == *before) return;
  auto spliced = splice_deflate(raw, *before, now, 1 + b(6) % 9, 0);
  if (!spliced) std::abort();  // the stream inflated, so its blocks walk
  if (!*spliced) return;
  auto again = inflate_raw(**spliced, now.size() + 1);
  if (!again || *again != now) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Small limits keep a single input cheap; the caps themselves are exercised.
  auto parts = read_package(bytes, PackageLimits{64, 1 << 22});
  if (parts) {
    for (const PackagePart& p : *parts) parse_xml(p.data);
    if (auto out = write_package_patched(*parts, bytes)) (void)read_package(*out);
  }
  parse_xml(bytes);
  splice_round_trip(bytes);
  return 0;
}
