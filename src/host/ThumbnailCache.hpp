#pragma once
// The desktop's shared thumbnail cache ($XDG_CACHE_HOME/thumbnails, else ~/.cache/thumbnails),
// as file managers and thumbnailers read it: one PNG per file and size, named after the MD5 of
// the file's URI, carrying that URI ("Thumb::URI") and the file's modification time in seconds
// ("Thumb::MTime"). An entry is valid for a file when both match; a thumbnailer then shows it
// and never reads the file.
//
// Entries are written to a temporary name in their folder and renamed, so a reader sees a
// whole entry or none; folders are 0700, files 0600. The cache's own folders ("thumbnails",
// "normal", "large") and its entries are never followed when they are symbolic links: nothing is
// read or written outside the cache through them.
//
// Threads: any; the object holds no mutable state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix::host {

/// The sizes of the cache: its folder and the side of the box a thumbnail fits in.
enum class ThumbnailFlavor { normal, large };

inline constexpr ThumbnailFlavor kThumbnailFlavors[] = {ThumbnailFlavor::normal,
                                                        ThumbnailFlavor::large};

const char* folderName(ThumbnailFlavor flavor);
int boxSide(ThumbnailFlavor flavor);

class ThumbnailCache {
 public:
  /// $XDG_CACHE_HOME/thumbnails when it is an absolute path, else $HOME/.cache/thumbnails;
  /// none without either.
  static std::optional<std::filesystem::path> defaultRoot();

  /// `root`: the cache's folder ("thumbnails"), absolute.
  explicit ThumbnailCache(std::filesystem::path root);
  const std::filesystem::path& root() const { return root_; }

  /// "file://" and the absolute `path`, percent-encoded as GLib does for file URIs (what the
  /// file managers that read the cache hash): bytes other than letters, digits and
  /// "!$&'()*+,-./:=@_~" become "%XX" (upper-case hex).
  static std::string fileURI(const std::filesystem::path& path);
  /// The entry's file name for `uri`: lower-case hex MD5 of the URI and ".png".
  static std::string entryName(std::string_view uri);

  std::filesystem::path entryPath(std::string_view uri, ThumbnailFlavor flavor) const;

  /// Whether the entry for `uri` exists, is a well-formed PNG and names `uri` and `mtime`.
  bool isValid(std::string_view uri, std::int64_t mtime, ThumbnailFlavor flavor) const;

  /// Writes the entry for `uri` from `png` with the two tags; the entry's path, or a sentence
  /// saying why it could not be written (the old entry, if any, then stays).
  std::expected<std::filesystem::path, std::string> write(std::string_view uri, std::int64_t mtime,
                                                          std::string_view png,
                                                          ThumbnailFlavor flavor) const;

 private:
  std::filesystem::path root_;
};

}  // namespace tarnix::host
