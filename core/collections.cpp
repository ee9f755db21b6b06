// The self-sorting string array of the catalogue core.
#include "core/collections.h"

#include <algorithm>
#include <utility>

#include "core/text.h"

namespace lum {

void CSortStringArray::Sort() {
    // A stable sort under the case-insensitive order puts the elements exactly where repeated
    // bubble passes (swapping only a strictly greater neighbour) would, without their cost.
    std::stable_sort(begin(), end(), [](const std::string& a, const std::string& b) {
        return CompareNoCase(a, b) < 0;
    });
}

}  // namespace lum
