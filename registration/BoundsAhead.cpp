#include "registration/BoundsAhead.h"

#include <algorithm>
#include <cstddef>
#include <thread>
#include <utility>

namespace cloudreg {

namespace {

bool sameCube(const RotationCube& a, const RotationCube& b) {
    return a.minX == b.minX && a.minY == b.minY && a.minZ == b.minZ && a.width == b.width && a.level == b.level;
}

// Up to `count` cubes of `heap` in the order they will come off it (as long as
// nothing is pushed meanwhile), found by walking the heap from its root
// without changing it.
std::vector<RotationCube> nextInQueue(const std::vector<RotationCube>& heap, int count) {
    std::vector<RotationCube> next;
    if (count <= 0 || heap.empty()) {
        return next;
    }
    // Candidates are heap positions whose parents have been taken; the
    // smallest in cube order comes next.
    const CubeOrder order;
    auto later = [&](size_t a, size_t b) { return order(heap[a], heap[b]); };
    std::vector<size_t> candidates{0};
    while (!candidates.empty() && static_cast<int>(next.size()) < count) {
        std::pop_heap(candidates.begin(), candidates.end(), later);
        const size_t at = candidates.back();
        candidates.pop_back();
        next.push_back(heap[at]);
        for (size_t child = 2 * at + 1; child <= 2 * at + 2 && child < heap.size(); ++child) {
            candidates.push_back(child);
            std::push_heap(candidates.begin(), candidates.end(), later);
        }
    }
    return next;
}

}  // namespace

BoundsAhead::BoundsAhead(const ParallelRunner& runner, const std::vector<RotationCube>& queue, bool lowerFirst,
                         int32_t dataCount, Search search, Prepare prepare)
    : runner_(runner),
      queue_(queue),
      lowerFirst_(lowerFirst),
      dataCount_(dataCount),
      search_(std::move(search)),
      prepare_(std::move(prepare)) {
    // A split has up to 16 bound searches; enough splits ahead give every
    // thread a few, so that the search rarely waits for one.
    const int threads = runner_.threads();
    splitsAhead_ = threads > 1 ? 2 * threads : 0;
}

BoundsAhead::~BoundsAhead() { wait(); }

RotationSplit& BoundsAhead::splitOf(const RotationCube& node, float optimum) {
    RotationSplit& split = prepared(node);
    speculate(split, 0, lowerFirst_ ? ChildBound::Lower : ChildBound::Upper, optimum);
    return split;
}

RotationSplit& BoundsAhead::prepared(const RotationCube& node) {
    // Cubes are unique in the queue: each comes from splitting its parent once.
    RotationSplit* oldest = nullptr;
    for (const std::unique_ptr<RotationSplit>& split : splits_) {
        if (sameCube(split->node, node)) {
            split->lastUse = use_;
            return *split;
        }
        if (split->lastUse < use_ && (oldest == nullptr || split->lastUse < oldest->lastUse) && reclaim(*split)) {
            oldest = split.get();
        }
    }
    if (oldest == nullptr) {
        splits_.push_back(std::make_unique<RotationSplit>());
        oldest = splits_.back().get();
        for (RotationChild& child : oldest->children) {
            child.points.assign(static_cast<size_t>(dataCount_), Point3{0.0f, 0.0f, 0.0f});
        }
    }
    RotationSplit& split = *oldest;
    split.node = node;
    split.lastUse = use_;
    for (RotationChild& child : split.children) {
        child.upper.phase.store(BoundSearch::kIdle, std::memory_order_relaxed);
        child.lower.phase.store(BoundSearch::kIdle, std::memory_order_relaxed);
        child.upper.radii = nullptr;
    }
    prepare_(split, node);
    return split;
}

void BoundsAhead::request(RotationChild& child, BoundSearch& search, float start) {
    int phase = search.phase.load(std::memory_order_acquire);
    if (phase == BoundSearch::kDone && search.start == start) {
        return;  // computed from this very optimum already
    }
    if (phase == BoundSearch::kRunning) {
        return;  // a thread is at it; if it starts from an old optimum, boundFrom computes it again
    }
    if (phase == BoundSearch::kPending) {
        // Handed out from an old optimum and not begun: taken back, so that
        // its start can change. A thread that claimed it meanwhile keeps it.
        if (search.start == start ||
            !search.phase.compare_exchange_strong(phase, BoundSearch::kIdle, std::memory_order_acq_rel)) {
            return;
        }
    }
    search.start = start;
    search.phase.store(BoundSearch::kPending, std::memory_order_release);
    outstanding_.fetch_add(1, std::memory_order_relaxed);
    runner_.submit([this, &child, &search] {
        // An earlier hand-out that was taken back and handed out again
        // leaves two tasks for one search: whichever claims it computes it,
        // from the start it holds then.
        int expected = BoundSearch::kPending;
        if (search.phase.compare_exchange_strong(expected, BoundSearch::kRunning, std::memory_order_acq_rel)) {
            try {
                search.result = search_(child.points.data(), search.radii, search.start, search.scratch);
            } catch (...) {
                search.failure = std::current_exception();
            }
            search.phase.store(BoundSearch::kDone, std::memory_order_release);
        }
        outstanding_.fetch_sub(1, std::memory_order_acq_rel);
    });
}

void BoundsAhead::speculate(RotationSplit& current, int k, ChildBound which, float optimum) {
    handedSplit_ = &current;
    handedStart_ = optimum;
    // Splits prepared before this hand-out may be reused from here on.
    ++use_;
    current.lastUse = use_;
    if (runner_.threads() <= 1) {
        return;  // one thread computes each bound when the search needs it, and nothing twice
    }
    // This child's bounds from the one asked for on, in the order the search
    // asks for them, then every bound of the children after it.
    const ChildBound second = lowerFirst_ ? ChildBound::Upper : ChildBound::Lower;
    for (int c = k; c < 8; ++c) {
        RotationChild& child = current.children[c];
        if (!child.insideBall) {
            continue;
        }
        if (c > k || which != second) {
            request(child, lowerFirst_ ? child.lower : child.upper, optimum);
        }
        request(child, lowerFirst_ ? child.upper : child.lower, optimum);
    }
    // The next cubes in queue order, as far as the queue shows them now; a
    // cube the current split adds may still come first, which only leaves a
    // prepared split waiting longer.
    for (const RotationCube& next : nextInQueue(queue_, splitsAhead_)) {
        if (next.level > 0 && cannotBeSplit(next)) {
            continue;
        }
        RotationSplit& split = prepared(next);
        for (RotationChild& child : split.children) {
            if (child.insideBall) {
                request(child, child.upper, optimum);
                request(child, child.lower, optimum);
            }
        }
    }
}

bool BoundsAhead::reclaim(RotationSplit& split) {
    for (RotationChild& child : split.children) {
        for (BoundSearch* search : {&child.upper, &child.lower}) {
            int phase = BoundSearch::kPending;
            search->phase.compare_exchange_strong(phase, BoundSearch::kIdle, std::memory_order_acq_rel);
            if (search->phase.load(std::memory_order_acquire) == BoundSearch::kRunning) {
                return false;
            }
        }
    }
    return true;
}

TranslationSearchResult BoundsAhead::boundFrom(RotationSplit& split, int k, ChildBound which, float optimum,
                                               TranslationScratch& here) {
    if (&split != handedSplit_ || optimum != handedStart_) {
        speculate(split, k, which, optimum);
    }
    RotationChild& child = split.children[k];
    BoundSearch& search = which == ChildBound::Upper ? child.upper : child.lower;
    for (;;) {
        int phase = search.phase.load(std::memory_order_acquire);
        if (phase == BoundSearch::kRunning) {
            if (search.start == optimum) {
                std::this_thread::yield();  // the very result wanted, nearly there
                continue;
            }
            // From an old optimum and still running: computed here instead,
            // in this thread's own storage.
            return search_(child.points.data(), search.radii, optimum, here);
        }
        if (phase == BoundSearch::kPending &&
            !search.phase.compare_exchange_strong(phase, BoundSearch::kRunning, std::memory_order_acq_rel)) {
            continue;  // claimed by a thread just now
        }
        if (phase == BoundSearch::kDone) {
            if (search.failure) {
                std::rethrow_exception(search.failure);
            }
            if (search.start == optimum) {
                return search.result;  // equal starts give equal results, bit for bit
            }
        }
        // Never computed, or from an old optimum: computed now, in this
        // thread's own storage, warm from the searches before.
        search.start = optimum;
        search.result = search_(child.points.data(), search.radii, optimum, here);
        search.phase.store(BoundSearch::kDone, std::memory_order_release);
        return search.result;
    }
}

void BoundsAhead::wait() {
    while (outstanding_.load(std::memory_order_acquire) > 0) {
        std::this_thread::yield();
    }
}

}  // namespace cloudreg
