/*
 * Implements the out-of-line part of a point container that keeps either integer pairs plus a
 * factor index or plain doubles. Each growth or change of mode asks classFor for a capacity class,
 * fills a new arena block and then releases the old one. All arrays share one factor table, which
 * is appended to under a mutex.
 */
#include "platform/gdsii/GdsPointArray.h"

#include <algorithm>
#include <bit>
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
    // The search and the append run under one lock, so two threads cannot add the same factor
    // twice. A factor that is already stored is found even when the table is full.
    for (std::uint8_t i = 0; i < gFactorCount; ++i) {
        if (std::bit_cast<std::uint64_t>(detail::gPointFactors[i]) == std::bit_cast<std::uint64_t>(factor)) return i;
    }
    if (gFactorCount == kNoPointFactor) return kNoPointFactor;
    detail::gPointFactors[gFactorCount] = factor;
    return gFactorCount++;
}

std::uint8_t PointArray::classFor(size_type points) {
    if (points > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("point array too long");
    if (points < 128) return static_cast<std::uint8_t>(points);
    const int e = std::bit_width(points) - 1;  // 2^e <= points < 2^(e+1), e >= 7
    // The top three bits pick a quarter step, and leftover low bits round it up. For 200 points, e
    // is 7, top goes from 6 to 7, and class 131 holds 224. For 250, top would reach 8, so it wraps
    // to 4 with the next exponent: class 132, 256 points.
    size_type top = points >> (e - 2);          // 4 to 7
    int exponent = e;
    if ((points & ((size_type{1} << (e - 2)) - 1)) != 0 && ++top == 8) {
        top = 4;
        ++exponent;
    }
    return static_cast<std::uint8_t>(128 + (exponent - 7) * 4 + static_cast<int>(top - 4));
}

PointArray::PointArray(const PointArray& other) : factor_(other.factor_) {
    // factor_ is already set here, because reserve sizes the block through pointBytes().
    reserve(other.size_);
    if (other.size_ != 0) std::memcpy(data_, other.data_, other.size_ * pointBytes());
    size_ = other.size_;
}

void PointArray::swap(PointArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(factor_, other.factor_);
    std::swap(capacityClass_, other.capacityClass_);
}

void PointArray::reallocate(size_type wanted) {
    const std::uint8_t c = classFor(wanted);
    const std::size_t each = pointBytes();
    auto* block = static_cast<unsigned char*>(allocateElementBlock(capacityOf(c) * each));
    if (size_ != 0) std::memcpy(block, data_, size_ * each);
    release();
    data_ = block;
    capacityClass_ = c;
}

void PointArray::toDoubles(size_type needed) {
    const double factor = detail::gPointFactors[factor_];
    const auto* from = reinterpret_cast<const IntPoint*>(data_);
    // Taking at least the old capacity keeps the block from shrinking when the mode changes.
    const std::uint8_t c = classFor(std::max({needed, capacity(), std::size_t{1}}));
    auto* block = static_cast<Vec2*>(allocateElementBlock(capacityOf(c) * sizeof(Vec2)));
    for (std::size_t i = 0; i < size_; ++i) block[i] = {from[i].x * factor, from[i].y * factor};
    release();
    data_ = reinterpret_cast<unsigned char*>(block);
    capacityClass_ = c;
    factor_ = kNoPointFactor;
}

void PointArray::assign_integers(const std::int32_t* xy, size_type count, std::uint8_t factorIndex) {
    // A block of the same mode with enough room is reused; otherwise fresh takes the old block and
    // frees it on leaving the scope.
    if (integer_points() != (factorIndex != kNoPointFactor) || count > capacity()) {
        PointArray fresh;
        fresh.factor_ = factorIndex;
        fresh.reserve(count);
        swap(fresh);
    }
    factor_ = factorIndex;
    if (count != 0) std::memcpy(data_, xy, count * sizeof(IntPoint));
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
    releaseElementBlock(data_);
    data_ = nullptr;
    capacityClass_ = 0;
}

bool operator==(const PointArray& a, const PointArray& b) noexcept {
    if (a.size_ != b.size_) return false;
    // Equal bytes under one factor settle the answer; differing bytes still go to the comparison
    // by value.
    if (a.factor_ == b.factor_ && a.integer_points() &&
        std::memcmp(a.bytes(), b.bytes(), a.size_ * sizeof(PointArray::IntPoint)) == 0) {
        return true;
    }
    return std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace tv::gdsii
