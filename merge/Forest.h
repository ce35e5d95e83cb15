#pragma once

// Disjoint sets of views, each set named by its lowest view.

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

namespace cloudreg::merge {

class Forest {
public:
    explicit Forest(size_t count) : parent_(count) { std::iota(parent_.begin(), parent_.end(), 0); }
    int root(int v) {
        while (at(v) != v) v = at(v) = at(at(v));
        return v;
    }
    // False when they were joined already.
    bool join(int a, int b) {
        a = root(a);
        b = root(b);
        if (a == b) return false;
        at(std::max(a, b)) = std::min(a, b);
        return true;
    }

private:
    int& at(int v) { return parent_[static_cast<size_t>(v)]; }
    std::vector<int> parent_;
};

}  // namespace cloudreg::merge
