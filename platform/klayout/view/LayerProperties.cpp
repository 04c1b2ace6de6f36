/*
 * Computes the bit rows of the fill patterns and derives a new node's default colours and pattern
 * from its layer and datatype numbers. The list iterator holds a list pointer and an index, and
 * compares that index with the list's current size.
 */
#include "platform/klayout/view/LayerProperties.h"

#include <array>

namespace lay {

namespace {

constexpr std::array<unsigned int, 16> kPalette = {
    0xff0000u, 0x0000ffu, 0x00a000u, 0xff8000u, 0x8000ffu, 0x008080u, 0xc000c0u, 0x806000u,
    0xff0080u, 0x0080ffu, 0x80c000u, 0xc04000u, 0x4040c0u, 0x00c080u, 0xa00000u, 0x606060u};

// One 16-bit row per line; patterns repeat every 16 pixels both ways.
std::uint16_t patternRow(int pattern, int y) {
    switch (pattern) {
        case PatternHollow: return 0;
        case PatternDots: return (y % 2 == 0) ? 0x5555 : 0;
        // The set bits move one pixel left per row down: row 0 has bits 7 and 15, row 1 has bits 6
        // and 14, which draws a line rising to the right.
        case PatternHatchUp: return static_cast<std::uint16_t>(0x8080u >> (y % 8));
        case PatternHatchDown: return static_cast<std::uint16_t>(0x0101u << (y % 8));
        case PatternCrossHatch:
            return static_cast<std::uint16_t>((0x8080u >> (y % 8)) | (0x0101u << (y % 8)));
        case PatternHorizontal: return (y % 4 == 0) ? 0xffff : 0;
        case PatternVertical: return 0x8888;
        case PatternChecker: return (y % 2 == 0) ? 0xaaaa : 0x5555;
        case PatternSparseDots: return (y % 4 == 0) ? 0x8888 : 0;
        default: return 0xffff;
    }
}

}  // namespace

// Adding 16 brings negative rows into range: y = -1 gives remainder -1, then 15, the last row.
std::uint16_t dither_pattern_row(int pattern, int y) { return patternRow(pattern, ((y % 16) + 16) % 16); }

LayerProperties default_layer_properties(const ParsedLayerSource& source) {
    LayerProperties p;
    p.set_source(source);
    const unsigned layer = static_cast<unsigned>(source.layer() < 0 ? 0 : source.layer());
    // Layers 16 apart share a colour: layer 17 takes entry 1. A negative layer counts as 0.
    const unsigned int colour = kPalette[layer % kPalette.size()];
    p.set_fill_color(colour);
    p.set_frame_color(colour);
    // Patterned fills by datatype (never solid or hollow by default), so
    // overlapping layers stay readable.
    const int datatype = source.datatype() < 0 ? 0 : source.datatype();
    // Eight patterns are in rotation, so datatype 0 gives 2 (dots), 7 gives 9 and 8 is back at 2.
    p.set_dither_pattern(PatternDots + datatype % (PatternCount - PatternDots));
    p.set_visible(true);
    return p;
}

bool LayerPropertiesConstIterator::at_end() const { return list_ == nullptr || index_ >= list_->size(); }

const LayerProperties& LayerPropertiesConstIterator::operator*() const { return (*list_)[index_]; }

}  // namespace lay
