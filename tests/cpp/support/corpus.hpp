// Where the external workbook corpus lives: the folder named by the
// VANTREO_CORPUS environment variable. Unit tests never depend on it; the
// corpus-wide checks skip with a visible reason when it is not given.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vantreo::test_corpus {

inline std::string root() {
  const char* dir = std::getenv("VANTREO_CORPUS");
  return dir ? std::string(dir) : std::string();
}

// The whole file, bytes as they are.
inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline constexpr const char* kNoCorpus = "VANTREO_CORPUS is not set: corpus checks skipped";

}  // namespace vantreo::test_corpus
