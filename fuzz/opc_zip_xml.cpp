// Fuzzes ZIP package reading and XML part decoding: the input is opened as a
// package and, whether it opens or not, decoded and parsed as one XML part by
// every reader of the package container.
#include <cstddef>
#include <cstdint>
#include <string_view>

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
  return 0;
}
