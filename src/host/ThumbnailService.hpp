#pragma once
// The mount's service "com.tarnix.Host.Thumbnails", through which `tarnix thumbnails` has the
// process that serves a drive fill the thumbnail cache for a file or the files of a folder. One
// JSON request per line:
//
//   {"id": 1, "method": "thumbnails", "params": {"path": "/Photos"}}
//
// answered by {"id": 1, "result": {"reports": [{"path": "/Photos/Beach.jpg", "outcome":
// "written", "files": ["/home/u/.cache/thumbnails/normal/<md5>.png", ...], "error": ""}, ...]}}
// ("outcome": "written", "upToDate", "none" or "failed"), or {"id": 1, "error": {"message":
// "..."}}. Paths are taken from the drive's root; folders the mount never listed are listed on
// the way.
//
// Threads: one per connection (see JSONLineServiceSocket); stop() joins them.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fileprovider/sources/JSONLineServiceSocket.hpp"
#include "host/FuseBridge.hpp"
#include "host/ReplicaStore.hpp"
#include "host/ThumbnailFiller.hpp"

namespace tarnix::host {

inline constexpr const char* kThumbnailServiceName = "com.tarnix.Host.Thumbnails";

class ThumbnailService {
 public:
  ThumbnailService(std::shared_ptr<ReplicaStore> store, std::shared_ptr<FuseBridge> bridge,
                   std::shared_ptr<ThumbnailFiller> filler, std::filesystem::path socketDirectory);
  ~ThumbnailService() { stop(); }

  /// The socket, listening once this returns.
  std::expected<std::filesystem::path, std::string> endpoint();
  void stop() { socket_.stop(); }

  /// The files at `path`: the file, or the files of the folder. Fails with a sentence.
  std::expected<std::vector<Inode>, std::string> filesAt(const std::string& path);

 private:
  std::string answer(const std::string& line);

  std::shared_ptr<ReplicaStore> store_;
  std::shared_ptr<FuseBridge> bridge_;
  std::shared_ptr<ThumbnailFiller> filler_;
  fileprovider::JSONLineServiceSocket socket_;
};

}  // namespace tarnix::host
