// Writes the fuzz seeds from the test writer into the folder named on the
// command line: the sample model in each member order, small generated files
// and a few files that stop at one rule each.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "EbwTestWriter.h"

namespace {

void put(const std::filesystem::path& folder, const std::string& name, const std::string& bytes) {
    std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    using namespace tvtest;

    EbwTestModel model = ebwSampleModel();
    put(folder, "sample.ebw", model.text());
    model.order = EbwMemberOrder::Reversed;
    put(folder, "sample-reversed.ebw", ebwWithByteOrderMark(model.text()));
    model.order = EbwMemberOrder::Rotated;
    model.extraMembers.emplace_back("Deep", ebwNestedArrays(8));
    model.cellAt(0).entities[4].set("PointArray", "\" 1.5e1 , -.5\\t2,+3 4E-2,5 \"");
    put(folder, "sample-rotated.ebw", model.text());

    for (const auto shape : {EbwGeneratedShape::Rectangle, EbwGeneratedShape::Polygon}) {
        std::ostringstream out;
        writeGeneratedEbw(out, shape, 12, 5);
        put(folder, shape == EbwGeneratedShape::Rectangle ? "generated-rectangles.ebw" : "generated-polygons.ebw",
            out.str());
    }

    EbwTestModel broken;
    broken.layer(0).layer(1);
    auto& cell = broken.cell(1, "A");
    cell.entities.push_back(ebwPoint(2, 0, 1, 1).append("Dose", "0.5"));
    cell.extraEntityItems.push_back("[" + ebwCircle(3, 1, {0, 0}, 5).write() + "]");
    broken.extraCellItems.push_back("7");
    put(folder, "broken.ebw", broken.text());
    put(folder, "points.txt", "0,0 10,0;1e400,2 .5 , 7e-400");
    return 0;
}
