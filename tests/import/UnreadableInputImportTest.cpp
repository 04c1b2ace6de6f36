// Damaged and odd inputs of every reader (GDS, CIF, EBW) through the import
// coordinator with the standard actions: each fails at once with a cause of
// its own, and the workspace stays byte for byte as it was.
#include <gtest/gtest.h>


#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "CifTestFiles.h"
#include "EbwTestWriter.h"
#include "GdsTestWriter.h"
#include "ImportPanelStandIn.h"
#include "TestSupport.h"
#include "UnreadableInputs.h"

namespace {

namespace fs = std::filesystem;
using importtest::PanelStandIn;
using State = GdsImportTaskState;

std::string gdsStream()
{
    tvtest::GdsTestWriter writer;
    writer.beginStructure("LEAF").boundary(1, 0, {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}).endStructure();
    writer.beginStructure("TOP").sref("LEAF", {5000, 0}).boundary(2, 0, {{0, 0}, {500, 0}, {500, 500}}).endStructure();
    return writer.finish();
}

std::string cifText() { return "DS 1;\nL 1;\nB 10 10 0 0;\nB 10 10 40 0;\nDF;\nDS 2;\nL 2;\nB 4 4 0 0;\nDF;\nE\n"; }

// A rectangle, a circle and a polygon, whose point list may be given as text.
std::string ebwText(const std::string& polygonPoints = "0,0 1000,0 0,1000")
{
    tvtest::EbwTestModel model;
    model.layer(1);
    tvtest::EbwTestCell& top = model.cell(1, "TOP");
    top.entities.push_back(tvtest::ebwRectangle(11, 1, {0.0, 0.0}, 1000.0, 1000.0));
    top.entities.push_back(tvtest::ebwCircle(12, 1, {5000.0, 0.0}, 800.0));
    top.entities.push_back(tvtest::ebwPolygon(13, 1, {{0.0, 0.0}}).text("PointArray", polygonPoints));
    return model.text();
}

struct Case {
    std::string name;     // also the file name
    std::string bytes;    // written unless kind says otherwise
    enum Kind { File, Folder, Fifo, Missing } kind = File;
    std::string cause;    // a text the failure must contain
};

std::string cut(const std::string& whole, double fraction)
{
    return whole.substr(0, static_cast<std::size_t>(static_cast<double>(whole.size()) * fraction));
}

std::vector<Case> casesFor(const std::string& suffix)
{
    const std::string random("\x9c\x01\xff\x10 qzv\x7f\x00\x02 junk \xe4\xb8\xad", 20);
    std::vector<Case> cases;
    const auto add = [&](const std::string& name, std::string bytes, const std::string& cause,
                         Case::Kind kind = Case::File) {
        cases.push_back({name + suffix, std::move(bytes), kind, cause});
    };
    // The CIF reader names these causes in the user's words.
    const bool cif = suffix == ".cif";
    add("folder", "", cif ? "这是一个文件夹" : "is a directory", Case::Folder);
    add("fifo", "", cif ? "不是普通文件（是管道）" : "is not a regular file (a FIFO)", Case::Fifo);
    add("missing", "", cif ? "文件不存在" : "No such file or directory", Case::Missing);
    if (suffix == ".gds") {
        const std::string whole = gdsStream();
        add("empty", "", "GDSII stream is empty");
        add("random", random, "not a GDSII stream");
        for (const double f : {0.1, 0.5, 0.9})
            add("cut" + std::to_string(static_cast<int>(f * 100)), cut(whole, f), "GDSII stream truncated");
        // A record cut inside its own length, and a stream without its
        // closing ENDLIB record (the last four bytes).
        add("short-record", whole.substr(0, whole.size() - 6), "GDSII stream truncated");
        add("no-end", whole.substr(0, whole.size() - 4), "GDSII stream truncated");
    } else if (suffix == ".cif") {
        const std::string whole = cifText();
        add("empty", "", "CIF 文件为空");
        add("random", random, "CIF 文件不完整");
        for (const double f : {0.1, 0.5, 0.9})
            add("cut" + std::to_string(static_cast<int>(f * 100)), cut(whole, f), "CIF 文件不完整");
        add("short-line", "DS 1;\nL 1;\nB 10 10 0;\nDF;\nE\n", "CIF 第 3 行的矩形“B 10 10 0”缺少字段");
        add("no-end", "DS 1;\nL 1;\nB 10 10 0 0;\nDF;\n", "缺少文件结束命令 E");
    } else {
        // The JSON library's own texts name syntax faults (as the reader
        // keeps them).
        const std::string whole = ebwText();
        add("empty", "", "unexpected end of input");
        add("random", random, "invalid literal");
        for (const double f : {0.1, 0.5, 0.9})
            add("cut" + std::to_string(static_cast<int>(f * 100)), cut(whole, f), "syntax error");
        add("short-line", ebwText("0,0 10,0 10"), "Malformed PointArray");
        add("no-end", whole.substr(0, whole.rfind('}')), "unexpected end of input");
    }
    return cases;
}

}  // namespace

TV_CHILD_TEST(UnreadableInputsOfEveryReader)
{
    tvtest::DataRoot root;
    tvtest::TempDir sources;
    PanelStandIn panel;
    const std::map<std::string, std::string> workspaceBefore = importtest::workspaceFiles(root.path());
    std::map<std::string, std::string> messages;
    for (const std::string suffix : {".gds", ".cif", ".ebw"}) {
        for (const Case& c : casesFor(suffix)) {
            SCOPED_TRACE(c.name);
            const fs::path file = sources.path() / c.name;
            switch (c.kind) {
            case Case::File: tvtest::writeFile(file, c.bytes); break;
            case Case::Folder: fs::create_directory(file); break;
            case Case::Fifo: ASSERT_TRUE(tvtest::makeFifo(file)); break;
            case Case::Missing: break;
            }
            const QString id = panel.start(file.string());
            ASSERT_FALSE(id.isEmpty());
            const bool ended = PanelStandIn::pumpUntil([&] { return isFinalImportTaskState(panel.state(id)); });
            if (!ended && c.kind == Case::Fifo)
                tvtest::releaseFifoReaders(file);
            ASSERT_TRUE(ended);
            panel.settle(id);
            EXPECT_EQ(panel.state(id), State::Failed);
            const std::string message = panel.snapshot(id).message.toStdString();
            EXPECT_NE(message.find(c.cause), std::string::npos) << message;
            messages[c.name] = message;
        }
    }
    // Each case of a reader fails for its own reason, not one text for all.
    for (const std::string suffix : {".gds", ".cif", ".ebw"}) {
        std::map<std::string, std::string> seen;
        for (const std::string name : {"folder", "fifo", "missing", "empty", "random"}) {
            const std::string& message = messages[name + suffix];
            EXPECT_TRUE(seen.emplace(message, name).second)
                << name << suffix << " fails like " << seen[message] << suffix << ": " << message;
        }
    }
    EXPECT_EQ(importtest::workspaceFiles(root.path()), workspaceBefore);
}

TEST(UnreadableInputImport, EveryReaderFailsAtOnceWithItsOwnCause)
{
    tvtest::expectChildPassed(tvtest::runChild("UnreadableInputsOfEveryReader"));
}
