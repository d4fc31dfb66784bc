#include "host/ThumbnailCache.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "host/PngText.hpp"

namespace tarnix::host {
namespace {

namespace fs = std::filesystem;

// Entries larger than this are not thumbnails.
constexpr off_t kLargestEntry = 16 << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The folder `name` inside the folder `parent`, made (0700) when missing; never through a link.
int openFolderAt(int parent, const char* name, bool create) {
  if (create && ::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The flavor's folder, opened; the root's parent may be a link ($XDG_CACHE_HOME is the
// user's), the cache's own folders may not.
int openFlavorFolder(const fs::path& root, ThumbnailFlavor flavor, bool create) {
  if (create) {
    std::error_code ec;
    fs::create_directories(root.parent_path(), ec);
  }
  Fd parent(::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return -1;
  Fd cache(openFolderAt(parent.get(), root.filename().c_str(), create));
  if (cache.get() < 0) return -1;
  return openFolderAt(cache.get(), folderName(flavor), create);
}

std::optional<std::string> readEntry(int folder, const std::string& name) {
  Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestEntry)
    return std::nullopt;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

bool writeAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

const char* folderName(ThumbnailFlavor flavor) {
  return flavor == ThumbnailFlavor::large ? "large" : "normal";
}

int boxSide(ThumbnailFlavor flavor) {
  return flavor == ThumbnailFlavor::large ? 256 : 128;
}

ThumbnailCache::ThumbnailCache(fs::path root) : root_(root.lexically_normal()) {
  if (!root_.has_filename() && root_.has_parent_path()) root_ = root_.parent_path();
}

std::optional<fs::path> ThumbnailCache::defaultRoot() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
    return fs::path(cache) / "thumbnails";
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return fs::path(home) / ".cache" / "thumbnails";
  return std::nullopt;
}

std::string ThumbnailCache::fileURI(const fs::path& path) {
  static constexpr std::string_view kKept = "!$&'()*+,-./:=@_~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char ch : path.string()) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKept.find(ch) != std::string_view::npos) {
      uri.push_back(ch);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xF]);
    }
  }
  return uri;
}

std::string ThumbnailCache::entryName(std::string_view uri) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(uri.data(), uri.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (unsigned int i = 0; i < length; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 0xF]);
  }
  return name + ".png";
}

fs::path ThumbnailCache::entryPath(std::string_view uri, ThumbnailFlavor flavor) const {
  return root_ / folderName(flavor) / entryName(uri);
}

bool ThumbnailCache::isValid(std::string_view uri, std::int64_t mtime,
                             ThumbnailFlavor flavor) const {
  Fd folder(openFlavorFolder(root_, flavor, false));
  if (folder.get() < 0) return false;
  auto bytes = readEntry(folder.get(), entryName(uri));
  if (!bytes) return false;
  auto texts = readPngText(*bytes);
  if (!texts) return false;
  const auto tagged = [&](const char* key, std::string_view want) {
    auto it = texts->find(key);
    return it != texts->end() && it->second == want;
  };
  return tagged("Thumb::URI", uri) && tagged("Thumb::MTime", std::to_string(mtime));
}

std::expected<fs::path, std::string> ThumbnailCache::write(std::string_view uri, std::int64_t mtime,
                                                           std::string_view png,
                                                           ThumbnailFlavor flavor) const {
  auto tagged =
      withPngText(png, {{"Thumb::URI", std::string(uri)}, {"Thumb::MTime", std::to_string(mtime)}});
  if (!tagged) return std::unexpected(tagged.error());
  const auto path = entryPath(uri, flavor);
  Fd folder(openFlavorFolder(root_, flavor, true));
  if (folder.get() < 0) return std::unexpected(errnoText((root_ / folderName(flavor)).string()));
  const auto name = entryName(uri);
  std::random_device random;
  const std::string temporary = "." + name + "." + std::to_string(random()) + ".tmp";
  Fd fd(::openat(folder.get(), temporary.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(errnoText(path.string()));
  const bool written = writeAll(fd.get(), *tagged) && ::fchmod(fd.get(), 0600) == 0;
  if (!written || ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
    const auto error = errnoText(path.string());
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return std::unexpected(error);
  }
  return path;
}

}  // namespace tarnix::host
