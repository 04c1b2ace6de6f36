/*
 * Writes a 200000-byte file and reads it in turn with get, which yields exactly the bytes asked
 * for or null, and read, which copies what is left. The calls share one stream position, so each
 * check depends on those before it.
 */
#include "platform/klayout/InputStream.h"

#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "platform/klayout/Exception.h"

namespace {

TEST(InputStream, HandsOutPiecesUntilTheEnd) {
    tvtest::TempDir dir;
    std::string content(200000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    tvtest::writeFile(dir / "data.bin", content);

    tl::InputStream in((dir / "data.bin").string());
    const char* head = in.get(4);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(std::string(head, 4), content.substr(0, 4));
    const char* big = in.get(150000);  // more than one buffer's worth
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(std::string(big, 150000), content.substr(4, 150000));
    EXPECT_EQ(in.pos(), 150004u);
    EXPECT_EQ(in.get(60000), nullptr);  // only 49996 left: nothing consumed
    std::string rest(60000, 'x');
    // The failed get left the position at 150004, so 200000 - 150004 = 49996 bytes remain.
    EXPECT_EQ(in.read(rest.data(), rest.size()), 49996u);
    EXPECT_EQ(rest.substr(0, 49996), content.substr(150004));
    EXPECT_EQ(in.get(1), nullptr);

    EXPECT_THROW(tl::InputStream((dir / "missing.bin").string()), tl::Exception);
}

}  // namespace
