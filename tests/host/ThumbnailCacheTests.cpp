// The desktop's thumbnail cache as file managers read it: PNG text chunks written and read back,
// entry names and URIs as the desktop makes them, entries valid only for their URI and
// modification time, private folders and files, no way out of the cache through links, JPEG
// answers made PNG, and damaged input refused without harm.
#include "host/ThumbnailCache.hpp"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "host/PngText.hpp"
#include "host/ThumbnailImage.hpp"
#include "support/TempDir.hpp"

namespace tarnix::host {
namespace {

namespace fs = std::filesystem;

// A 1x1 PNG (signature, IHDR, IDAT, IEND).
const std::string kTinyPng(
    "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00"
    "\x1f\x15\xc4\x89\x00\x00\x00\x0aIDATx\x9c\x63\x00\x01\x00\x00\x05\x00\x01\x0d\x0a\x2d\xb4"
    "\x00\x00\x00\x00IEND\xae\x42\x60\x82",
    67);

std::uint32_t bigEndianAt(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// A `width` x `height` colour JPEG.
std::string jpegOf(int width, int height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  while (info.next_scanline < info.image_height) {
    for (std::size_t i = 0; i < row.size(); ++i)
      row[i] = static_cast<unsigned char>(i + info.next_scanline);
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return out;
}

TEST(PngTextTest, TextChunksAreWrittenAfterTheHeaderAndReadBack) {
  auto tagged =
      withPngText(kTinyPng, {{"Thumb::URI", "file:///a%20b.jpg"}, {"Thumb::MTime", "17"}});
  ASSERT_TRUE(tagged) << tagged.error();
  // Right after IHDR (8 + 25 bytes), before the image data.
  EXPECT_EQ(tagged->substr(33 + 4, 4), "tEXt");
  EXPECT_LT(tagged->find("tEXt"), tagged->find("IDAT"));
  auto texts = readPngText(*tagged);
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_EQ(*texts, (std::map<std::string, std::string>{{"Thumb::URI", "file:///a%20b.jpg"},
                                                        {"Thumb::MTime", "17"}}));

  // Writing again replaces the chunks of those keywords and keeps the others.
  auto withOther = withPngText(*tagged, {{"Software", "tarnix"}});
  ASSERT_TRUE(withOther);
  auto retagged = withPngText(*withOther, {{"Thumb::MTime", "18"}});
  ASSERT_TRUE(retagged);
  texts = readPngText(*retagged);
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (std::map<std::string, std::string>{{"Software", "tarnix"},
                                                        {"Thumb::URI", "file:///a%20b.jpg"},
                                                        {"Thumb::MTime", "18"}}));
  // Every chunk written carries its own CRC: a reader that checks them accepts the image.
  EXPECT_TRUE(readPngText(*retagged));
}

TEST(PngTextTest, DamagedImagesAndBadTextsAreRefused) {
  std::string badCrc = kTinyPng;
  badCrc[30] ^= 1;  // inside IHDR
  std::string hugeLength = kTinyPng;
  hugeLength[8] = '\x7f';
  std::string noHeader = kTinyPng.substr(0, 8) + kTinyPng.substr(33);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not a PNG", "GIF89a........"},
      {"signature only", kTinyPng.substr(0, 8)},
      {"cut in a chunk", kTinyPng.substr(0, 40)},
      {"no IEND", kTinyPng.substr(0, kTinyPng.size() - 12)},
      {"bytes after IEND", kTinyPng + "x"},
      {"wrong CRC", badCrc},
      {"length past the end", hugeLength},
      {"IHDR not first", noHeader},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(readPngText(c.bytes)) << c.name;
    EXPECT_FALSE(withPngText(c.bytes, {{"Thumb::MTime", "1"}})) << c.name;
  }
  EXPECT_FALSE(withPngText(kTinyPng, {{"", "x"}}));
  EXPECT_FALSE(withPngText(kTinyPng, {{std::string(80, 'k'), "x"}}));
  EXPECT_FALSE(withPngText(kTinyPng, {{"Thumb::URI", std::string("a\0b", 3)}}));
}

TEST(ThumbnailCacheNamesTest, URIsAndNamesAreTheDesktopsOwn) {
  // The example of the desktop's thumbnail standard.
  EXPECT_EQ(ThumbnailCache::entryName("file:///home/jens/photos/me.png"),
            "c6ee772d9e49320e97ec29a7eb5b1697.png");
  // What GLib makes of a path with every kind of byte (g_filename_to_uri).
  EXPECT_EQ(ThumbnailCache::fileURI("/tmp/uri t/a b;c#d?e%f&g=h+i,j$k@l:m[n]o{p}q~r!s*t(u)v'w`x^y|"
                                    "z\"\xc3\xa9<>.png"),
            "file:///tmp/uri%20t/a%20b%3Bc%23d%3Fe%25f&g=h+i,j$k@l:m%5Bn%5Do%7Bp%7Dq~r!s*t(u)v'w%"
            "60x%5Ey%7Cz%22%C3%A9%3C%3E.png");
}

class ThumbnailCacheTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "cache" / "thumbnails"; }
  testing::TempDir dir_{"tarnix-thumbnail-cache"};
  ThumbnailCache cache_{dir_.path() / "cache" / "thumbnails"};
  const std::string uri_ = ThumbnailCache::fileURI("/mnt/Photos/Beach.jpg");
};

TEST_F(ThumbnailCacheTest, AnEntryIsValidForItsURIAndModificationTimeOnly) {
  for (const auto flavor : kThumbnailFlavors) {
    EXPECT_FALSE(cache_.isValid(uri_, 1700000000, flavor));
    auto written = cache_.write(uri_, 1700000000, kTinyPng, flavor);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, root() / folderName(flavor) / ThumbnailCache::entryName(uri_));
    EXPECT_TRUE(cache_.isValid(uri_, 1700000000, flavor));
    EXPECT_FALSE(cache_.isValid(uri_, 1700000001, flavor));
    auto texts = readPngText(testing::readFile(*written));
    ASSERT_TRUE(texts);
    EXPECT_EQ((*texts)["Thumb::URI"], uri_);
    EXPECT_EQ((*texts)["Thumb::MTime"], "1700000000");
    // Another file whose entry was copied under its name is not thumbnailed by it.
    const auto other = ThumbnailCache::fileURI("/mnt/Photos/Other.jpg");
    fs::copy_file(*written, cache_.entryPath(other, flavor));
    EXPECT_FALSE(cache_.isValid(other, 1700000000, flavor));
    // A newer modification time replaces the entry, with nothing left beside it.
    ASSERT_TRUE(cache_.write(uri_, 1700000001, kTinyPng, flavor));
    EXPECT_TRUE(cache_.isValid(uri_, 1700000001, flavor));
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(root() / folderName(flavor))) files += e.exists();
    EXPECT_EQ(files, 2u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root() / "normal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(cache_.entryPath(uri_, ThumbnailFlavor::large).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ThumbnailCacheTest, DamagedEntriesAreInvalidAndNotPNGAnswersAreNotWritten) {
  fs::create_directories(root() / "normal");
  for (const std::string& bytes :
       {std::string(), std::string("garbage"), kTinyPng, kTinyPng.substr(0, 50)}) {
    testing::writeFile(cache_.entryPath(uri_, ThumbnailFlavor::normal), bytes);
    EXPECT_FALSE(cache_.isValid(uri_, 1, ThumbnailFlavor::normal));
  }
  fs::remove(cache_.entryPath(uri_, ThumbnailFlavor::normal));
  fs::create_directory(cache_.entryPath(uri_, ThumbnailFlavor::normal));
  EXPECT_FALSE(cache_.isValid(uri_, 1, ThumbnailFlavor::normal));
  EXPECT_FALSE(cache_.write(uri_, 1, "\xff\xd8\xff not really", ThumbnailFlavor::large));
  EXPECT_FALSE(fs::exists(cache_.entryPath(uri_, ThumbnailFlavor::large)));
}

TEST_F(ThumbnailCacheTest, LinksInsideTheCacheAreNeverFollowed) {
  const auto outside = dir_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(root());
  // The folder of a size is a link elsewhere: nothing is written there, nothing read from it.
  fs::create_directory_symlink(outside, root() / "normal");
  testing::writeFile(outside / ThumbnailCache::entryName(uri_),
                     *withPngText(kTinyPng, {{"Thumb::URI", uri_}, {"Thumb::MTime", "5"}}));
  EXPECT_FALSE(cache_.isValid(uri_, 5, ThumbnailFlavor::normal));
  EXPECT_FALSE(cache_.write(uri_, 6, kTinyPng, ThumbnailFlavor::normal));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  // An entry that is a link to a valid entry elsewhere is not valid; writing replaces the link,
  // leaving its target alone.
  fs::create_directories(root() / "large");
  const auto target = outside / "target.png";
  testing::writeFile(target, *withPngText(kTinyPng, {{"Thumb::URI", uri_}, {"Thumb::MTime", "5"}}));
  fs::create_symlink(target, cache_.entryPath(uri_, ThumbnailFlavor::large));
  EXPECT_FALSE(cache_.isValid(uri_, 5, ThumbnailFlavor::large));
  ASSERT_TRUE(cache_.write(uri_, 7, kTinyPng, ThumbnailFlavor::large));
  EXPECT_FALSE(fs::is_symlink(cache_.entryPath(uri_, ThumbnailFlavor::large)));
  EXPECT_TRUE(cache_.isValid(uri_, 7, ThumbnailFlavor::large));
  EXPECT_EQ((*readPngText(testing::readFile(target)))["Thumb::MTime"], "5");
}

TEST(ThumbnailImageTest, JPEGAnswersBecomePNGsThatFitTheBox) {
  struct Case {
    int width, height, side;
    std::uint32_t wantWidth, wantHeight;
  } cases[] = {
      {1200, 800, 128, 128, 85},  // scaled by the decoder, then fitted
      {300, 600, 256, 128, 256},
      {100, 60, 128, 100, 60},  // already inside the box
  };
  for (const auto& c : cases) {
    auto png = thumbnailPng(jpegOf(c.width, c.height), c.side);
    ASSERT_TRUE(png) << png.error();
    ASSERT_TRUE(readPngText(*png)) << "a well-formed PNG";
    EXPECT_EQ(bigEndianAt(*png, 16), c.wantWidth) << c.width << "x" << c.height;
    EXPECT_EQ(bigEndianAt(*png, 20), c.wantHeight) << c.width << "x" << c.height;
  }
  // PNG answers are kept as they are.
  EXPECT_EQ(thumbnailPng(kTinyPng, 128), kTinyPng);
  // Damaged or foreign answers fail without harm.
  const auto jpeg = jpegOf(64, 64);
  for (const std::string& bad : {jpeg.substr(0, 20), jpeg.substr(0, jpeg.size() / 2),
                                 std::string("\xff\xd8\xff", 3), std::string("GIF89a")}) {
    EXPECT_FALSE(thumbnailPng(bad, 128));
  }
}

}  // namespace
}  // namespace tarnix::host
