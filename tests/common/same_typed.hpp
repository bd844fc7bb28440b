// Whether two JSON values are the same value of the same types all the way down: == takes 3, 3u and 3.0
// for equal, and 0.0 for -0.0.
#pragma once

#include <cmath>
#include <cstddef>

#include <nlohmann/json.hpp>

namespace test_support {

inline bool same_typed(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type() || a != b) return false;
  if (a.is_object()) {
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_typed(*ia, *ib)) return false;
    }
  } else if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_typed(a[i], b[i])) return false;
    }
  } else if (a.is_number_float()) {
    return std::signbit(a.get<double>()) == std::signbit(b.get<double>());
  }
  return true;
}

}  // namespace test_support
