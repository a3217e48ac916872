#include "devimport/images.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../tests/support/test_env.h"

namespace vd::devimport {
namespace {

TEST(DeviceImages, NamesShown) {
  struct Case {
    const char* name;
    bool shown;
  } cases[] = {
      {"router.gif", true},  {"ROUTER.GIF", true},      {"a.Gif", true},         {".gif", true},
      {"a.e1.gif", false},   {"b.e2.gif", false},       {"x.e1.gif.gif", false}, {"a.E1.GIF", true},
      {"router.png", false}, {"router.gif.bak", false}, {"gif", false},          {"a.e3.gif", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDeviceImageName(c.name), c.shown);
  }
}

TEST(DeviceImages, GifHeaderSize) {
  const auto size = ReadGifSize(std::string("GIF89a\x20\x00\x10\x01", 10));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 32);
  EXPECT_EQ(size->height, 272);
  EXPECT_TRUE(ReadGifSize(std::string("GIF87a\x01\x00\x01\x00rest", 14)));
  EXPECT_FALSE(ReadGifSize(std::string("GIF89a\x20\x00\x10", 9)));  // cut off
  EXPECT_FALSE(ReadGifSize(std::string("\x89PNG\r\n\x1a\n\0\0", 10)));
  EXPECT_FALSE(ReadGifSize(""));
}

TEST(DeviceImages, FolderListingSkipsAlternatesAndFolders) {
  test::TempDir dir("devimport_images");
  auto write = [&dir](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
  };
  write("router.gif", std::string("GIF89a\x30\x00\x20\x00", 10));
  write("a.e1.gif", std::string("GIF89a\x30\x00\x20\x00", 10));
  write("b.e2.gif", std::string("GIF89a\x30\x00\x20\x00", 10));
  write("broken.GIF", "not a picture");
  write("notes.txt", "x");
  std::filesystem::create_directory(dir.path() / "sub.gif");

  std::string error;
  auto images = ListDeviceImages(dir.str(), &error);
  EXPECT_EQ(error, "");
  std::sort(images.begin(), images.end(),
            [](const DeviceImage& a, const DeviceImage& b) { return a.name < b.name; });
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].name, "broken.GIF");
  EXPECT_FALSE(images[0].size);
  EXPECT_EQ(images[1].name, "router.gif");
  ASSERT_TRUE(images[1].size);
  EXPECT_EQ(images[1].size->width, 48);
  EXPECT_EQ(images[1].size->height, 32);

  EXPECT_TRUE(ListDeviceImages((dir.path() / "missing").string(), &error).empty());
  EXPECT_NE(error.find("missing"), std::string::npos);
}

}  // namespace
}  // namespace vd::devimport
