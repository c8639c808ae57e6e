#pragma once
// Room made before a change is taken in, so that taking it in cannot fail.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace vantreo::session {

// Room for one more entry without a reallocation, growing geometrically.
template <class T>
void room_for_one(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(8, 2 * v.capacity()));
}

}  // namespace vantreo::session
