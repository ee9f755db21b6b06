// The self-sorting string array of the catalogue core.
#include "core/collections.h"

#include <algorithm>
#include <utility>

#include "core/text.h"

namespace lum {

void CSortStringArray::Sort() {
    // A stable sort under the case-insensitive order puts the elements exactly where repeated
    // SwapIfGreater passes would, without the quadratic number of passes.
    std::stable_sort(begin(), end(), [](const std::string& a, const std::string& b) {
        return CompareNoCase(a, b) < 0;
    });
}

int CSortStringArray::SwapIfGreater(size_t i) {
    if (i + 1 >= size()) return 0;
    std::string& left = (*this)[i];
    std::string& right = (*this)[i + 1];
    if (CompareNoCase(left, right) <= 0) return 0;
    std::swap(left, right);
    return 1;
}

}  // namespace lum
