#include "platform/gdsii/GdsPointArray.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>

#include "platform/gdsii/GdsArena.h"

namespace tv::gdsii {

namespace detail {
double gPointFactors[kNoPointFactor] = {};
}  // namespace detail

namespace {
constinit std::mutex gFactorMutex;
std::uint8_t gFactorCount = 0;  // under gFactorMutex
}  // namespace

std::uint8_t pointFactorIndex(double factor) noexcept {
    if (!std::isfinite(factor) || !(factor > 0.0)) return kNoPointFactor;
    const std::lock_guard lock(gFactorMutex);
    for (std::uint8_t i = 0; i < gFactorCount; ++i) {
        if (std::bit_cast<std::uint64_t>(detail::gPointFactors[i]) == std::bit_cast<std::uint64_t>(factor)) return i;
    }
    if (gFactorCount == kNoPointFactor) return kNoPointFactor;
    detail::gPointFactors[gFactorCount] = factor;
    return gFactorCount++;
}

PointArray::PointArray(const PointArray& other) : PointArray() {
    factor_ = other.factor_;
    capacity_ = static_cast<std::uint32_t>(kInlineBytes / pointBytes());
    reserve(other.size_);
    std::memcpy(bytes(), other.bytes(), other.size_ * pointBytes());
    size_ = other.size_;
}

void PointArray::swap(PointArray& other) noexcept {
    unsigned char mine[kInlineBytes];
    std::memcpy(mine, inline_, kInlineBytes);
    std::memcpy(inline_, other.inline_, kInlineBytes);
    std::memcpy(other.inline_, mine, kInlineBytes);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(factor_, other.factor_);
    std::swap(onHeap_, other.onHeap_);
}

void PointArray::reallocate(size_type wanted) {
    if (wanted > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("point array too long");
    const std::size_t each = pointBytes();
    if (wanted * each <= kInlineBytes && !onHeap_) return;  // the inline places already hold it
    auto* block = static_cast<unsigned char*>(allocateElementBlock(wanted * each));
    std::memcpy(block, bytes(), size_ * each);
    release();
    heap_ = block;
    onHeap_ = true;
    capacity_ = static_cast<std::uint32_t>(wanted);
}

void PointArray::toDoubles(size_type needed) {
    const double factor = detail::gPointFactors[factor_];
    const auto* from = reinterpret_cast<const IntPoint*>(bytes());
    const std::size_t places = std::max({needed, std::size_t{size_}, kInlineBytes / sizeof(Vec2)});
    if (places * sizeof(Vec2) <= kInlineBytes) {
        // Inline to inline: the integers are read before the doubles overwrite them.
        Vec2 points[kInlineBytes / sizeof(Vec2)];
        for (std::size_t i = 0; i < size_; ++i) points[i] = {from[i].x * factor, from[i].y * factor};
        release();
        std::memcpy(inline_, points, sizeof points);
    } else {
        auto* block = static_cast<Vec2*>(allocateElementBlock(places * sizeof(Vec2)));
        for (std::size_t i = 0; i < size_; ++i) block[i] = {from[i].x * factor, from[i].y * factor};
        release();
        heap_ = reinterpret_cast<unsigned char*>(block);
        onHeap_ = true;
    }
    capacity_ = static_cast<std::uint32_t>(places);
    factor_ = kNoPointFactor;
}

void PointArray::assign_integers(const std::int32_t* xy, size_type count, std::uint8_t factorIndex) {
    if (integer_points() != (factorIndex != kNoPointFactor) || count > capacity_) {
        PointArray fresh;
        fresh.factor_ = factorIndex;
        fresh.capacity_ = static_cast<std::uint32_t>(kInlineBytes / sizeof(IntPoint));
        fresh.reserve(count);
        swap(fresh);
    }
    factor_ = factorIndex;
    if (count != 0) std::memcpy(bytes(), xy, count * sizeof(IntPoint));
    size_ = static_cast<std::uint32_t>(count);
}

void PointArray::unique() noexcept {
    if (size_ < 2) return;
    const std::size_t each = pointBytes();
    unsigned char* data = bytes();
    std::size_t kept = 1;
    Vec2 last = (*this)[0];
    for (std::size_t i = 1; i < size_; ++i) {
        const Vec2 point = (*this)[i];
        if (point == last) continue;
        if (kept != i) std::memcpy(data + kept * each, data + i * each, each);
        ++kept;
        last = point;
    }
    size_ = static_cast<std::uint32_t>(kept);
}

void PointArray::release() noexcept {
    if (onHeap_) releaseElementBlock(heap_);
    onHeap_ = false;
}

bool operator==(const PointArray& a, const PointArray& b) noexcept {
    if (a.size_ != b.size_) return false;
    if (a.factor_ == b.factor_ && a.integer_points() &&
        std::memcmp(a.bytes(), b.bytes(), a.size_ * sizeof(PointArray::IntPoint)) == 0) {
        return true;
    }
    return std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace tv::gdsii
