#pragma once
// Test helpers: the decoding error a call throws, and its path as text.

#include <stdexcept>
#include <string>

#include "core/model/coding.hpp"

namespace tamrel::testing {

template <class F>
coding::DecodingError decodingError(F&& f) {
  try {
    f();
  } catch (const coding::DecodingError& e) {
    return e;
  }
  throw std::runtime_error("decoded where it should fail");
}

inline std::string pathOf(const coding::DecodingError& e) {
  return coding::describePath(e.codingPath());
}

}  // namespace tamrel::testing
