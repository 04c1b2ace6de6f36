#pragma once

// The native build's answer for every real GDSII file of the shared test
// data, keyed by its path below the data folder ("gds/t11.gds"): the native
// layout test checks the build against it, the import tests the message an
// import of the file ends with.

#include <map>
#include <string>

namespace tvtest {

// What the native build answers for each file, whatever top cell is chosen.
// Files holding PATH or TEXT elements are refused as a whole (code 5); three
// more hold a polygon that no single native polygon can carry (code 7): a
// boundary of coincident points (two files) and a contour that merges into a
// polygon with holes plus an island inside one of them.
struct NativeVerdict {
    int code;
    std::string message;
};
inline const std::string kPathOrLabel = "GDS library contains an unsupported path or label element";
inline const std::string kRepair = "。未跳过任何图形，请修复源文件后重新导入。";
inline const std::map<std::string, NativeVerdict> kVerdicts = {
    {"gds/L_2n0.gds", {5, kPathOrLabel}},
    {"gds/RM_IHPSG13_1P_1024x64_c2_bm_bist.gds", {5, kPathOrLabel}},
    {"gds/RM_IHPSG13_2P_64x22_c2.gds", {5, kPathOrLabel}},
    {"gds/S453A.gds", {5, kPathOrLabel}},
    {"gds/S540_S565.gds", {5, kPathOrLabel}},
    {"gds/antenna.gds", {5, kPathOrLabel}},
    {"gds/arefs.gds", {0, ""}},
    {"gds/arefs_skew.gds", {0, ""}},
    {"gds/blend_crash_au.gds", {5, kPathOrLabel}},
    {"gds/collect_basic.gds",
     {7, "GDS 导入失败：Cell「$$$CONTEXT_INFO$$$」的第 1 个多边形（图层 0，数据类型 0，顶点数 1）"
         "含有无法无损清理的折返边或退化轮廓" + kRepair}},
    {"gds/density_pass.gds",
     {7, "GDS 导入失败：Cell「M5.k」的第 1889 个多边形（图层 39，数据类型 0，顶点数 1）"
         "含有无法无损清理的折返边或退化轮廓" + kRepair}},
    {"gds/design.gds", {5, kPathOrLabel}},
    {"gds/drcSimpleTests_56.gds", {5, kPathOrLabel}},
    {"gds/drcSimpleTests_80.gds", {5, kPathOrLabel}},
    {"gds/drcSimpleTests_au40.gds",
     {7, "GDS 导入失败：Cell「TOP」的第 221 个多边形（图层 11，数据类型 0，顶点数 888）"
         "含有无法保持面积和孔洞结构的重复顶点轮廓" + kRepair}},
    {"gds/flat_region_au27.gds", {5, kPathOrLabel}},
    {"gds/issue-1353.gds", {0, ""}},
    {"gds/issue_568_au.gds", {0, ""}},
    {"gds/net_proc_au3.gds", {5, kPathOrLabel}},
    {"gds/pnpMPA.gds", {5, kPathOrLabel}},
    {"gds/proof_lib.gds", {5, kPathOrLabel}},
    {"gds/sg13g2_pr.gds", {5, kPathOrLabel}},
    {"gds/sg13g2_qacells.gds", {5, kPathOrLabel}},
    {"gds/sg13g2_stdcell.gds", {5, kPathOrLabel}},
    {"gds/sg13g2_stdcell_abutment.gds", {5, kPathOrLabel}},
    {"gds/t11.gds", {0, ""}},
    {"gds/t166_au.gds", {0, ""}},
};

}  // namespace tvtest
