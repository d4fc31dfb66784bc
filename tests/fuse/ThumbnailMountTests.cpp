// The desktop's thumbnail cache filled by the mount: a file manager that lists a folder of
// images finds valid thumbnails for them without the mount downloading a byte of their
// contents; `tarnix thumbnails` fills it on request; a file changed on the cloud gets a new
// entry; files the cloud makes no thumbnails of get none; `--no-thumbnails` leaves the cache
// alone.
#include <sys/stat.h>

#include "fuse/EmulatorMountFixture.hpp"
#include "host/ThumbnailCache.hpp"

namespace tarnix::host::mounttest {
namespace {

class ThumbnailMountTest : public EmulatorMountTest {
 protected:
  ThumbnailCache cache() const { return ThumbnailCache(cacheHome() / "thumbnails"); }

  // The mount's modification time of `path` in seconds, as a thumbnailer reads it.
  std::optional<std::int64_t> mtime(const std::string& path) {
    struct stat st {};
    if (::stat((mountPoint() / path).c_str(), &st) != 0) return std::nullopt;
    return st.st_mtim.tv_sec;
  }
  std::string uri(const std::string& path) const {
    return ThumbnailCache::fileURI(mountPoint() / path);
  }
  // Whether both sizes of `path` have entries a thumbnailer takes (for `mtime` when given).
  bool thumbnailed(const std::string& path, std::optional<std::int64_t> at = std::nullopt) {
    const auto seconds = at ? at : mtime(path);
    if (!seconds) return false;
    for (const auto flavor : kThumbnailFlavors)
      if (!cache().isValid(uri(path), *seconds, flavor)) return false;
    return true;
  }
  // The entries of one size in the cache.
  std::set<std::string> entries(ThumbnailFlavor flavor) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e :
         fs::directory_iterator(cacheHome() / "thumbnails" / folderName(flavor), ec))
      out.insert(e.path().filename().string());
    return out;
  }
  // Whether a log file of the drive's programs holds `text`.
  bool logged(const std::string& text) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_.path() / "home", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".log" &&
          testing::readFile(it->path()).find(text) != std::string::npos)
        return true;
    }
    return false;
  }
  // The folder's names, as a file manager lists it.
  void list(const std::string& folder) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(mountPoint() / folder, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
    }
    ASSERT_FALSE(ec) << folder << ": " << ec.message();
  }
  // The thumbnails the emulator was asked for since the last forgetRequests().
  int thumbnailRequests() {
    auto requests =
        base::parseJSON(cloud({"-H", asAdmin(), emulator_->baseURL() + "/__admin/requests"}));
    EXPECT_TRUE(requests) << "unreadable request log";
    if (!requests) return -1;
    int count = 0;
    for (const auto& r : *requests)
      count += r.value("path", std::string()).starts_with("/api/v1/fs-content-download/thumbnail/");
    return count;
  }
};

TEST_F(ThumbnailMountTest, ListingAFolderOfImagesFillsTheCacheWithoutDownloadingThem) {
  forgetRequests();
  // Documents first: the mount takes listed files in order, so once the images are done, the
  // documents have been looked at too.
  list("Shared/Documents");
  list("Shared/Images");
  ASSERT_TRUE(eventually([&] {
    return thumbnailed("Shared/Images/Beach.jpg") && thumbnailed("Shared/Images/Mountains.png");
  })) << "no valid thumbnails in "
      << cacheHome();

  EXPECT_EQ(downloads(), 0) << "a thumbnail must not cost the file's contents";
  EXPECT_GE(thumbnailRequests(), 2);
  // The two images, in both sizes, and nothing for the documents the cloud draws no
  // thumbnails of.
  for (const auto flavor : kThumbnailFlavors) {
    EXPECT_EQ(entries(flavor), (std::set<std::string>{
                                   ThumbnailCache::entryName(uri("Shared/Images/Beach.jpg")),
                                   ThumbnailCache::entryName(uri("Shared/Images/Mountains.png"))}));
  }
  struct stat st {};
  ASSERT_EQ(::stat((cacheHome() / "thumbnails").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(
      ::stat(cache().entryPath(uri("Shared/Images/Beach.jpg"), ThumbnailFlavor::normal).c_str(),
             &st),
      0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing of the files is in the mount's cache of contents either.
  const auto status = tarnix({"status", "Demo"}).output;
  EXPECT_NE(status.find("Cache: 0 bytes in 0 files"), std::string::npos) << status;

  // Listed again, valid entries are not asked for again.
  forgetRequests();
  list("Shared/Images");
  list("Shared/Documents");
  ASSERT_EQ(tarnix({"thumbnails", "Demo", "/Shared/Images/Beach.jpg"}).exitStatus, 0);
  EXPECT_EQ(downloads(), 0);
  EXPECT_EQ(thumbnailRequests(), 0);
}

TEST_F(ThumbnailMountTest, TheCommandFillsTheCacheForAFileAndForAFolder) {
  forgetRequests();
  auto file = tarnix({"thumbnails", "Demo", "/Shared/Images/Beach.jpg"});
  ASSERT_EQ(file.exitStatus, 0) << file.errors;
  for (const auto flavor : kThumbnailFlavors) {
    const auto entry = cache().entryPath(uri("Shared/Images/Beach.jpg"), flavor).string();
    EXPECT_NE(file.output.find("/Shared/Images/Beach.jpg: wrote " + entry + "\n"),
              std::string::npos)
        << file.output;
  }
  EXPECT_TRUE(thumbnailed("Shared/Images/Beach.jpg"));
  // Finding the file listed its folder, whose other image the mount then takes in the
  // background; its entries go, so that the folder's command has one to write.
  ASSERT_TRUE(eventually([&] { return thumbnailed("Shared/Images/Mountains.png"); }));
  for (const auto flavor : kThumbnailFlavors)
    fs::remove(cache().entryPath(uri("Shared/Images/Mountains.png"), flavor));

  auto folder = tarnix({"thumbnails", "Demo", "Shared/Images"});
  ASSERT_EQ(folder.exitStatus, 0) << folder.errors;
  EXPECT_NE(folder.output.find("/Shared/Images/Beach.jpg: up to date "), std::string::npos)
      << folder.output;
  EXPECT_NE(folder.output.find("/Shared/Images/Mountains.png: wrote "), std::string::npos)
      << folder.output;
  EXPECT_TRUE(thumbnailed("Shared/Images/Mountains.png"));

  auto documents = tarnix({"thumbnails", "Demo", "/Shared/Documents"});
  ASSERT_EQ(documents.exitStatus, 0) << documents.errors;
  EXPECT_NE(documents.output.find("/Shared/Documents/Notes.txt: no thumbnail\n"), std::string::npos)
      << documents.output;
  EXPECT_EQ(documents.output.find("wrote"), std::string::npos) << documents.output;
  EXPECT_EQ(downloads(), 0);

  auto missing = tarnix({"thumbnails", "Demo", "/Shared/Images/Nope.jpg"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_NE(missing.errors.find("/Shared/Images/Nope.jpg: No such file or directory"),
            std::string::npos)
      << missing.errors;

  // Without a mount there are no paths to make thumbnails for.
  ASSERT_EQ(tarnix({"unmount", mountPoint().string()}).exitStatus, 0);
  ASSERT_TRUE(eventually([&] {
    return tarnix({"status", "Demo"}).output.find("Mounted at") == std::string::npos;
  }));
  auto unmounted = tarnix({"thumbnails", "Demo", "/Shared/Images"});
  EXPECT_EQ(unmounted.exitStatus, 1);
  EXPECT_NE(unmounted.errors.find("the drive Demo is not mounted"), std::string::npos)
      << unmounted.errors;
}

TEST_F(ThumbnailMountTest, AFileChangedOnTheCloudGetsAnEntryForItsNewTime) {
  list("Shared/Images");
  ASSERT_TRUE(eventually([&] { return thumbnailed("Shared/Images/Beach.jpg"); }));
  const auto before = *mtime("Shared/Images/Beach.jpg");

  // Another user uploads a new version, modified at 2031-01-01T00:00:00Z.
  constexpr std::int64_t kNewTime = 1924992000;
  const fs::path upload = dir_.path() / "upload.jpg";
  testing::writeFile(upload, std::string(3000, 'j'));
  cloud({"-H", "Authorization: " + EmulatorProcess::authorization(EmulatorProcess::kBobToken), "-H",
         "Last-Modified: Wed, 01 Jan 2031 00:00:00 GMT", "-X", "POST", "-T", upload.string(),
         emulator_->baseURL() + "/api/v1/fs-content/Shared/Images/Beach.jpg", "-o", "/dev/null"});
  ASSERT_TRUE(eventually([&] { return mtime("Shared/Images/Beach.jpg") == kNewTime; }, 30s))
      << "the mount still shows " << mtime("Shared/Images/Beach.jpg").value_or(-1);
  EXPECT_FALSE(thumbnailed("Shared/Images/Beach.jpg")) << "the old entry is for " << before;

  forgetRequests();
  list("Shared/Images");
  EXPECT_TRUE(eventually([&] { return thumbnailed("Shared/Images/Beach.jpg", kNewTime); }));
  EXPECT_EQ(downloads(), 0);
}

TEST_F(ThumbnailMountTest, FailedThumbnailsAreLoggedAndNotAskedForAgainUntilRequested) {
  addFault({{"path", "^/api/v1/fs-content-download/thumbnail/"},
            {"method", "GET"},
            {"status", 500},
            {"count", -1}});
  forgetRequests();
  list("Shared/Images");
  ASSERT_TRUE(eventually([&] { return logged("Thumbnails not written"); }));
  const int failed = thumbnailRequests();
  EXPECT_GE(failed, 1);
  clearFaults();

  // Listed again, the images are left alone; a folder listed after them shows when the mount
  // is done with them.
  list("Shared/Images");
  list("Shared/Read Only");
  ASSERT_TRUE(eventually([&] { return thumbnailed("Shared/Read Only/Handbook.pdf"); }));
  EXPECT_EQ(thumbnailRequests(), failed + 2) << "only the handbook's two sizes were asked for";
  EXPECT_FALSE(thumbnailed("Shared/Images/Beach.jpg"));

  // Asked for by name, they are tried again.
  auto asked = tarnix({"thumbnails", "Demo", "/Shared/Images"});
  EXPECT_EQ(asked.exitStatus, 0) << asked.errors;
  EXPECT_TRUE(thumbnailed("Shared/Images/Beach.jpg"));
  EXPECT_TRUE(thumbnailed("Shared/Images/Mountains.png"));
  EXPECT_EQ(downloads(), 0);
}

TEST_F(ThumbnailMountTest, MountedWithoutThumbnailsTheCacheIsLeftAlone) {
  ASSERT_EQ(tarnix({"unmount", mountPoint().string()}).exitStatus, 0);
  ASSERT_TRUE(eventually([&] {
    return tarnix({"status", "Demo"}).output.find("Mounted at") == std::string::npos;
  }));
  auto mounted = tarnix({"mount", "Demo", mountPoint().string(), "--no-thumbnails"});
  ASSERT_EQ(mounted.exitStatus, 0) << mounted.errors;
  list("Shared/Images");
  auto asked = tarnix({"thumbnails", "Demo", "/Shared/Images"});
  EXPECT_EQ(asked.exitStatus, 1);
  EXPECT_NE(asked.errors.find("--no-thumbnails"), std::string::npos) << asked.errors;
  // The images were read as a thumbnailer would, with no entry to spare them.
  EXPECT_EQ(testing::readFile(mountPoint() / "Shared/Images/Beach.jpg"),
            seededFiles()["Shared/Images/Beach.jpg"]);
  EXPECT_FALSE(fs::exists(cacheHome() / "thumbnails"));
}

}  // namespace
}  // namespace tarnix::host::mounttest
