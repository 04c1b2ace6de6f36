#pragma once

// Integer polygon paths in the shape Clipper2 gives them: a point of two
// signed 64-bit coordinates (picometres in this program), a path as a vector
// of points and a set of paths as a vector of paths. A closed path may or may
// not repeat its first point; each caller says which it hands over.

#include <cstdint>
#include <vector>

namespace tv::clipper {

struct Point64 {
    std::int64_t x = 0;
    std::int64_t y = 0;

    friend bool operator==(const Point64&, const Point64&) = default;
};

using Path64 = std::vector<Point64>;
using Paths64 = std::vector<Path64>;

enum class FillRule { EvenOdd, NonZero, Positive, Negative };

enum class ClipType { NoClip, Intersection, Union, Difference, Xor };

}  // namespace tv::clipper

// The geometry code names these types bare, as it would with Clipper2.
using tv::clipper::ClipType;
using tv::clipper::FillRule;
using tv::clipper::Path64;
using tv::clipper::Paths64;
using tv::clipper::Point64;
