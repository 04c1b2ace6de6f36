#pragma once

// The points of a polygon or path, held as compactly as their values allow.
//
// Nearly every point a read stores is the file's integer pair times the
// library's coordinate factor. Such an array keeps the two int32s (8 bytes a
// point) and the index of its factor in a small process-wide table, and gives
// back double(n) * factor on every read: the very double the reader used to
// store. Writing a value that is not exactly such a product turns the array
// into plain doubles first, so every value reads back bit for bit as written,
// whatever mode the array is in. The array itself is 16 bytes; its points
// take a block of the element arena (GdsArena.h) of their exact size (up to
// 127 points; larger blocks grow in steps of a quarter).
//
// Points are read by value, so callers change them through set(), never
// through a reference.

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <type_traits>

namespace tv::gdsii {

struct Vec2 {
    double x = 0.0;
    double y = 0.0;

    friend bool operator==(const Vec2&, const Vec2&) = default;
};

// The table holds at most this many distinct factors; the index past them
// means "none".
inline constexpr std::uint8_t kNoPointFactor = 0xFF;

// The index of factor in the process's factor table, added on first use;
// kNoPointFactor when the table is full or factor is not positive and finite
// (the caller then stores doubles). Thread-safe.
std::uint8_t pointFactorIndex(double factor) noexcept;

namespace detail {
// Written once per index, before that index is handed out.
extern double gPointFactors[kNoPointFactor];
}  // namespace detail

class PointArray {
public:
    // One point as the file holds it.
    struct IntPoint {
        std::int32_t x;
        std::int32_t y;
    };

    using value_type = Vec2;
    using size_type = std::size_t;

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using iterator_concept = std::random_access_iterator_tag;
        using value_type = Vec2;
        using difference_type = std::ptrdiff_t;
        using reference = Vec2;
        using pointer = void;

        const_iterator() noexcept = default;

        Vec2 operator*() const noexcept { return (*this)[0]; }
        Vec2 operator[](difference_type n) const noexcept {
            if (factor_ != 0.0) {
                const IntPoint p = reinterpret_cast<const IntPoint*>(data_)[index_ + n];
                return {p.x * factor_, p.y * factor_};
            }
            return reinterpret_cast<const Vec2*>(data_)[index_ + n];
        }

        const_iterator& operator++() noexcept { ++index_; return *this; }
        const_iterator operator++(int) noexcept { const_iterator was = *this; ++index_; return was; }
        const_iterator& operator--() noexcept { --index_; return *this; }
        const_iterator operator--(int) noexcept { const_iterator was = *this; --index_; return was; }
        const_iterator& operator+=(difference_type n) noexcept { index_ += n; return *this; }
        const_iterator& operator-=(difference_type n) noexcept { index_ -= n; return *this; }
        friend const_iterator operator+(const_iterator it, difference_type n) noexcept { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) noexcept { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) noexcept { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) noexcept {
            return a.index_ - b.index_;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
            return a.index_ == b.index_;
        }
        friend std::strong_ordering operator<=>(const const_iterator& a, const const_iterator& b) noexcept {
            return a.index_ <=> b.index_;
        }

    private:
        friend class PointArray;
        const_iterator(const unsigned char* data, double factor, difference_type index) noexcept
            : data_(data), factor_(factor), index_(index) {}

        const unsigned char* data_ = nullptr;
        double factor_ = 0.0;  // zero: the points are doubles
        difference_type index_ = 0;
    };
    using iterator = const_iterator;

    PointArray() noexcept = default;
    PointArray(std::initializer_list<Vec2> points) : PointArray() { assign(points.begin(), points.end()); }
    PointArray(const PointArray& other);
    PointArray(PointArray&& other) noexcept : PointArray() { swap(other); }
    ~PointArray() { release(); }
    PointArray& operator=(const PointArray& other) {
        if (this != &other) {
            PointArray copy(other);
            swap(copy);
        }
        return *this;
    }
    PointArray& operator=(PointArray&& other) noexcept {
        if (this != &other) {
            PointArray taken(static_cast<PointArray&&>(other));
            swap(taken);
        }
        return *this;
    }
    PointArray& operator=(std::initializer_list<Vec2> points) {
        assign(points.begin(), points.end());
        return *this;
    }

    void swap(PointArray& other) noexcept;

    size_type size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    size_type capacity() const noexcept { return capacityOf(capacityClass_); }

    Vec2 operator[](size_type i) const noexcept { return begin()[static_cast<std::ptrdiff_t>(i)]; }
    Vec2 front() const noexcept { return (*this)[0]; }
    Vec2 back() const noexcept { return (*this)[size_ - 1]; }
    const_iterator begin() const noexcept { return {bytes(), readFactor(), 0}; }
    const_iterator end() const noexcept { return {bytes(), readFactor(), static_cast<std::ptrdiff_t>(size_)}; }

    void reserve(size_type wanted) {
        if (wanted > capacity()) reallocate(wanted);
    }
    void clear() noexcept { size_ = 0; }
    void pop_back() noexcept { --size_; }

    void push_back(const Vec2& point) {
        if (size_ == capacity()) reallocate(size_ < 2 ? 4 : 2 * size_);
        place(size_, point);
        ++size_;
    }

    // Replaces point i.
    void set(size_type i, const Vec2& point) { place(i, point); }

    void assign(size_type n, const Vec2& value) {
        clear();
        reserve(n);
        for (size_type i = 0; i < n; ++i) push_back(value);
    }
    template <typename Iterator>
    void assign(Iterator first, Iterator last) {
        clear();
        if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                        typename std::iterator_traits<Iterator>::iterator_category>) {
            reserve(static_cast<size_type>(std::distance(first, last)));
        }
        for (; first != last; ++first) push_back(*first);
    }

    // Makes the array the count file points of xy (x, y interleaved), read
    // through the factor of factorIndex (never kNoPointFactor).
    void assign_integers(const std::int32_t* xy, size_type count, std::uint8_t factorIndex);

    // Drops every point equal to the one before it.
    void unique() noexcept;

    // True while the points are held as integers: integer_data() then holds
    // them and point i reads as integer_data()[i] times factor().
    bool integer_points() const noexcept { return factor_ != kNoPointFactor; }
    const IntPoint* integer_data() const noexcept { return reinterpret_cast<const IntPoint*>(bytes()); }
    double factor() const noexcept { return readFactor(); }

    friend bool operator==(const PointArray& a, const PointArray& b) noexcept;

private:
    // Capacities by class: the class itself below 128, then four steps to
    // every doubling.
    static constexpr size_type capacityOf(std::uint8_t c) noexcept {
        if (c < 128) return c;
        const unsigned k = c - 128u;
        return static_cast<size_type>(4 + k % 4) << (k / 4 + 5);
    }
    static std::uint8_t classFor(size_type points);

    const unsigned char* bytes() const noexcept { return data_; }
    unsigned char* bytes() noexcept { return data_; }
    std::size_t pointBytes() const noexcept { return integer_points() ? sizeof(IntPoint) : sizeof(Vec2); }
    double readFactor() const noexcept { return integer_points() ? detail::gPointFactors[factor_] : 0.0; }

    // Writes point i, turning the array into doubles when the point is not
    // exactly a multiple of its factor.
    void place(size_type i, const Vec2& point) {
        if (integer_points()) {
            const double factor = detail::gPointFactors[factor_];
            IntPoint p;
            if (asInteger(point.x, factor, p.x) && asInteger(point.y, factor, p.y)) {
                reinterpret_cast<IntPoint*>(bytes())[i] = p;
                return;
            }
            toDoubles(i + 1);
        }
        reinterpret_cast<Vec2*>(bytes())[i] = point;
    }

    // n with double(n) * factor bit for bit value, when there is one.
    static bool asInteger(double value, double factor, std::int32_t& n) noexcept {
        const double units = value / factor;
        if (!(units >= -2147483648.0 && units <= 2147483647.0)) return false;
        const auto rounded = static_cast<std::int32_t>(units + (units < 0.0 ? -0.5 : 0.5));
        if (std::bit_cast<std::uint64_t>(static_cast<double>(rounded) * factor) != std::bit_cast<std::uint64_t>(value)) {
            return false;
        }
        n = rounded;
        return true;
    }

    void reallocate(size_type wanted);
    // Turns the points into doubles, with places for at least needed of them.
    void toDoubles(size_type needed);
    void release() noexcept;

    unsigned char* data_ = nullptr;  // a block of capacity() points of the current kind
    std::uint32_t size_ = 0;
    std::uint8_t factor_ = kNoPointFactor;  // kNoPointFactor: the points are doubles
    std::uint8_t capacityClass_ = 0;
};
static_assert(sizeof(PointArray) == 16);

}  // namespace tv::gdsii
