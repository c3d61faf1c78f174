// Reading the shared test vectors.
#pragma once

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace tessarn::hub::testing {

inline std::string testdata_path(const std::string& relative) {
  return std::string(TESSARN_TESTDATA) + "/" + relative;
}

// The file's octets, unchanged.
inline std::string read_binary(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace tessarn::hub::testing
