#pragma once
#include <string>
#include <utility>
#include <vector>

#include "ydoc/doc.hpp"
#include "ydoc/dump.hpp"

namespace ydoc_test {

struct RootSpec {
  std::string name;
  bool map;
};

// Same text as the harness's dump: "name"=Y{...};"name"=Y[...]
inline std::string dump(const vantreo::ydoc::Doc& doc, const std::vector<RootSpec>& roots) {
  auto txn = doc.read();
  std::string out;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i) out.push_back(';');
    out += "\"" + roots[i].name + "\"=";
    if (roots[i].map) {
      auto m = txn.get_map(roots[i].name);
      out += m ? vantreo::ydoc::debug_text(txn, *m) : "Y{}";
    } else {
      auto a = txn.get_array(roots[i].name);
      out += a ? vantreo::ydoc::debug_text(txn, *a) : "Y[]";
    }
  }
  return out;
}

inline std::string roots_json(const std::vector<RootSpec>& roots) {
  std::string s = "[";
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i) s.push_back(',');
    s += "[\"" + roots[i].name + "\",\"" + (roots[i].map ? "map" : "array") + "\"]";
  }
  return s + "]";
}

}  // namespace ydoc_test
